#include "standin_layer.h"

#include <string>

#include "content/vfs.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/exit_control.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/native_emitter.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/core/timers.h"
#include "script/engine/qjs.h"

namespace {

using namespace NodeCompat::Qjs;

constexpr int kLastHandleKind = 22;

qjs::Value builtin(const std::shared_ptr<qjs::Context>& context, const std::string& name) {
  if (name == "events") return build_events_module(context);
  if (name == "stream") return build_stream_module(context);
  if (name == "timers") return build_timers_module(context);
  throw std::runtime_error("Cannot find module '" + name + "'");
}

void install_process(const std::shared_ptr<qjs::Context>& context, int argc, char** argv, bool console_ctrl) {
  qjs::Context& c = *context;
  std::weak_ptr<qjs::Context> weak = context;
  qjs::Value process = new_event_emitter(context);
  process.set("nextTick", c.newFunction(
                              [](qjs::Context& cx, qjs::Value callback, qjs::rest<qjs::Value> args) {
                                if (!callback.isFunction()) throw std::invalid_argument("callback must be a function");
                                queue_next_tick(cx.ctx, std::move(callback), {args.begin(), args.end()});
                              },
                              "nextTick", 1));
  process.set("_beginExit", c.newFunction([](qjs::Context& cx, int code) { return request_exit(cx.ctx, code); },
                                          "_beginExit", 1));
  process.set("_reallyExit", c.newFunction(
                                 [](qjs::Context& cx, int code) {
                                   process_exit(cx.ctx, code);
                                   // Nothing after process.exit() runs, as in Node: an
                                   // uncatchable error unwinds the script.
                                   throw_worker_exit(cx.ctx);
                                 },
                                 "_reallyExit", 1));
  process.set("_builtin", c.newFunction(
                              [weak](std::string name) -> qjs::Value {
                                auto strong = weak.lock();
                                return strong ? builtin(strong, name) : qjs::Value();
                              },
                              "_builtin", 1));
  std::vector<std::string> args(argv, argv + argc);
  process.set("argv", args);
  set_process_object(context, process.get());
  c.global().set("process", process);
  if (console_ctrl) NodeCompat::add_console_ctrl_handler(c.ctx);
}

void install(std::shared_ptr<qjs::Context> context, int argc, char** argv, const std::filesystem::path&,
             bool console_ctrl) {
  install_queue_microtask(context);
  install_promise_rejection_tracker(context);
  install_timer_globals(context);
  install_process(context, argc, argv, console_ctrl);
  const std::string text(vfs::Vfs::GetInstance()->read("runner/standin.js").text());
  context->eval(text, "<runner-standin>");
}

void uninstall(std::shared_ptr<qjs::Context> context) {
  JSContext* ctx = context->ctx;
  JS_SetHostPromiseRejectionTracker(JS_GetRuntime(ctx), nullptr, nullptr);
  cleanup_timers(context);
  cleanup_native_emitters(ctx);
  cleanup_stream_module(ctx);
  cleanup_events_module(ctx);
  for (int kind = 1; kind <= kLastHandleKind; ++kind) release_handles_of_kind(ctx, static_cast<HandleKind>(kind));
  destroy_tick_state(context);
  destroy_loop_state(context);
}

}  // namespace

EngineHooks standin_engine_hooks() {
  EngineHooks hooks;
  hooks.install_node_compat = &install;
  hooks.uninstall_node_compat = &uninstall;
  return hooks;
}

int standin_exit_code(const std::shared_ptr<qjs::Context>& context) {
  JSContext* ctx = context->ctx;
  qjs::Value process = process_object_of(ctx);
  if (process.isNullish()) return 0;
  qjs::Value code(ctx, JS_GetPropertyStr(ctx, process.get(), "exitCode"));
  int32_t out = 0;
  if (JS_IsException(code.get()) || JS_ToInt32(ctx, &out, code.get()) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return 0;
  }
  return out;
}
