#include "nodecompat/core/script_gate.h"

#include "nodecompat/core/events_module.h"
#include "nodecompat/core/loop_state.h"

namespace NodeCompat::Qjs {

namespace {

// After the outermost gate call of a delivery: the checkpoint, unless the gate shut or an
// exception waits for its caller.
void leave_gate(JSContext* ctx) {
  LoopState* s = find_loop_state(ctx);
  if (!s || --s->gate_depth > 0 || !s->delivering_callbacks) return;
  if (!may_run_script(ctx) || JS_HasException(ctx)) return;
  // Called from destructors: nothing may leave. A checkpoint that could not finish leaves
  // its jobs queued for the next one or the turn's own run.
  try {
    run_microtask_checkpoint(ctx);
  } catch (...) {
    if (TickState* ticks = find_tick_state(ctx)) ticks->running = false;
  }
}

}  // namespace

bool may_run_script(JSContext* ctx) {
  const LoopState* s = find_loop_state(ctx);
  return !s || (s->exit_phase < ExitPhase::Failed && !s->fatal_error);
}

ScriptCallGroup::ScriptCallGroup(JSContext* ctx) : ctx_(ctx) {
  if (LoopState* s = find_loop_state(ctx)) {
    ++s->gate_depth;
    entered_ = true;
  }
}

ScriptCallGroup::~ScriptCallGroup() {
  if (entered_) leave_gate(ctx_);
}

CallbackDelivery::CallbackDelivery(JSContext* ctx) : ctx_(ctx) {
  LoopState* s = find_loop_state(ctx);
  if (!s || s->delivering_callbacks) return;
  s->delivering_callbacks = true;
  opened_ = true;
}

CallbackDelivery::~CallbackDelivery() {
  if (!opened_) return;
  if (LoopState* s = find_loop_state(ctx_)) s->delivering_callbacks = false;
}

JSValue call_script(JSContext* ctx, JSValueConst fn, JSValueConst this_value, int argc, JSValueConst* argv) {
  if (!may_run_script(ctx)) return JS_UNDEFINED;
  ScriptCallGroup call(ctx);
  return JS_Call(ctx, fn, this_value, argc, argv);
}

JSValue emit_script_event(JSContext* ctx, JSValueConst target, const char* name, int argc, JSValueConst* argv) {
  if (!may_run_script(ctx)) return JS_UNDEFINED;
  ScriptCallGroup call(ctx);
  return emit_event(ctx, target, name, argc, argv);
}

}  // namespace NodeCompat::Qjs
