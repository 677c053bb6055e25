#pragma once

#include "script/script_backend.h"

class QuickjsMgr;
struct JSContext;

// The script backend on the embedded engine: every operation forwards to the script host
// manager. It adds the configured script root as the default, registers the main
// context with the Node layer and as the exit owner, stops workers around shutdown, logs
// script exceptions that escape the manager, and can rebuild the whole script world.
class QuickjsScriptBackend final : public IScriptBackend {
 public:
  // Null: the process-wide manager, made on first use.
  explicit QuickjsScriptBackend(QuickjsMgr* mgr = nullptr) : mgr_(mgr) {}

  const char* name() override { return "quickjs"; }
  void set_args(int argc, char** argv) override;
  void set_entry_script(std::string name) override;
  bool set_text_pair(std::string first, std::string second) override;
  bool set_script_root(const std::filesystem::path& root) override;
  void set_verified_root(const std::filesystem::path& root) override;
  void set_cli_mode(bool on) override;
  bool is_cli_mode() override;

  bool before_init() override;
  bool init() override;
  void update(float dt) override;
  void shutdown() override;
  bool post_shutdown() override;
  void run_loop() override;
  bool is_running() override;

  bool pump_pending_jobs() override;
  bool pump_due_timers() override;
  int64_t next_timeout_ms() override;
  bool has_ref_handles() override;
  void backend_hook() override;

  bool invoke_sync(const std::string& name, const char* payload, std::string* out) override;
  bool invoke_text(const std::string& name, const std::string& payload, std::string* out) override;
  bool deliver_event(const std::string& name, const std::string& payload) override;
  void invoke_async(const std::string& name, const std::string& payload, InvokeDone done) override;
  void set_event_emitter(EventEmitter emitter) override;

  bool take_cli_exit_code(int* out) override;
  bool peek_cli_exit_code(int* out) override;
  bool is_context_marked() override;
  bool hot_reload() override;
  void stop_workers() override;

 private:
  QuickjsMgr& mgr();
  // Runs `call`; a script exception escaping it is logged with `phrase` and answers false.
  template <typename Call>
  bool guarded(const char* phrase, Call call);

  QuickjsMgr* mgr_;
  JSContext* main_context_ = nullptr;
};
