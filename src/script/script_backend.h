#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

// The interface through which the application drives one script engine: configuration,
// preparation, the per-frame turn and the loop pumps, invokes and events, the
// command-line exit code and shutdown. The in-process endpoint calls it, always from
// inside an entry of the script dispatch, so an implementation sees one caller at a time.
class IScriptBackend {
 public:
  using InvokeDone = std::function<void(bool ok, std::string text, std::string code)>;
  using EventEmitter = std::function<void(const std::string& name, const std::string& payload)>;

  virtual ~IScriptBackend();

  virtual const char* name() = 0;
  virtual void set_args(int argc, char** argv) = 0;
  virtual void set_entry_script(std::string name) = 0;
  virtual bool set_text_pair(std::string first, std::string second) = 0;
  virtual bool set_script_root(const std::filesystem::path& root) = 0;
  // A verified start: script code then loads only from this tree, the executable's
  // folder and the embedded files (entry, shims, ES imports and require alike).
  virtual void set_verified_root(const std::filesystem::path& root) = 0;
  virtual void set_cli_mode(bool on) = 0;
  virtual bool is_cli_mode() = 0;

  virtual bool before_init() = 0;
  virtual bool init() = 0;
  virtual void update(float dt) = 0;
  virtual void shutdown() = 0;
  virtual bool post_shutdown() = 0;
  virtual void run_loop() = 0;
  virtual bool is_running() = 0;

  virtual bool pump_pending_jobs() = 0;
  virtual bool pump_due_timers() = 0;
  virtual int64_t next_timeout_ms() = 0;
  virtual bool has_ref_handles() = 0;
  virtual void backend_hook() = 0;

  virtual bool invoke_sync(const std::string& name, const char* payload, std::string* out) = 0;
  virtual bool invoke_text(const std::string& name, const std::string& payload, std::string* out) = 0;
  virtual bool deliver_event(const std::string& name, const std::string& payload) = 0;
  // Calls a script handler and completes `done` once: ok with the result's JSON text, or
  // not ok with the error message and code. `done` may run before this returns.
  virtual void invoke_async(const std::string& name, const std::string& payload, InvokeDone done) = 0;
  // Where script events leave the engine; an empty function clears it.
  virtual void set_event_emitter(EventEmitter emitter) = 0;

  virtual bool take_cli_exit_code(int* out) = 0;
  virtual bool peek_cli_exit_code(int* out) = 0;
  virtual bool is_context_marked() = 0;
  virtual bool hot_reload() = 0;
  virtual void stop_workers() = 0;
};
