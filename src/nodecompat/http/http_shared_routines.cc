#include "nodecompat/http/http_shared_routines.h"

#include <vector>

#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/data/buffer_objects.h"

namespace NodeCompat::Qjs {

qjs::Value new_coded_error_value(JSContext* ctx, const std::string& message, const std::string& code) {
  NodeErrorInfo info;
  info.constructor_name = "Error";
  info.message = message;
  info.code = code;
  return qjs::Value::checked(ctx, new_error_value(ctx, info));
}

void finish_write_callback(JSContext* ctx, JSValueConst callback, JSValueConst error) {
  if (!JS_IsFunction(ctx, callback)) {
    JS_ThrowTypeError(ctx, "write completion callback is not callable");
    report_uncaught_exception(ctx);
    return;
  }
  JSValue result = JS_IsUndefined(error) ? call_write_callback(ctx, callback)
                                         : call_write_callback_with_error(ctx, callback, error);
  if (JS_IsException(result)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, result);
  }
}

qjs::Value string_to_buffer(const std::shared_ptr<qjs::Context>& context, const std::string& bytes) {
  return make_buffer(context, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace NodeCompat::Qjs
