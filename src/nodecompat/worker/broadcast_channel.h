#pragma once

#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// Adds createBroadcast, postBroadcast, closeBroadcast, refBroadcast, unrefBroadcast and
// hasRefBroadcast to the module's native object, in that order.
void add_broadcast_natives(qjs::Context& c, const qjs::Value& native);

qjs::Value create_broadcast_object(qjs::Context& c, int32_t id, const std::string& name);
void close_broadcast(JSContext* ctx, int32_t id);

}  // namespace NodeCompat::Qjs
