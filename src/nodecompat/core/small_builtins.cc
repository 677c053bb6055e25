/*
 * Runs builtin module texts by name through run_module_text, handing each the one value it is
 * built over, or undefined where there is none; no result is kept here.
 */
#include "nodecompat/core/small_builtins.h"

#include "nodecompat/core/builtin_script.h"
#include "nodecompat/core/timers.h"
#include "engine/qjs.h"

namespace NodeCompat::Qjs {

qjs::Value run_timers_promises_text(const std::shared_ptr<qjs::Context>& context, JSValueConst timers_source) {
  return run_module_text(context->ctx, "timers/promises", timers_source);
}

qjs::Value build_timers_promises_module(const std::shared_ptr<qjs::Context>& context) {
  // A fresh module object each time, but its functions work on the context's one timer state, so
  // ids match those of the global timers.
  qjs::Value timers = build_timers_module(context);
  return run_timers_promises_text(context, timers.get());
}

void install_abort_controller(const std::shared_ptr<qjs::Context>& context) {
  // The global object can stand in for the timers module because install_timer_globals puts the
  // same six functions on it. The module value is dropped; only what the text does while running
  // counts.
  qjs::Value global = context->global();
  run_timers_promises_text(context, global.get());
}

qjs::Value build_stream_web_module(const std::shared_ptr<qjs::Context>& context) {
  return run_module_text(context->ctx, "stream/web", JS_UNDEFINED);
}

qjs::Value build_stream_consumers_with(const std::shared_ptr<qjs::Context>& context, JSValueConst buffer_class) {
  return run_module_text(context->ctx, "stream/consumers", buffer_class);
}

}  // namespace NodeCompat::Qjs
