#pragma once

// The `http` and `https` module objects. One builder makes both: a native object holding
// the natives, the validators, the method and status tables and a native default agent,
// onto which the class text then writes its classes, so the same object serves first as
// the classes' native side and then as the module's exports.

#include <quickjs.h>

#include <memory>
#include <string_view>

#include "engine/qjs_fwd.h"
#include "engine/value.h"

namespace NodeCompat::Qjs {

// `protocol` is "http:" or "https:". Throws qjs::exception when the engine fails or the
// class text throws; the default agent made by then stays with the context until its
// http teardown.
qjs::Value build_http_module(const std::shared_ptr<qjs::Context>& context, std::string_view protocol);

// Subscribes `callback` to `event` on `emitter` with its `once` or `on`. Does nothing for
// a callback that is not a function; a throw from the subscription is reported as
// uncaught and never reaches the caller.
void attach_listener(JSContext* ctx, JSValueConst emitter, const char* event, JSValueConst callback, bool once);

// The cached prototypes a native-made object receives once the classes are loaded.
enum class HttpClassKind : int { ClientRequest = 0, IncomingMessage = 1, Server = 2, ServerResponse = 3 };
// Nothing happens before the context has loaded the classes, or for a kind outside 0 to 3.
void set_http_class_prototype(JSContext* ctx, JSValueConst object, int kind);
// The net Socket prototype, for socket facades.
void set_socket_prototype(JSContext* ctx, JSValueConst object);

}  // namespace NodeCompat::Qjs
