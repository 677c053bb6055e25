#include "standin_layer.h"

#include <string>

#include "content/vfs.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/exit_control.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/install/node_compat_install.h"
#include "nodecompat/install/node_module_loader.h"
#include "script/engine/qjs.h"

namespace {

using namespace NodeCompat::Qjs;

qjs::Value build_standin_process(const std::shared_ptr<qjs::Context>& context, int argc, char** argv,
                                 bool console_ctrl) {
  qjs::Context& c = *context;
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
  std::vector<std::string> args(argv, argv + argc);
  process.set("argv", args);
  const std::string text(vfs::Vfs::GetInstance()->read("runner/standin.js").text());
  qjs::Value complete = c.eval(text, "<runner-standin>");
  complete.call<qjs::Value>(process);
  set_process_object(context, process.get());
  if (console_ctrl) NodeCompat::add_console_ctrl_handler(c.ctx);
  return process;
}

}  // namespace

EngineHooks standin_engine_hooks() {
  set_process_object_builder(&build_standin_process);
  return node_compat_engine_hooks();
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
