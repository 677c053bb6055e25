#include "nodecompat/core/script_gate.h"

#include "nodecompat/core/events_module.h"
#include "nodecompat/core/loop_state.h"

namespace NodeCompat::Qjs {

bool may_run_script(JSContext* ctx) {
  const LoopState* s = find_loop_state(ctx);
  return !s || (s->exit_phase < ExitPhase::Failed && !s->fatal_error);
}

JSValue call_script(JSContext* ctx, JSValueConst fn, JSValueConst this_value, int argc, JSValueConst* argv) {
  if (!may_run_script(ctx)) return JS_UNDEFINED;
  return JS_Call(ctx, fn, this_value, argc, argv);
}

JSValue emit_script_event(JSContext* ctx, JSValueConst target, const char* name, int argc, JSValueConst* argv) {
  if (!may_run_script(ctx)) return JS_UNDEFINED;
  return emit_event(ctx, target, name, argc, argv);
}

}  // namespace NodeCompat::Qjs
