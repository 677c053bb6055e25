// The entry's exports turn by turn, the Node loop pumps, the command-line exit protocol,
// the bounded wait for the entry's shutdown and the teardown of the script world.
#include <chrono>
#include <limits>
#include <thread>

#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/core/timers.h"
#include "engine/engine_hooks.h"
#include "engine/qjs.h"
#include "engine/qjs_context_host.h"
#include "engine/timing.h"
#include "script/native_module_installers.h"
#include "script/quickjs_mgr.h"
#include "script/quickjs_mgr_internal.h"

using namespace quickjs_mgr;
namespace nq = NodeCompat::Qjs;

namespace {

// Calls a present export with `this` undefined; script and native exceptions become
// the host's error lines.
template <typename... A>
void call_logged(JSContext* ctx, const qjs::Value& fn, A&&... args) {
  // The exit check keeps an entry function from starting once the script is on its way out.
  if (!present(fn) || script_exiting(ctx)) return;
  try {
    fn.call<qjs::Value>(std::forward<A>(args)...);
  } catch (const qjs::exception&) {
    // An exit request from the script unwinds as an exception as well; drop_exit_unwind() answers
    // true for it, so a normal quit leaves no error line.
    if (!drop_exit_unwind(ctx)) log_script_exception(ctx);
  } catch (const std::exception& e) {
    log_native_exception(e);
  }
}

// Does nothing on purpose: shutdown() passes it to `then` for both outcomes and reads the result
// from the promise's state instead.
JSValue shutdown_observer(JSContext*, JSValueConst, int, JSValueConst*) { return JS_UNDEFINED; }

// Either kind of work can still run script code, so the command-line exit waits until both are
// gone.
bool loop_busy(JSContext* ctx) { return nq::has_ref_handles(ctx) || nq::has_pending_microtasks(ctx); }

}  // namespace

// A missing init export counts as success. False comes back only when init threw something other
// than an exit request.
bool QuickjsMgr::init() {
  if (present(init_fn)) {
    try {
      init_fn.call<qjs::Value>();
    } catch (const qjs::exception& e) {
      if (drop_exit_unwind(e.context())) return true;  // the quit it asked for follows
      const ScriptError error = take_script_error(e.context());
      engine_log()->error("[Qjs] Exception in init: {}{}{}", log_text(error.text), error.stack.empty() ? "" : "\n",
                          log_lines(error.stack));
      engine_log()->error("[Qjs] the application did not start because the init() of {} threw the exception "
                          "above: fix it in that script and package it again",
                          log_text(entry_script));
      return false;
    } catch (const std::exception& e) {
      log_native_exception(e);
      return false;
    }
  }
  // Runs outside the try block: a script exception raised here leaves init() and is logged by the
  // caller's guarded().
  if (context) nq::pump_context(context, kTurnBudget);
  return true;
}

void QuickjsMgr::update(float dt) {
  if (!cli_mode) {
    // The tray is left alone in command-line mode; the clipboard pump below runs in both modes.
    Tray::Qjs::collect_retired();
    Tray::Qjs::dispatch_events();
  }
  pump_clipboard_events();
  if (context) call_logged(context->ctx, update_fn, static_cast<double>(dt));
}

void QuickjsMgr::render() {
  if (context) call_logged(context->ctx, render_fn);
}

void QuickjsMgr::run_loop() {
  if (context) call_logged(context->ctx, run_fn);
}

bool QuickjsMgr::pump_pending_jobs() {
  if (!runtime || !context) return false;
  try {
    // Only the low eight bits of the result decide the answer: 0x100 gives false, 0x101 gives
    // true.
    return (nq::pump_context(context, kTurnBudget) & 0xFF) != 0;
  } catch (const qjs::exception& e) {
    const ScriptError error = take_script_error(e.context());
    if (!error.stack.empty())
      engine_log()->error("[Qjs] Exception while executing pending job: {}\n{}",
                          log_text(error.text), log_lines(error.stack));
  } catch (const std::exception& e) {
    engine_log()->error("[Qjs] Exception while executing pending job: {}", log_text(e.what()));
  }
  return false;
}

