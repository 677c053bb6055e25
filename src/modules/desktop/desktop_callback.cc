/*
 * Runs a script callback through call_script and stops a throw at the log, so callers need no
 * exception handling for it.
 */
#include "modules/desktop/desktop_callback.h"

#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "nodecompat/core/script_gate.h"

namespace {

std::string exception_text(JSContext* ctx) {
  try {
    return qjs::Context::get(ctx).getException().toString();
  } catch (...) {
    // Turning the exception into text can itself throw; taking and freeing what is pending leaves
    // the context clean for the next call.
    JS_FreeValue(ctx, JS_GetException(ctx));
    return "<exception>";
  }
}

}  // namespace

void run_desktop_callback(JSContext* ctx, const qjs::Value& callback, int argc, JSValue* argv, const std::string& what) {
  JSValue result = NodeCompat::Qjs::call_script(ctx, callback.get(), JS_UNDEFINED, argc, argv);
  if (JS_IsException(result)) {
    engine_log()->error("[QjsClipboard] {} threw: {}", what, log_text(exception_text(ctx)));
    return;
  }
  JS_FreeValue(ctx, result);
}
