/*
 * Sets up and tears down the script context the core tests run in, and captures exit codes instead
 * of letting the process end. The destructor clears the per-context state while context and
 * runtime still exist, as members are destroyed only after its body.
 */
#include "core_fixture.h"

#include "nodecompat/core/events_module.h"
#include "nodecompat/core/exit_control.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/native_emitter.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/core/timers.h"
#include "engine/value_to_string.h"

namespace core_testing {

using namespace NodeCompat::Qjs;

CoreContext::CoreContext(bool with_process) {
  install_queue_microtask(context);
  install_promise_rejection_tracker(context);
  install_timer_globals(context);
  if (with_process) {
    qjs::Value process = new_event_emitter(context);
    set_process_object(context, process.get());
    context->global().set("process", process);
  }
}

CoreContext::~CoreContext() {
  // With no tracker set, a rejection during the cleanups below is not reported into state being
  // torn down.
  JS_SetHostPromiseRejectionTracker(runtime->rt, nullptr, nullptr);
  cleanup_timers(context);
  cleanup_native_emitters(ctx());
  cleanup_stream_module(ctx());
  cleanup_events_module(ctx());
  destroy_tick_state(context);
  destroy_loop_state(context);
}

std::string CoreContext::run(const std::string& source) {
  try {
    return value_to_string(context->eval(source, "<test>"));
  } catch (const qjs::exception&) {
    return "throws " + value_to_string(context->getException());
  }
}

namespace {
void record(int code, void* user) { static_cast<ExitRecorder*>(user)->codes.push_back(code); }
}  // namespace

// The handler holds a raw pointer to this recorder, so the destructor must unset it.
ExitRecorder::ExitRecorder() { NodeCompat::set_exit_handler(&record, this); }
ExitRecorder::~ExitRecorder() { NodeCompat::set_exit_handler(nullptr, nullptr); }

}  // namespace core_testing