bool QuickjsMgr::pump_due_timers() {
  // Refuses to nest: a timer callback that leads back here gets false instead of running the
  // expired timers again inside itself.
  if (!context || timer_pump_active) return false;
  timer_pump_active = true;
  try {
    // Timers go first, so the promise reactions they queue are drained in the same call. Either
    // half having worked makes the answer true.
    const int ran = nq::run_expired_timers(context);
    const bool drained = nq::run_context_microtasks(context, kTurnBudget);
    timer_pump_active = false;
    return ran > 0 || drained;
  } catch (const qjs::exception& e) {
    const ScriptError error = take_script_error(e.context());
    if (!error.stack.empty())
      engine_log()->error("[Qjs] Exception while pumping due timer: {}\n{}",
                          log_text(error.text), log_lines(error.stack));
  } catch (const std::exception& e) {
    engine_log()->error("[Qjs] Exception while pumping due timer: {}", log_text(e.what()));
  }
  // Both catch blocks end up here. If the flag stayed set, the guard at the top would turn away
  // later calls until the teardown cleared it.
  timer_pump_active = false;
  return false;
}

int64_t QuickjsMgr::next_timeout_ms() {
  // Without a context nothing can fall due, which the largest value expresses for a caller that
  // takes the nearest deadline.
  return context ? nq::next_timeout_ms(context->ctx) : std::numeric_limits<int64_t>::max();
}

bool QuickjsMgr::has_ref_handles() { return context && nq::has_ref_handles(context->ctx); }

// Tells whether the entry has a run export, not whether a loop is turning at the moment. It turns
// false once teardown_modules() drops that export.
bool QuickjsMgr::is_running() { return present(run_fn); }

namespace {
// Reads the command-line completion globals: false unless `__cli_done` is true; the
// code (0 when it does not convert) is stored into `out` when given.
bool read_cli_done(qjs::Context& context, int* out) {
  JSContext* ctx = context.ctx;
  qjs::Value global = context.global();
  try {
    if (!global["__cli_done"].toBool()) return false;
  } catch (const qjs::exception&) {
    // JS_GetException() hands over the pending exception and clears it. The value has to be freed
    // here, and a failed read then counts as "not done".
    JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  int code = 0;
  try {
    code = global["__cli_exit_code"].as<int32_t>();
  } catch (const qjs::exception&) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    code = 0;
  }
  if (out) *out = code;
  return true;
}
}  // namespace

// Meant to be called repeatedly until it answers true. `out` is filled as soon as the script is
// done, even when the answer is still false: with code 3 and an open handle the caller gets 3 and
// false, and a later call on an idle loop emits both events and answers true.
bool QuickjsMgr::take_cli_exit_code(int* out) {
  if (!context) return false;
  int code = 0;
  if (!read_cli_done(*context, &code)) return false;
  if (out) *out = code;
  if (loop_busy(context->ctx)) return false;
  nq::emit_before_exit(context, code);
  // Listeners of the first event may start new work. The exit event is then put off, and the next
  // call that finds the loop idle emits the first event again.
  if (loop_busy(context->ctx)) return false;
  nq::emit_exit(context, code);
  return true;
}

// Unlike take_cli_exit_code(), this neither waits for an idle loop nor emits the before-exit
// event: a done script gets its exit event at once.
bool QuickjsMgr::peek_cli_exit_code(int* out) {
  if (!context) return false;
  int code = 0;
  if (!read_cli_done(*context, &code)) return false;
  if (out) *out = code;
  nq::emit_exit(context, code);
  return true;
}

bool QuickjsMgr::is_context_marked() { return context && take_marked_context(context->ctx); }

