/*
 * Hands the context's console object, its earlier print functions and the util module to the
 * console script's function, and evaluates the assert script on request.
 */
#include "nodecompat/core/console_module.h"

#include "nodecompat/core/builtin_script.h"
#include "nodecompat/core/util_module.h"
#include "engine/qjs.h"

namespace NodeCompat::Qjs {

qjs::Value install_console(const std::shared_ptr<qjs::Context>& context) {
  qjs::Context& c = *context;
  JSContext* ctx = c.ctx;
  qjs::Value global = c.global();
  qjs::Value console = global["console"];
  if (!console.isObject()) console = c.newObject();
  if (console["__nodeCompatConsoleInstalled"].toBool()) return console;
  // Collected before the script receives the console, so the sink holds the earlier functions even
  // if the script replaces them; levels without a function are left out.
  qjs::Value sink = c.newObject();
  for (const char* level : {"log", "info", "warn", "error", "debug"}) {
    qjs::Value fn = console[level];
    if (fn.isFunction()) sink.set(level, fn);
  }
  qjs::Value util = build_util_module(context);
  qjs::Value install = eval_builtin_script(ctx, "console");
  JSValueConst args[3] = {console.get(), sink.get(), util.get()};
  qjs::Value::checked(ctx, JS_Call(ctx, install.get(), JS_UNDEFINED, 3, args));
  // Needed when the context had no console object and one was created above.
  global.set("console", console);
  return console;
}

qjs::Value build_assert_module(const std::shared_ptr<qjs::Context>& context) {
  return eval_builtin_script(context->ctx, "assert");
}

}  // namespace NodeCompat::Qjs
