// Stand-ins for the instance builders while they are not linked in.
#include <stdexcept>

#include "nodecompat/core/microtasks.h"
#include "nodecompat/http/http_instance_seams.h"

namespace NodeCompat::Qjs {

void attach_listener(JSContext* ctx, JSValueConst emitter, const char* event_name, JSValueConst callback, bool once) {
  JSValue fn = JS_GetPropertyStr(ctx, emitter, once ? "once" : "on");
  JSValue name = JS_NewString(ctx, event_name);
  JSValueConst argv[] = {name, callback};
  JSValue r = JS_Call(ctx, fn, emitter, 2, argv);
  if (JS_IsException(r)) report_uncaught_exception(ctx);
  JS_FreeValue(ctx, r);
  JS_FreeValue(ctx, name);
  JS_FreeValue(ctx, fn);
}
void set_http_class_prototype(JSContext*, JSValueConst, int) {}
void set_socket_prototype(JSContext*, JSValueConst) {}
qjs::Value new_incoming_message_object(const std::shared_ptr<qjs::Context>&, const HttpEvent&, bool, bool) {
  throw std::runtime_error("no incoming messages here");
}
qjs::Value new_server_response_object(const std::shared_ptr<qjs::Context>&, int32_t, int32_t, int32_t, uint64_t,
                                      uint64_t) {
  throw std::runtime_error("no server responses here");
}
qjs::Value get_server_connection_socket(const std::shared_ptr<qjs::Context>&, int32_t, const HttpEvent&, int32_t) {
  throw std::runtime_error("no server sockets here");
}

}  // namespace NodeCompat::Qjs
