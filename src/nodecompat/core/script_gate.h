#pragma once

#include <quickjs.h>

#include <optional>

#include "nodecompat/core/microtasks.h"

namespace NodeCompat::Qjs {

// The one way native code of a loop step (a drain, a timer, a completion, the host's turn)
// enters script. Once a context may no longer run script, because process.exit took
// effect or an uncaught error is ending it, the gate stays shut: nothing is called and the
// answer is undefined, so the caller's own bookkeeping goes on while no more of the
// script runs. Whatever a call or an event queued behind the one that exited is thereby
// dropped, as a process that has exited runs nothing more.
//
// The gate is also where the microtask checkpoint runs: while a `CallbackDelivery` is
// open, every callback the gate enters with no other gate call below it is followed by a
// run of the pending ticks and promise jobs until none is left, so a callback that awaits
// sees its continuations run before the next callback of the same drain, however many.
//
// One door into script stays outside the gate: the host entry's `shutdown` export, which
// the host calls once while it shuts down, even after the context failed or exited.
bool may_run_script(JSContext* ctx);

// JS_Call through the gate; the caller owns the answer, which may be the exception marker.
// With an exception pending on return, the checkpoint waits for the next callback or the
// end of the turn, so the caller reports the exception first.
JSValue call_script(JSContext* ctx, JSValueConst fn, JSValueConst this_value, int argc, JSValueConst* argv);
// emit_event through the gate; the caller owns the answer, which may be the exception marker.
JSValue emit_script_event(JSContext* ctx, JSValueConst target, const char* name, int argc, JSValueConst* argv);

// Groups gate calls that make up one callback (the listeners of one native event): the
// checkpoint runs once, when the outermost group or call ends.
class ScriptCallGroup {
 public:
  explicit ScriptCallGroup(JSContext* ctx);
  ~ScriptCallGroup();
  ScriptCallGroup(const ScriptCallGroup&) = delete;
  ScriptCallGroup& operator=(const ScriptCallGroup&) = delete;

 private:
  JSContext* ctx_;
  bool entered_ = false;
};

// Opened by native code that delivers loop callbacks with no script on the stack (the
// drains of a turn, the host's due-timer pump). A nested delivery changes nothing.
class CallbackDelivery {
 public:
  explicit CallbackDelivery(JSContext* ctx);
  ~CallbackDelivery();
  CallbackDelivery(const CallbackDelivery&) = delete;
  CallbackDelivery& operator=(const CallbackDelivery&) = delete;

 private:
  JSContext* ctx_;
  bool opened_ = false;
};

}  // namespace NodeCompat::Qjs
