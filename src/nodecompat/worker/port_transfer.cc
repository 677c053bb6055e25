/*
 * Moves MessagePorts from one engine context to another alongside a serialised value. On the
 * sending side the ports are detached before the value is written, and their ids then travel in
 * the record. On the receiving side each recorded slot is checked against the value first; only
 * then are the ports attached and their new objects written over the null placeholders. A failure
 * when sending hands the ports back, while a failure when receiving closes them.
 */
#include "nodecompat/worker/port_transfer.h"

#include <new>
#include <string>
#include <unordered_set>
#include <utility>

#include "engine/qjs.h"
#include "nodecompat/worker/message_serializer.h"
#include "nodecompat/worker/worker_context_state.h"
#include "nodecompat/worker/worker_port_registry.h"

namespace NodeCompat::Qjs {

namespace {

// Gives the ports back to the sender after a failed serialisation.
void restore_ports(JSContext* ctx, const std::vector<int32_t>& ids) {
  // On success the exception left by the failed serialisation stays pending for the caller.
  if (ids.empty() || attach_ports(ids, ctx)) return;
  // The clone error is dropped so that the failure to restore takes its place as the pending
  // exception.
  if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
  JS_ThrowInternalError(ctx, "postMessage: failed to restore MessagePort ownership after clone failure");
}

// One property waiting for its port object. The holder found during validation is kept, so the
// path is not walked again when writing; `index` counts into the record's ports.
struct PlacedPort {
  JSValue holder;  // owned
  std::string key;
  size_t index;
};

}  // namespace

std::optional<Message> build_port_message(const std::shared_ptr<qjs::Context>& context, JSValueConst value,
                                          const std::vector<JSValueConst>& transfer_list) {
  JSContext* ctx = context->ctx;
  std::vector<int32_t> port_ids;
  std::vector<JSValueConst> port_objects;
  std::vector<JSValueConst> buffers;
  std::unordered_set<int32_t> seen;
  for (JSValueConst entry : transfer_list) {
    // Id 0 means the entry is no MessagePort, so it goes to to_bytes as a buffer.
    const int32_t id = find_port_id(ctx, entry);
    if (id == 0) {
      buffers.push_back(entry);
      continue;
    }
    if (!seen.insert(id).second) {
      JS_ThrowTypeError(ctx, "postMessage: duplicate MessagePort in transferList");
      return std::nullopt;
    }
    if (!can_post(id, ctx)) {
      JS_ThrowTypeError(ctx, "postMessage: MessagePort is closed, detached, or foreign");
      return std::nullopt;
    }
    // Both lists grow together: a slot's index must mean the same port in `port_objects` and in
    // the record's `ports`.
    port_ids.push_back(id);
    port_objects.push_back(entry);
  }
  // Nothing has changed hands before this call, so the earlier returns have nothing to undo.
  if (!port_ids.empty() && !detach_ports(port_ids, ctx)) {
    JS_ThrowTypeError(ctx, "postMessage: MessagePort is closed, detached, or foreign");
    return std::nullopt;
  }
  std::optional<Message> message;
  try {
    message = to_bytes(ctx, value, buffers, port_objects);
  } catch (...) {
    if (!port_ids.empty()) attach_ports(port_ids, ctx);
    throw;
  }
  if (!message) {
    restore_ports(ctx, port_ids);
    return std::nullopt;
  }
  // From here the record is the ports' only carrier.
  for (int32_t id : port_ids) forget_port_object(ctx, id);
  message->ports = std::move(port_ids);
  return message;
}

JSValue adopt_message_ports(const std::shared_ptr<qjs::Context>& context, JSValue value, Message& message) {
  JSContext* ctx = context->ctx;
  if (message.ports.empty()) {
    message.port_slots.clear();
    return value;
  }
  std::vector<PlacedPort> placed;
  auto release_placed = [&] {
    for (PlacedPort& p : placed) JS_FreeValue(ctx, p.holder);
    placed.clear();
  };
  // `value` is captured by reference, so this frees whichever value is current, including a root
  // port object that has replaced the original.
  auto fail = [&](JSValue error) {
    release_placed();
    discard_message_ports(ctx, message);
    JS_FreeValue(ctx, value);
    return error;
  };
  const size_t count = message.ports.size();
  std::vector<bool> reached(count);
  std::optional<size_t> root;
  try {
    for (const PortSlot& slot : message.port_slots) {
      if (slot.index >= count) return fail(JS_ThrowTypeError(ctx, "Invalid MessagePort transfer slot index"));
      const auto index = static_cast<size_t>(slot.index);
      reached[index] = true;
      // A root slot means the message itself is the port: the value must be the null placeholder,
      // and a second root is refused.
      if (slot.is_root) {
        if (!JS_IsNull(value) || root) return fail(JS_ThrowTypeError(ctx, "Invalid root MessagePort transfer slot"));
        root = index;
        continue;
      }
      if (slot.path.empty() && !JS_IsObject(value))
        return fail(JS_ThrowTypeError(ctx, "Invalid MessagePort transfer parent"));
      // With path {"a", "b"}, key "port" and index 0, the holder is `value.a.b` and its property
      // `port` receives the first port.
      JSValue holder = follow_property_path(ctx, value, slot.path, "Invalid MessagePort transfer parent path");
      if (JS_IsException(holder)) return fail(JS_EXCEPTION);
      placed.push_back({holder, slot.key, index});
      JSAtom key = JS_NewAtomLen(ctx, slot.key.data(), slot.key.size());
      if (key == JS_ATOM_NULL) return fail(JS_EXCEPTION);
      JSPropertyDescriptor desc;
      const int found = JS_GetOwnProperty(ctx, &desc, holder, key);
      JS_FreeAtom(ctx, key);
      if (found < 0) return fail(JS_EXCEPTION);
      bool ok = false;
      if (found > 0) {
        // Only an own, writable data property holding null is accepted, so the later write
        // replaces a placeholder and not real data or an accessor.
        ok = !(desc.flags & JS_PROP_GETSET) && (desc.flags & JS_PROP_WRITABLE) && JS_IsNull(desc.value);
        JS_FreeValue(ctx, desc.value);
        JS_FreeValue(ctx, desc.getter);
        JS_FreeValue(ctx, desc.setter);
      }
      if (!ok) return fail(JS_ThrowTypeError(ctx, "Invalid MessagePort transfer property"));
    }
    // With two ports and both slots naming index 0, `reached[1]` stays false and the message is
    // refused.
    for (bool r : reached) {
      if (!r) return fail(JS_ThrowTypeError(ctx, "Transferred MessagePort is not reachable from message"));
    }
    if (!attach_ports(message.ports, ctx))
      return fail(JS_ThrowTypeError(ctx, "Invalid or already adopted MessagePort transfer"));

    // One object per port: slots that share an index receive the same object.
    std::vector<qjs::Value> objects;
    objects.reserve(count);
    for (int32_t id : message.ports) objects.push_back(get_port_object(context, id));
    JSValue result = value;
    if (root) {
      JS_FreeValue(ctx, value);
      result = JS_DupValue(ctx, objects[*root].get());
    }
    value = result;
    for (PlacedPort& p : placed) {
      if (set_named_property(ctx, p.holder, p.key, JS_DupValue(ctx, objects[p.index].get())) < 0)
        return fail(JS_EXCEPTION);
    }
  } catch (const std::bad_alloc&) {
    if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
    return fail(JS_ThrowOutOfMemory(ctx));
  } catch (const qjs::exception&) {
    return fail(JS_EXCEPTION);
  }
  release_placed();
  // The receiver owns the ports now; ids left in the record would be closed along with it.
  message.ports.clear();
  message.port_slots.clear();
  return value;
}

void discard_message_ports(JSContext* ctx, Message& message) {
  // Emptying the record first means a second discard finds no ids to close.
  std::vector<int32_t> ids = std::exchange(message.ports, {});
  message.port_slots.clear();
  if (ctx) {
    for (int32_t id : ids) forget_port_object(ctx, id);
  }
  for (int32_t id : ids) close_port(id, nullptr);
}

}  // namespace NodeCompat::Qjs
