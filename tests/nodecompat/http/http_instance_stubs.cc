// Stand-ins for the instance builders while they are not linked in.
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

}  // namespace NodeCompat::Qjs
