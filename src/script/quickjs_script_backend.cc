/*
 * Puts a thin layer over the script host manager, which does the real work and is fetched on first
 * use. A run goes before_init(), init(), then updates and pumps, then shutdown() and
 * post_shutdown(); the context outlives shutdown() and is released in post_shutdown(). Calls into
 * the entry pass through guarded(), which turns an escaping script exception into log lines and
 * false. Worker creation is switched off before workers are stopped, and hot_reload() walks
 * through the whole cycle in place and switches it on again.
 */
#include "script/quickjs_script_backend.h"

#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "config/config_mgr.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "nodecompat/core/exit_control.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/core/wake_registry.h"
#include "engine/qjs.h"
#include "script/native_module_installers.h"
#include "script/quickjs_mgr.h"

namespace fs = std::filesystem;

QuickjsMgr& QuickjsScriptBackend::mgr() {
  if (!mgr_) mgr_ = QuickjsMgr::GetInstance();
  return *mgr_;
}

// Handles script exceptions only; other C++ exceptions pass through to the caller.
template <typename Call>
bool QuickjsScriptBackend::guarded(const char* phrase, Call call) {
  try {
    call();
    return true;
  } catch (const qjs::exception&) {
    if (!mgr().context) return false;
    // Takes the pending exception out of the context, so that it can't surface in a later,
    // unrelated call.
    qjs::Value error = mgr().context->getException();
    const std::string text = error.toString();
    engine_log()->error("[JsEnv] Exception {}: {}", phrase, log_text(text));
    try {
      qjs::Value stack = error["stack"];
      const std::string frames = stack.toBool() ? NodeCompat::Qjs::error_stack_frames(text, stack.toString()) : "";
      if (!frames.empty()) engine_log()->error("{}", log_lines(frames));
    } catch (const qjs::exception&) {
      // Reading `stack` can itself throw, for example from a getter. That second exception is
      // fetched and dropped so it doesn't stay pending.
      mgr().context->getException();
    }
    return false;
  }
}

void QuickjsScriptBackend::set_args(int argc, char** argv) { mgr().set_args(argc, argv); }

void QuickjsScriptBackend::set_entry_script(std::string name) {
  // An empty name is ignored and leaves the current entry in place.
  if (!name.empty()) mgr().set_entry_script(std::move(name));
}

// This backend takes no text pairs: both arguments are dropped and the answer is false.
bool QuickjsScriptBackend::set_text_pair(std::string, std::string) { return false; }

bool QuickjsScriptBackend::set_script_root(const fs::path& root) {
  mgr().script_root = root;
  // An empty path clears the flag, which lets before_init() fall back to the configured root.
  mgr().script_root_explicit = !root.empty();
  return mgr().script_root_explicit;
}

void QuickjsScriptBackend::set_verified_root(const fs::path& root) { mgr().set_verified_root(root); }

void QuickjsScriptBackend::set_cli_mode(bool on) { mgr().cli_mode = on; }

bool QuickjsScriptBackend::is_cli_mode() { return mgr().cli_mode; }

bool QuickjsScriptBackend::before_init() {
  QuickjsMgr& m = mgr();
  if (!m.script_root_explicit) {
    // A root set before (the verified entry's folder) wins over the configuration.
    std::error_code ec;
    const fs::path root = fs::absolute(fs::path(ConfigMgr::GetInstance()->GetScriptRootPath()), ec);
    // A configured root that isn't an existing directory is passed over, and the manager prepares
    // itself without an explicit root.
    if (!ec && fs::is_directory(root, ec)) {
      m.script_root = root;
      m.script_root_explicit = true;
    }
  }
  return m.before_init();
}

bool QuickjsScriptBackend::init() {
  bool ok = false;
  // Two ways to fail: an exception that escapes the manager, and a false from the manager, which
  // has logged its own reason. The context is registered only after success.
  if (!guarded("while init", [&] { ok = mgr().init(); }) || !ok) return false;
  if (const auto& context = mgr().context) {
    main_context_ = context->ctx;
    NodeCompat::set_main_context(main_context_);
    NodeCompat::set_exit_owner(nullptr, main_context_);
  }
  return true;
}

void QuickjsScriptBackend::update(float dt) {
  guarded("while update", [&] { mgr().update(dt); });
}

void QuickjsScriptBackend::shutdown() {
  // Creation is barred first, so no worker can appear after the others were stopped, not even from
  // the entry's own shutdown. The tray and clipboard callbacks are cleared last, once that
  // shutdown has run.
  QjsWorker::QjsWorker::setCreationAllowed(false);
  QjsWorker::QjsWorker::shutdownAll();
  guarded("while shutdown", [&] { mgr().shutdown(); });
  Tray::Qjs::clear_callbacks();
  clear_clipboard_callbacks();
}

