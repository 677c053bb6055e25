/*
 * Gives script its broadcast channels as native functions that work on integer channel ids. A
 * channel is recorded in three places that must agree: the registry that routes messages, this
 * context's table of channel objects, and the loop's keep-alive handle. Creation fills them in
 * that order and close_broadcast clears them in the same order. Posting first serializes the value
 * into a Message, so the registry receives bytes rather than engine values.
 */
#include "nodecompat/worker/broadcast_channel.h"

#include <optional>
#include <string>

#include "engine/qjs.h"
#include "engine/value_to_string.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/worker/message_serializer.h"
#include "nodecompat/worker/worker_context_state.h"
#include "nodecompat/worker/worker_port_registry.h"

namespace NodeCompat::Qjs {

namespace {

int32_t channel_id(JSContext* ctx, const qjs::Value& value) {
  int32_t id = 0;
  if (JS_ToInt32(ctx, &id, value.get()) < 0) throw qjs::exception(ctx);
  return id;
}

qjs::Value create_broadcast(qjs::Context& c, qjs::Value name_value) {
  const std::string name = value_to_string(name_value);
  // The id is registered from here on, so a throw while the object is built must take it back;
  // otherwise the registry would keep a channel that no script object stands for.
  const int32_t id = register_broadcast_channel(name, c.ctx);
  try {
    return create_broadcast_object(c, id, name);
  } catch (...) {
    close_broadcast(c.ctx, id);
    throw;
  }
}

qjs::Value post_broadcast(qjs::Context& c, qjs::Value id_value, qjs::Value value) {
  JSContext* ctx = c.ctx;
  const int32_t id = channel_id(ctx, id_value);
  // Both transfer lists are empty: a broadcast copies its value and detaches none of the sender's
  // buffers. No result means that an exception is pending in ctx, which the throw passes on.
  std::optional<Message> message = to_bytes(ctx, value.get(), {}, {});
  if (!message) throw qjs::exception(ctx);
  if (!deliver_broadcast(id, ctx, *message)) {
    JS_ThrowTypeError(ctx, "BroadcastChannel is closed or foreign");
    throw qjs::exception(ctx);
  }
  return qjs::Value(ctx, JS_NULL);
}

void close_broadcast_native(qjs::Context& c, qjs::Value id) { close_broadcast(c.ctx, channel_id(c.ctx, id)); }

// Only an open channel of this context touches its keep-alive handle: a ref() after
// close() must not leave a handle that nothing would release.
void ref_broadcast(qjs::Context& c, qjs::Value id_value) {
  const int32_t id = channel_id(c.ctx, id_value);
  if (set_broadcast_ref(id, c.ctx, true)) ref_handle(c.ctx, HandleKind::BroadcastChannel, id);
}

void unref_broadcast(qjs::Context& c, qjs::Value id_value) {
  const int32_t id = channel_id(c.ctx, id_value);
  if (set_broadcast_ref(id, c.ctx, false)) unref_handle(c.ctx, HandleKind::BroadcastChannel, id);
}

bool has_ref_broadcast(qjs::Context& c, qjs::Value id) { return broadcast_has_ref(channel_id(c.ctx, id), c.ctx); }

}  // namespace

void add_broadcast_natives(qjs::Context& c, const qjs::Value& native) {
  native.set("createBroadcast", c.newFunction(&create_broadcast, "createBroadcast"));
  native.set("postBroadcast", c.newFunction(&post_broadcast, "postBroadcast"));
  native.set("closeBroadcast", c.newFunction(&close_broadcast_native, "closeBroadcast"));
  native.set("refBroadcast", c.newFunction(&ref_broadcast, "refBroadcast"));
  native.set("unrefBroadcast", c.newFunction(&unref_broadcast, "unrefBroadcast"));
  native.set("hasRefBroadcast", c.newFunction(&has_ref_broadcast, "hasRefBroadcast"));
}

qjs::Value create_broadcast_object(qjs::Context& c, int32_t id, const std::string& name) {
  JSContext* ctx = c.ctx;
  qjs::Value channel = new_event_emitter(shared_context(ctx));
  qjs::Value proto = broadcast_channel_prototype(ctx);
  // A throw here or further down leaves the work half done; create_broadcast then calls
  // close_broadcast to undo it.
  if (proto.isObject() && JS_SetPrototype(ctx, channel.get(), proto.get()) < 0) throw qjs::exception(ctx);
  channel.set("__nodeBroadcastChannelId", id);
  channel.set("name", name);
  store_broadcast_object(ctx, id, channel);
  register_handle(ctx, HandleKind::BroadcastChannel, id, true, true);
  return channel;
}

// Also serves as the rollback of a failed creation, so it can run for an id whose object was not
// stored and whose handle was not registered yet.
void close_broadcast(JSContext* ctx, int32_t id) {
  unregister_broadcast_channel(id, ctx);
  forget_broadcast_object(ctx, id);
  release_handle(ctx, HandleKind::BroadcastChannel, id);
}

}  // namespace NodeCompat::Qjs
