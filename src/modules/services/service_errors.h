#pragma once

#include <string>
#include <utility>

#include "engine/qjs.h"

namespace plim::services {

// Throws into the script an Error whose `code` is `code` and whose message is the code,
// followed by ": " and the detail when there is one; each module keeps the message flags
// its scripts already see.
[[noreturn]] inline void throw_service_code(JSContext* ctx, const char* code,
                                            int message_flags = JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE,
                                            const std::string& detail = {}) {
  JSValue error = JS_NewError(ctx);
  if (JS_IsException(error)) throw qjs::exception(ctx);
  const std::string message = detail.empty() ? std::string(code) : std::string(code) + ": " + detail;
  JS_DefinePropertyValueStr(ctx, error, "message", JS_NewString(ctx, message.c_str()), message_flags);
  JS_DefinePropertyValueStr(ctx, error, "code", JS_NewString(ctx, code), JS_PROP_C_W_E);
  JS_Throw(ctx, error);
  throw qjs::exception(ctx);
}

// Runs one export: a service error leaves with its own code, anything else (a
// conversion's script exception included) with `fallback`.
template <typename ServiceError, typename F>
qjs::Value call_guarded(qjs::Context& c, const char* fallback, F&& call,
                        int message_flags = JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) {
  std::string code, detail;
  try {
    return std::forward<F>(call)();
  } catch (const ServiceError& e) {
    code = e.what();
    detail = e.detail();
  } catch (...) {
    code = fallback;
  }
  JS_FreeValue(c.ctx, JS_GetException(c.ctx));
  throw_service_code(c.ctx, code.c_str(), message_flags, detail);
}

}  // namespace plim::services