bool QuickjsScriptBackend::post_shutdown() {
  QuickjsMgr& m = mgr();
  // The teardown releases the context, so its pointer is noted beforehand. Afterwards it only
  // serves to identify the registrations to clear.
  JSContext* noted = m.context ? m.context->ctx : nullptr;
  bool ok = false;
  try {
    ok = m.post_shutdown();
  } catch (const qjs::exception&) {
    const std::string text = m.context ? m.context->getException().toString() : std::string();
    engine_log()->error("[JsEnv] Exception while post_shutdown: {}", log_text(text));
    ok = false;
  }
  if (noted) {
    NodeCompat::clear_main_context(noted);
    NodeCompat::clear_exit_owner(noted);
  }
  main_context_ = nullptr;
  return ok;
}

void QuickjsScriptBackend::run_loop() {
  guarded("while run_loop", [&] { mgr().run_loop(); });
}

bool QuickjsScriptBackend::is_running() { return mgr().is_running(); }

bool QuickjsScriptBackend::pump_pending_jobs() { return mgr().pump_pending_jobs(); }

bool QuickjsScriptBackend::pump_due_timers() { return mgr().pump_due_timers(); }

int64_t QuickjsScriptBackend::next_timeout_ms() {
  return mgr().context ? mgr().next_timeout_ms() : std::numeric_limits<int64_t>::max();
}

bool QuickjsScriptBackend::has_ref_handles() { return mgr().context && mgr().has_ref_handles(); }

// Its one effect is that the manager exists afterwards.
void QuickjsScriptBackend::backend_hook() { mgr(); }

bool QuickjsScriptBackend::invoke_sync(const std::string& name, const char* payload, std::string* out) {
  // A null payload reaches the handler as an empty string.
  return mgr().call_on_event(name, payload ? payload : "", out);
}

bool QuickjsScriptBackend::invoke_text(const std::string& name, const std::string& payload, std::string* out) {
  return mgr().invoke_text(name, payload, out);
}

bool QuickjsScriptBackend::deliver_event(const std::string& name, const std::string& payload) {
  return mgr().deliver_event(name, payload);
}

void QuickjsScriptBackend::invoke_async(const std::string& name, const std::string& payload, InvokeDone done) {
  mgr().invoke_async(name, payload, std::move(done));
}

void QuickjsScriptBackend::set_event_emitter(EventEmitter emitter) { mgr().set_event_emitter(std::move(emitter)); }

bool QuickjsScriptBackend::take_cli_exit_code(int* out) { return mgr().take_cli_exit_code(out); }

bool QuickjsScriptBackend::peek_cli_exit_code(int* out) { return mgr().peek_cli_exit_code(out); }

bool QuickjsScriptBackend::is_context_marked() { return mgr().context && take_marked_context(mgr().context->ctx); }

// Replaces the script world in place. The old world is gone before the new one is built, so a
// false answer means that no working entry is left.
bool QuickjsScriptBackend::hot_reload() {
  QuickjsMgr& m = mgr();
  engine_log()->info("[SornReload] 1/8 stop QuickJS workers");
  QjsWorker::QjsWorker::setCreationAllowed(false);
  QjsWorker::QjsWorker::shutdownAll();
  engine_log()->info("[SornReload] 2/8 dispose JS entry");
  m.shutdown();
  engine_log()->info("[SornReload] 5/8 clear callbacks");
  Tray::Qjs::clear_callbacks();
  clear_clipboard_callbacks();
  engine_log()->info("[SornReload] 6/8 reset QuickJS context and runtime");
  // The result is ignored on purpose of the sequence: a failed shutdown of the old entry doesn't
  // stop the rebuild.
  post_shutdown();
  engine_log()->info("[SornReload] 7/8 enable QuickJS worker creation");
  // Has to come before init(), since the new entry may start workers while it initialises.
  QjsWorker::QjsWorker::setCreationAllowed(true);
  engine_log()->info("[SornReload] 8/8 rebuild QuickJS world from disk");
  // Calls the manager directly, so the script root chosen earlier stays and the configuration
  // isn't consulted again.
  if (!m.before_init()) {
    engine_log()->error("[SornReload] QuickJS before_init failed");
    return false;
  }
  // The backend's own init() is used here because it also registers the new context, replacing the
  // one that post_shutdown() cleared.
  if (!init()) {
    engine_log()->error("[SornReload] QuickJS init failed");
    return false;
  }
  if (m.is_running()) {
    run_loop();
    m.pump_pending_jobs();
  }
  engine_log()->info("[SornReload] JS world reload completed");
  return true;
}

void QuickjsScriptBackend::stop_workers() {
  // Creation goes off before the close request, so no worker starts behind it. It stays off until
  // something like hot_reload() turns it on.
  QjsWorker::QjsWorker::setCreationAllowed(false);
  QjsWorker::QjsWorker::requestCloseAll();
}
