/*
 * Moves a context through its exit phases, running the process lifecycle events on the way, and
 * turns uncaught errors and console signals into reports, events and exits. The phase and code
 * live in the context's LoopState and change only through advance_exit, which never goes
 * backwards; whoever makes the first claim is the one to run the "exit" listeners. A main context
 * ends through the exit_process hook, while a worker context ends by an exception that unwinds its
 * job, leaving its code for worker_exit_code.
 */
#include "nodecompat/core/process_exit.h"

#include "nodecompat/core/events_module.h"
#include "nodecompat/core/exit_control.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/script_gate.h"
#include "engine/log_channel.h"
#include "engine/qjs.h"

namespace NodeCompat::Qjs {

namespace {

// The value's string form, empty when the conversion throws (the exception is dropped).
std::string text_of(JSContext* ctx, JSValueConst v) {
  const char* s = JS_ToCString(ctx, v);
  if (!s) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return {};
  }
  std::string out(s);
  JS_FreeCString(ctx, s);
  return out;
}

// Emits a lifecycle event whose listeners' throws are discarded.
void emit_discarding(JSContext* ctx, const qjs::Value& process, const char* name, int32_t code) {
  JSValue arg = JS_NewInt32(ctx, code);
  JSValue r = emit_event(ctx, process.get(), name, 1, &arg);
  if (JS_IsException(r)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
  } else {
    JS_FreeValue(ctx, r);
  }
}

// Moves the context on to `phase` unless it is there or further already; the code goes
// with a move only. Answers whether it moved.
bool advance_exit(LoopState& s, ExitPhase phase, int32_t code) {
  // Reaching the same phase again counts as no move and keeps the first code: after a claim with
  // 3, a second claim with 5 returns false and the code stays 3.
  if (s.exit_phase >= phase) return false;
  s.exit_phase = phase;
  s.exit_code = code;
  return true;
}

// "exit" runs once per context, by whoever claims it first (process.exit's own claim
// included). Its listeners run even when the context is failing: they are the last script
// it runs.
void emit_exit_listeners(JSContext* ctx, int32_t code) {
  qjs::Value process = process_object_of(ctx);
  if (!process.isNullish()) emit_discarding(ctx, process, "exit", code);
}

// The error that unwinds a script job after its context's exit; the text says whose exit.
[[noreturn]] void throw_uncatchable(JSContext* ctx, const char* message) {
  JSValue error = JS_NewError(ctx);
  JS_DefinePropertyValueStr(ctx, error, "message", JS_NewString(ctx, message), JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
  JS_SetUncatchableError(ctx, error);
  JS_Throw(ctx, error);
  throw qjs::exception(ctx);
}

}  // namespace

bool take_fatal_error(JSContext* ctx) {
  LoopState* s = find_loop_state(ctx);
  if (!s || !s->fatal_error) return false;
  // The error is moved out and the slot cleared before any listener runs, so a nested call finds
  // nothing pending and cannot handle the same error twice.
  qjs::Value error = std::move(*s->fatal_error);
  s->fatal_error.reset();
  if (s->worker_context) {
    // JS_Throw consumes a reference and the local value releases its own, hence the duplicate.
    JS_Throw(ctx, JS_DupValue(ctx, error.get()));
    throw qjs::exception(ctx);
  }
  write_log(kLogError, format_uncaught_exception(ctx, error.get()));
  error.reset();
  // Read before the phase moves, because afterwards the answer is lost. If the exit was already
  // claimed, its "exit" event belongs to that claimer and is not emitted again.
  const bool first_claim = s->exit_phase < ExitPhase::Claimed;
  advance_exit(*s, ExitPhase::Failed, 1);
  if (first_claim) emit_exit_listeners(ctx, 1);
  NodeCompat::exit_process(1);
  return true;
}

std::string format_uncaught_exception(JSContext* ctx, JSValueConst value) {
  if (!ctx) return "Uncaught exception";
  std::string text = text_of(ctx, value);
  // Only objects are asked for a stack, so `throw 5` is reported as "5". The read may run a script
  // getter; if that throws, the string form alone is used.
  if (JS_IsObject(value)) {
    JSValue stack = JS_GetPropertyStr(ctx, value, "stack");
    if (JS_IsException(stack)) {
      JS_FreeValue(ctx, JS_GetException(ctx));
    } else {
      if (!JS_IsUndefined(stack)) {
        text = error_report_text(text, text_of(ctx, stack));
      }
      JS_FreeValue(ctx, stack);
    }
  }
  // Covers values with no text at all, such as a thrown empty string.
  return text.empty() ? "Uncaught exception" : text;
}

int32_t process_exit_code(JSContext* ctx) {
  qjs::Value process = process_object_of(ctx);
  if (process.isNullish()) return 0;
  qjs::Value code(ctx, JS_GetPropertyStr(ctx, process.get(), "exitCode"));
  int32_t out = 0;
  // An undefined exitCode converts to 0 and the string "3" to 3. A throwing getter or a symbol
  // leaves an exception pending, which is dropped here.
  if (JS_IsException(code.get()) || JS_ToInt32(ctx, &out, code.get()) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return 0;
  }
  return out;
}

namespace {
bool stack_begins_with(const std::string& stack, const std::string& text) {
  // The line feed test keeps "Error: a" from matching a stack that begins with "Error: ab".
  // Equality is ruled out first, so the index is inside the string.
  return stack == text || (stack.starts_with(text) && stack[text.size()] == '\n');
}
}  // namespace

std::string error_report_text(const std::string& text, const std::string& stack) {
  if (stack.empty()) return text;
  // A stack holding only frames, such as "at f", does not begin with "Error: x", so the result is
  // both, joined by a line feed.
  if (text.empty() || stack_begins_with(stack, text)) return stack;
  return text + "\n" + stack;
}

std::string error_stack_frames(const std::string& text, const std::string& stack) {
  if (text.empty() || !stack_begins_with(stack, text)) return stack;
  // The extra 1 skips the line feed after the text. Equal lengths mean there are no frames, and no
  // line feed to skip.
  return stack.size() == text.size() ? std::string() : stack.substr(text.size() + 1);
}

bool emit_before_exit(const std::shared_ptr<qjs::Context>& context, int32_t code) {
  if (!context) return false;
  JSContext* ctx = context->ctx;
  LoopState& s = *loop_state(ctx);
  // A repeat with the same code is suppressed while a changed code fires again: 0, 0, 2 emits for
  // the first and the last. Both fields are recorded before the listeners run, so a nested call
  // with the same code does nothing.
  if (s.before_exit_fired && s.before_exit_code == code) return false;
  s.before_exit_fired = true;
  s.before_exit_code = code;
  qjs::Value process = process_object_of(ctx);
  if (!process.isNullish()) emit_discarding(ctx, process, "beforeExit", code);
  return true;
}

bool emit_exit(const std::shared_ptr<qjs::Context>& context, int32_t code) {
  if (!context) return false;
  // The claim comes before the listeners, so one that leads back here cannot start a second round.
  if (!advance_exit(*loop_state(context->ctx), ExitPhase::Claimed, code)) return false;
  emit_exit_listeners(context->ctx, code);
  return true;
}

bool request_exit(JSContext* ctx, int32_t code) {
  if (!ctx) return false;
  // Claims without emitting: after a true result emit_exit returns false for this context, so
  // running the listeners falls to the caller.
  return advance_exit(*loop_state(ctx), ExitPhase::Claimed, code);
}

void process_exit(JSContext* ctx, int32_t code) {
  if (!ctx) return;
  LoopState& s = *loop_state(ctx);
  // The result is ignored on purpose of the call itself: even when the phase was already Exited
  // and the stored code stays, the hook below gets this call's code. In a worker the unwind
  // throws, so the hook is not reached.
  advance_exit(s, ExitPhase::Exited, code);
  if (s.worker_context) throw_exit_unwind(ctx);
  NodeCompat::exit_process(code);
}

void unwind_taken_exit(JSContext* ctx, int32_t code) {
  advance_exit(*loop_state(ctx), ExitPhase::Exited, code);
  throw_exit_unwind(ctx);
}

void throw_exit_unwind(JSContext* ctx) {
  if (is_worker_context(ctx)) throw_uncatchable(ctx, "worker requested process.exit()");
  throw_uncatchable(ctx, "process.exit()");
}

ExitPhase exit_phase(JSContext* ctx) {
  const LoopState* s = find_loop_state(ctx);
  return s ? s->exit_phase : ExitPhase::Running;
}

bool is_exiting(JSContext* ctx) { return exit_phase(ctx) >= ExitPhase::Failed; }

bool is_exiting(const LoopState& state) { return state.exit_phase >= ExitPhase::Failed; }

bool exit_taken(JSContext* ctx) { return exit_phase(ctx) == ExitPhase::Exited; }

bool is_worker_context(JSContext* ctx) {
  LoopState* s = find_loop_state(ctx);
  return s && s->worker_context;
}

void mark_worker_context(JSContext* ctx) {
  if (ctx) loop_state(ctx)->worker_context = true;
}

std::optional<int32_t> worker_exit_code(JSContext* ctx) {
  const LoopState* s = find_loop_state(ctx);
  // A worker that only claimed its exit, or failed with an error, gives no code; the phase must be
  // Exited.
  if (!s || !s->worker_context || s->exit_phase != ExitPhase::Exited) return std::nullopt;
  return s->exit_code;
}

int deliver_signals(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return 0;
  JSContext* ctx = context->ctx;
  if (!find_loop_state(ctx)) return 0;
  const std::vector<int> taken = NodeCompat::take_console_signals(ctx);
  for (int index : taken) {
    // A listener that exited ends the delivery; the process is already on its way out.
    if (!may_run_script(ctx)) break;
    const char* name = index == 0 ? "SIGINT" : "SIGBREAK";
    const int code = index == 0 ? 130 : 149;
    qjs::Value process = process_object_of(ctx);
    // Without a process object nothing can listen, so the default exit applies at once.
    if (process.isNullish()) {
      NodeCompat::exit_process(code);
      continue;
    }
    JSValue r = emit_script_event(ctx, process.get(), name, 0, nullptr);
    bool taken_by_listener = false;
    if (JS_IsException(r)) {
      JS_FreeValue(ctx, JS_GetException(ctx));
    } else {
      // A truthy result means a listener took the signal, which cancels the default exit. An
      // exception from the emit is dropped and counts as not taken, so the exit goes ahead.
      taken_by_listener = JS_ToBool(ctx, r) > 0;
      JS_FreeValue(ctx, r);
    }
    if (!taken_by_listener) NodeCompat::exit_process(code);
  }
  // Counts every signal removed from the record, including those skipped when the loop stopped
  // early.
  return static_cast<int>(taken.size());
}

}  // namespace NodeCompat::Qjs