// Calls the entry's shutdown and, when it returns a promise, pumps the loop until that settles,
// time runs out or the script exits. The outcome stays in shutdown_ok, which post_shutdown() hands
// out after the teardown. The context is still alive on return.
void QuickjsMgr::shutdown() {
  if (!context) return;
  auto log = engine_log();
  JSContext* ctx = context->ctx;
  shutdown_ok = true;
  // A fatal error ends the context as a failure; a process.exit the host took, before or
  // during the shutdown, is the script's own way out and no failure. Either way the loop
  // is not pumped for the shutdown's promise any more.
  const auto failed_by_fatal_error = [ctx] { return nq::exit_phase(ctx) == nq::ExitPhase::Failed; };
  try {
    if (present(shutdown_fn)) {
      qjs::Value result = shutdown_fn.call<qjs::Value>();
      if (JS_IsPromise(result.get())) {
        // Attaching a handler for both outcomes means a rejection counts as handled; it is
        // reported below from the promise's state.
        qjs::Value observer = qjs::Value::checked(ctx, JS_NewCFunction(ctx, &shutdown_observer, "shutdown_observer", 1));
        qjs::Value then = result["then"];
        JSValueConst callbacks[2] = {observer.get(), observer.get()};
        qjs::Value::checked(ctx, JS_Call(ctx, then.get(), result.get(), 2, callbacks));
        // A steady clock keeps the limit independent of changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShutdownWaitMs);
        // The limit is tested between pumps, so one long pump can overrun it. The sleep follows
        // only while the promise is pending, which keeps the wait from spinning without delaying a
        // settled result.
        for (;;) {
          if (JS_PromiseState(ctx, result.get()) != JS_PROMISE_PENDING) break;
          if (std::chrono::steady_clock::now() >= deadline) break;
          if (nq::is_exiting(ctx)) break;
          nq::pump_context(context, kTurnBudget);
          if (JS_PromiseState(ctx, result.get()) == JS_PROMISE_PENDING)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const JSPromiseStateEnum state = JS_PromiseState(ctx, result.get());
        const bool exiting = nq::is_exiting(ctx);
        // A promise left pending because the host took an exit is no failure. A rejected one is,
        // even if an exit was taken too.
        const bool left_by_exit = state == JS_PROMISE_PENDING && nq::exit_taken(ctx);
        if ((state != JS_PROMISE_FULFILLED && !left_by_exit) || failed_by_fatal_error()) {
          shutdown_ok = false;
          // The text states the limit literally while the wait uses kShutdownWaitMs, so change the
          // two together.
          log->error("[PlimLifecycle] shutdown {}",
                     state == JS_PROMISE_PENDING && !exiting ? "timeout after 3000ms" : "failed");
        }
      }
    }
  } catch (const qjs::exception& e) {
    if (!drop_exit_unwind(e.context())) {
      shutdown_ok = false;
      log->error("[PlimLifecycle] shutdown failed");
      log_script_exception(e.context());
    }
  } catch (const std::exception& e) {
    shutdown_ok = false;
    log->error("[PlimLifecycle] shutdown failed");
    log_native_exception(e);
  }
  shutdown_fn.reset();  // the entry's shutdown runs at most once
  // A clean shutdown gets one last pump for work it queued. A fatal error during that pump still
  // turns the result into a failure.
  if (shutdown_ok) {
    nq::pump_context(context, kTurnBudget);
    if (failed_by_fatal_error()) {
      shutdown_ok = false;
      log->error("[PlimLifecycle] shutdown failed");
    }
  }
}

bool QuickjsMgr::post_shutdown() {
  teardown_modules();
  return shutdown_ok;
}

// The order matters: first the function values, which belong to the context, then the modules,
// which need a live context, then the context, the runtime and the host. Freeing the runtime
// earlier would leave values pointing into freed memory.
void QuickjsMgr::teardown_modules() {
  init_fn.reset();
  update_fn.reset();
  render_fn.reset();
  shutdown_fn.reset();
  on_event_fn.reset();
  run_fn.reset();
  teardown_bridge();
  if (context) {
    JSContext* ctx = context->ctx;
    erase_marked_context(ctx);
    teardown_sqlite_module(ctx);
    teardown_process_module(ctx);
    teardown_workspace_module(ctx);
    teardown_timing(context);
    // The hook is optional; it runs while the context still exists.
    if (auto uninstall = engine_hooks().uninstall_node_compat) uninstall(context);
    context.reset();
    runtime.reset();
    context_host.reset();
    QjsWorker::QjsWorker::setRuntimeProvider({});
    timer_pump_active = false;
    return;
  }
  runtime.reset();
  context_host.reset();
  QjsWorker::QjsWorker::setRuntimeProvider({});
}
