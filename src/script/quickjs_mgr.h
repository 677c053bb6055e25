#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/singleton.h"
#include "engine/context.h"
#include "engine/value.h"

class QjsContextHost;

// A script file found for a module name: source text or a compiled artifact, from the
// embedded file system or from disk.
struct ModuleSource {
  std::string content;
  std::string path;  // the normalised VFS path, or the disk path with "/" separators
  bool from_vfs = false;
  bool is_bytecode = false;
};

// The completion of one invoke: ok with the result's JSON text, or not ok with the
// error message and one of "handler_not_found", "handler_threw", "backpressure",
// "runtime_unavailable".
using InvokeCompletion = std::function<void(bool ok, std::string text, std::string code)>;
using ScriptEventEmitter = std::function<void(const std::string& name, const std::string& payload)>;

// Owns the main script world of the process: the runtime and main context with every
// native module installed, the places scripts are looked up, the entry module's
// exports, and the bridge state (handlers, listeners, pending promise invokes). Used
// only by the thread that owns the main context; it takes no locks.
class QuickjsMgr : public MgrSingleton<QuickjsMgr> {
 public:
  // The host reaches the manager through GetInstance(); tests build worlds of their own.
  QuickjsMgr();
  ~QuickjsMgr();

  bool init() override;
  void update(float dt) override;
  void render() override;
  void shutdown() override;
  bool before_init() override;
  bool post_shutdown() override;

  void set_args(int argc, char** argv);
  void set_entry_script(std::string name);
  void set_event_emitter(ScriptEventEmitter emitter);
  bool set_text_pair(std::string first, std::string second);
  // A verified start: script code then loads only from this tree, the executable's
  // folder and the embedded file system. Empty lifts the restriction.
  void set_verified_root(const std::filesystem::path& root);

  // Turn and shutdown.
  void run_loop();
  bool pump_pending_jobs();
  bool pump_due_timers();
  int64_t next_timeout_ms();
  bool has_ref_handles();
  bool is_running();
  bool take_cli_exit_code(int* out);
  bool peek_cli_exit_code(int* out);
  bool is_context_marked();
  void teardown_modules();

  // Delivery into scripts.
  void invoke_async(const std::string& name, const std::string& payload, InvokeCompletion done);
  bool deliver_event(const std::string& name, const std::string& payload);
  bool invoke_text(const std::string& name, const std::string& payload, std::string* out);
  bool call_on_event(const std::string& name, const std::string& payload, std::string* out);
  qjs::Value await_settled(qjs::Value value);
  void teardown_bridge();
  // Completes the pending invoke `id` with a promise's outcome (the engine calls this
  // when a handler's promise settles; an id no longer pending is ignored).
  void settle_promise(uint64_t id, bool rejected, JSValueConst value);

  // Entry loading and module resolution.
  bool load_shims(const std::vector<const char*>& names);
  bool resolve_script_file(std::string_view name, const std::vector<std::filesystem::path>& dirs,
                           const std::vector<std::string>& roots, ModuleSource* result);
  qjs::Value loadModuleExports(const std::string& name);
  qjs::Context::ModuleData load_module(std::string_view specifier);
  bool load_shim(const std::filesystem::path& path, const std::string& display_name);

  // The folders a verified run may load code from (empty when unrestricted).
  const std::vector<std::filesystem::path>& allowed_roots() const { return allowed_roots_; }

  // Members, in the order the host's contract lists them.
  std::filesystem::path script_root;
  std::vector<std::filesystem::path> script_dirs;
  std::vector<std::string> script_roots;
  std::string entry_script = "main.js";
  bool cli_mode = false;
  bool timer_pump_active = false;
  int argc = 0;
  char** argv = nullptr;
  std::shared_ptr<qjs::Runtime> runtime;
  std::shared_ptr<qjs::Context> context;
  std::unique_ptr<QjsContextHost> context_host;
  qjs::Value init_fn, update_fn, render_fn, shutdown_fn;
  bool shutdown_ok = true;
  qjs::Value on_event_fn, run_fn;
  std::unordered_map<std::string, qjs::Value> handlers;
  uint64_t next_promise_id = 1;
  std::unordered_map<uint64_t, InvokeCompletion> pending_promises;
  std::unordered_map<std::string, std::vector<qjs::Value>> listeners;
  ScriptEventEmitter event_emitter;
  bool script_root_explicit = false;

  static constexpr size_t kMaxPendingPromises = 256;
  static constexpr int kMaxSettleJobs = 10000;
  static constexpr int64_t kShutdownWaitMs = 3000;

 private:
  void install_bridge();
  void find_script_dirs();
  void read_entry_exports();
  // Verified runs: whether a disk file lies inside an allowed root.
  bool disk_path_allowed(const std::filesystem::path& path) const;
  std::optional<ModuleSource> resolve_disk_file(std::string_view specifier,
                                                const std::vector<std::filesystem::path>& dirs) const;

  std::filesystem::path verified_root_;
  std::vector<std::filesystem::path> allowed_roots_;
};

// Whether the Node layer of the next main context installs its own console-control
// handling (true at program start).
void set_node_console_ctrl_handler_enabled(bool enabled);

// The forwarding sink of the script world's log channel: levels 0 to 3 become debug,
// info, warning and error lines of the engine logger; other levels are dropped.
void engine_log_sink(int level, std::string_view message, void* user_data);

// Appends `dir` unless it is empty or already listed (path comparison); true when added.
bool push_unique_dir(std::vector<std::filesystem::path>& dirs, const std::filesystem::path& dir);
// A path with an extension as it is; otherwise path + ".js" when that is a regular file.
std::optional<std::filesystem::path> with_js_extension(const std::filesystem::path& path);
// The file's bytes from the embedded file system: the path itself, else the tail that
// begins where a script root occurs in it as whole path components.
std::optional<std::string_view> read_vfs_file(std::string_view path, const std::vector<std::string>& roots);
