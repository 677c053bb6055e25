#pragma once

#include <quickjs.h>

namespace NodeCompat::Qjs {

// The one way native code of a loop step (a drain, a timer, a completion, the host's turn)
// enters script. Once a context may no longer run script, because process.exit took
// effect or an uncaught error is ending it, the gate stays shut: nothing is called and the
// answer is undefined, so the caller's own bookkeeping goes on while no more of the
// script runs. Whatever a call or an event queued behind the one that exited is thereby
// dropped, as a process that has exited runs nothing more.
bool may_run_script(JSContext* ctx);

// JS_Call through the gate; the caller owns the answer, which may be the exception marker.
JSValue call_script(JSContext* ctx, JSValueConst fn, JSValueConst this_value, int argc, JSValueConst* argv);
// emit_event through the gate; the caller owns the answer, which may be the exception marker.
JSValue emit_script_event(JSContext* ctx, JSValueConst target, const char* name, int argc, JSValueConst* argv);

}  // namespace NodeCompat::Qjs
