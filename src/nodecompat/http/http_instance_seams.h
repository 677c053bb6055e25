#pragma once

// Subscribes a script callback to an emitter's event with `on` or `once`; a throw is reported.

#include <quickjs.h>


namespace NodeCompat::Qjs {

void attach_listener(JSContext* ctx, JSValueConst emitter, const char* event_name, JSValueConst callback, bool once);

}  // namespace NodeCompat::Qjs
