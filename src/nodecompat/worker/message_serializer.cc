/*
 * Turns a JavaScript value into a Message and back, so that it can pass between engine contexts.
 * The engine writes the value itself; transferables are handled around it. to_bytes puts the value
 * under "payload" in a wrapper object, lets TransferScan swap each listed buffer or object for
 * null and note its place as a slot, has the engine write the wrapper, and then restores the
 * sender's graph. from_bytes reads the wrapper and puts the buffers back by their slots. Port
 * slots are only recorded here: filling the record's ports and putting them back is left to the
 * callers.
 */
#include "nodecompat/worker/message_serializer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/shared_array_buffer_memory.h"

namespace NodeCompat::Qjs {

namespace {

// The reference flag lets the writer handle an object that occurs more than once or contains
// itself; the reader needs the matching flags to accept what was written.
constexpr int kWriteFlags = JS_WRITE_OBJ_SAB | JS_WRITE_OBJ_REFERENCE;
constexpr int kReadFlags = JS_READ_OBJ_SAB | JS_READ_OBJ_REFERENCE;
// 2^32 - 1, the greatest length a JavaScript array can have. It is also the first number that is
// no longer an array index.
constexpr int64_t kMaxArrayLength = 4294967295LL;

// The heap pointer, which tells objects apart. It means something only for values that have one,
// so callers test for an object first.
void* identity(JSValueConst value) { return JS_VALUE_GET_PTR(value); }

void clear_exception(JSContext* ctx) { JS_FreeValue(ctx, JS_GetException(ctx)); }

// The engine answers a detached buffer with null and a pending exception, which is cleared here.
// Any value that is no ArrayBuffer would look detached as well, so the caller checks the type
// first.
bool is_detached(JSContext* ctx, JSValueConst buffer) {
  size_t size = 0;
  if (JS_GetArrayBuffer(ctx, &size, buffer)) return false;
  clear_exception(ctx);
  return true;
}

// A failure of the transfer-graph scan: its text becomes a TypeError.
struct ScanError {
  const char* text;
};

// A property the scan set to null, to be put back once the engine has written the graph.
struct Replacement {
  JSValue holder;
  JSAtom key;
  JSValue value;
};

// Where the scan reached an object: the property name under its parent's node. The scan
// keeps one node per object it enters, so a deep graph costs one name a level; a path is
// written out only for a slot.
struct PathNode {
  size_t parent;
  std::string key;
};
constexpr size_t kNoNode = static_cast<size_t>(-1);

struct ScanItem {
  JSValue object;  // owned
  size_t node;     // kNoNode for the wrapper
};

// Whether a property name is an array index ("0" to "4294967294", no leading zero).
bool is_array_index(const std::string& name) {
  // Ten digits are enough for 4294967294, and the cap keeps the sum below far from overflowing.
  // "4294967294" passes, while "4294967295" and "01" do not.
  if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == '0')) return false;
  uint64_t value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value < static_cast<uint64_t>(kMaxArrayLength);
}

// Walks the message graph depth first with its own stack, so deep nesting does not use up the
// native one. The order of use is run, then the engine's write while the nulls are in place, then
// restore. The slots are complete only if run returned normally.
class TransferScan {
 public:
  TransferScan(JSContext* ctx, const std::vector<JSValueConst>& buffers, const std::vector<JSValueConst>& objects)
      : ctx_(ctx), buffer_reached_(buffers.size()), object_reached_(objects.size()) {
    // The maps lead from an object to its position in the caller's list. check_transfer_lists has
    // already refused duplicates, so no emplace is lost.
    for (size_t i = 0; i < buffers.size(); ++i) buffer_index_.emplace(identity(buffers[i]), i);
    for (size_t i = 0; i < objects.size(); ++i) object_index_.emplace(identity(objects[i]), i);
  }

  ~TransferScan() {
    // Items are left here only when run ended by an exception; each one still holds a reference.
    // If restore was already called, the call below finds nothing to do.
    for (ScanItem& item : stack_) JS_FreeValue(ctx_, item.object);
    restore();
  }

  // Throws ScanError.
  void run(JSValueConst wrapper) {
    // A throwaway object shows which class id plain objects have; enter goes into objects of that
    // class and into arrays only.
    JSValue probe = JS_NewObject(ctx_);
    if (JS_IsException(probe)) fail("postMessage: failed to identify plain objects");
    plain_class_ = JS_GetClassID(probe);
    JS_FreeValue(ctx_, probe);

    visited_.insert(identity(wrapper));
    stack_.push_back({JS_DupValue(ctx_, wrapper), kNoNode});
    while (!stack_.empty()) {
      ScanItem item = stack_.back();
      // Once popped, the item is out of the destructor's reach, so its reference must be freed
      // here on both ways out of enter.
      stack_.pop_back();
      JSValue object = item.object;
      try {
        enter(object, item.node);
      } catch (...) {
        JS_FreeValue(ctx_, object);
        throw;
      }
      JS_FreeValue(ctx_, object);
    }
    // Every listed object must have been found, or its port would travel without a place to arrive
    // at. Buffers are not held to this; to_bytes asks about them through buffer_reached.
    for (bool reached : object_reached_) {
      if (!reached)
        fail("postMessage: DataCloneError - transferable object is not reachable through the serialized message "
             "graph");
    }
  }

  // Puts every replaced property back, in replacement order; failures are ignored.
  void restore() {
    for (Replacement& r : replaced_) {
      // JS_SetProperty consumes the value whether or not it succeeds, so only the holder and the
      // key are left to free.
      if (JS_SetProperty(ctx_, r.holder, r.key, r.value) < 0) clear_exception(ctx_);
      JS_FreeValue(ctx_, r.holder);
      JS_FreeAtom(ctx_, r.key);
    }
    replaced_.clear();
  }

  // Whether each listed buffer was found as a property value (and so has a slot). One that
  // was not (the buffer of a typed array, or one the message does not hold) goes with the
  // views that hold it, written by the engine, and is detached all the same.
  bool buffer_reached(size_t position) const { return buffer_reached_[position]; }

  std::vector<BufferSlot> buffer_slots;
  std::vector<PortSlot> port_slots;

 private:
  [[noreturn]] void fail(const char* text) {
    // Drops the engine's own exception, because to_bytes raises a TypeError with this text in its
    // place.
    if (JS_HasException(ctx_)) clear_exception(ctx_);
    throw ScanError{text};
  }

  void enter(JSValueConst object, size_t node) {
    if (!JS_IsObject(object)) return;
    // Refused before anything is read from it, since listing a proxy's properties would run its
    // traps, which are script.
    if (JS_IsProxy(object)) fail("postMessage: DataCloneError - Proxy is not supported in a transfer graph");
    // An array's elements are its own index properties: only those that exist are visited,
    // so a length of 2^32 - 1 over no elements costs nothing.
    const bool array = JS_IsArray(object);
    if (array) {
      int64_t length = 0;
      if (JS_GetLength(ctx_, object, &length) < 0 || length < 0 || length > kMaxArrayLength)
        fail("postMessage: invalid array length");
    } else if (JS_GetClassID(object) != plain_class_) {
      return;  // the engine writes it whole
    }
    JSPropertyEnum* names = nullptr;
    uint32_t count = 0;
    if (JS_GetOwnPropertyNames(ctx_, &names, &count, object, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0)
      fail("postMessage: failed to enumerate message object");
    // Each name's atom is handed to visit, which frees it.
    uint32_t next = 0;
    try {
      for (; next < count; ++next) {
        JSAtom atom = names[next].atom;
        // The atom now belongs to this loop. Clearing the entry keeps JS_FreePropertyEnum from
        // freeing it a second time.
        names[next].atom = JS_ATOM_NULL;
        std::string key = property_name(atom);
        // A named property on an array, such as list.extra, is skipped. A port that hangs only
        // there is therefore reported as not reachable.
        if (array && !is_array_index(key)) {
          JS_FreeAtom(ctx_, atom);
          continue;
        }
        visit(object, atom, std::move(key), node);
      }
    } catch (...) {
      JS_FreePropertyEnum(ctx_, names, count);
      throw;
    }
    JS_FreePropertyEnum(ctx_, names, count);
  }

  // Frees `atom` when it fails, since enter has already taken it out of the list and would not
  // free it. On success the atom stays with the caller.
  std::string property_name(JSAtom atom) {
    JSValue name = JS_AtomToValue(ctx_, atom);
    if (JS_IsException(name)) {
      JS_FreeAtom(ctx_, atom);
      fail("postMessage: failed to read object property name");
    }
    size_t length = 0;
    const char* text = JS_IsString(name) ? JS_ToCStringLen(ctx_, &length, name) : nullptr;
    JS_FreeValue(ctx_, name);
    if (!text) {
      JS_FreeAtom(ctx_, atom);
      fail("postMessage: object property name is not a string");
    }
    std::string out(text, length);
    JS_FreeCString(ctx_, text);
    return out;
  }

  // Takes ownership of `atom`.
  void visit(JSValueConst object, JSAtom atom, std::string key, size_t node) {
    JSPropertyDescriptor desc;
    // Reads the property as a descriptor, so an accessor is recognized and refused without its
    // getter being run.
    const int found = JS_GetOwnProperty(ctx_, &desc, object, atom);
    if (found < 0) {
      JS_FreeAtom(ctx_, atom);
      fail("postMessage: failed to inspect message property");
    }
    if (found == 0) {
      JS_FreeAtom(ctx_, atom);
      return;  // a hole
    }
    JS_FreeValue(ctx_, desc.getter);
    JS_FreeValue(ctx_, desc.setter);
    if (desc.flags & JS_PROP_GETSET) {
      JS_FreeValue(ctx_, desc.value);
      JS_FreeAtom(ctx_, atom);
      fail("postMessage: DataCloneError - accessors are not supported in a transfer graph");
    }
    JSValue value = desc.value;
    if (!JS_IsObject(value)) {
      JS_FreeValue(ctx_, value);
      JS_FreeAtom(ctx_, atom);
      return;
    }
    const auto& index = JS_IsArrayBuffer(value) ? buffer_index_ : object_index_;
    // This comes before the visited test on purpose: a listed value is recorded at every place
    // that holds it. With {a: buf, b: buf} both properties become null and get a slot of their
    // own, and both slots name the same buffer.
    if (auto it = index.find(identity(value)); it != index.end()) {
      record(object, atom, value, desc.flags, std::move(key), node, it->second, &index == &buffer_index_);
      return;
    }
    JS_FreeAtom(ctx_, atom);
    // An object already seen is not entered again, which ends cycles and keeps shared parts from
    // being walked twice.
    if (!visited_.insert(identity(value)).second) {
      JS_FreeValue(ctx_, value);
      return;
    }
    nodes_.push_back({node, std::move(key)});
    stack_.push_back({value, nodes_.size() - 1});
  }

  // The names from the wrapper down to the object of `node`.
  std::vector<std::string> path_to(size_t node) const {
    std::vector<std::string> path;
    // Climbs from the node to the wrapper, so the names come out in reverse. For a holder at
    // payload.items the walk yields "items", "payload" and the result is {"payload", "items"}.
    for (size_t at = node; at != kNoNode; at = nodes_[at].parent) path.push_back(nodes_[at].key);
    return {path.rbegin(), path.rend()};
  }

  // Takes ownership of `atom` and `value`.
  void record(JSValueConst holder, JSAtom atom, JSValue value, int flags, std::string key, size_t node,
              size_t position, bool is_buffer) {
    // A property that cannot be written could not be set to null, so the scan stops before it has
    // changed this one.
    if (!(flags & JS_PROP_WRITABLE)) {
      JS_FreeValue(ctx_, value);
      JS_FreeAtom(ctx_, atom);
      fail("postMessage: DataCloneError - transferred values require writable properties");
    }
    // Noted before the property is changed, so that restore covers it even if one of the steps
    // below fails. The entry now owns the atom, the value and a reference to the holder.
    replaced_.push_back({JS_DupValue(ctx_, holder), atom, value});
    std::vector<std::string> path = path_to(node);
    if (is_buffer) {
      buffer_reached_[position] = true;
      buffer_slots.push_back({position, std::move(path), std::move(key)});
    } else {
      object_reached_[position] = true;
      // An empty path means that the wrapper itself is the holder, so the message value is the
      // port. Otherwise the leading "payload" is cut off: a port at value.a.port has the path
      // {"payload", "a"} and is stored as {"a"} with the key "port". Buffer slots keep the full
      // path, because from_bytes starts at the wrapper.
      if (path.empty()) {
        if (key != "payload") fail("postMessage: internal transferable path is invalid");
        port_slots.push_back({position, true, {}, {}});
      } else {
        if (path.front() != "payload") fail("postMessage: internal transferable path is invalid");
        port_slots.push_back({position, false, {path.begin() + 1, path.end()}, std::move(key)});
      }
    }
    // The null is what the engine writes at this place; from_bytes later overwrites it for
    // buffers.
    if (JS_SetProperty(ctx_, holder, atom, JS_NULL) < 0) fail("postMessage: failed to replace transferred value");
  }

  JSContext* ctx_;
  JSClassID plain_class_ = 0;
  std::unordered_map<void*, size_t> buffer_index_;
  std::unordered_map<void*, size_t> object_index_;
  std::vector<bool> buffer_reached_;
  std::vector<bool> object_reached_;
  std::unordered_set<void*> visited_;
  std::vector<ScanItem> stack_;
  // Only ever appended to, so the indices kept in stack items and parent links stay valid while
  // the vector grows.
  std::vector<PathNode> nodes_;
  std::vector<Replacement> replaced_;
};

// Runs before anything is touched, so a bad list leaves the sender's values and buffers as they
// were. On false a TypeError is pending.
bool check_transfer_lists(JSContext* ctx, const std::vector<JSValueConst>& buffers,
                          const std::vector<JSValueConst>& objects) {
  std::unordered_set<void*> seen;
  for (size_t i = 0; i < buffers.size(); ++i) {
    JSValueConst buffer = buffers[i];
    if (!JS_IsArrayBuffer(buffer)) {
      JS_ThrowTypeError(ctx, "postMessage: transferList[%zu] is not an ArrayBuffer", i);
      return false;
    }
    if (!seen.insert(identity(buffer)).second) {
      JS_ThrowTypeError(ctx, "postMessage: DataCloneError \u2014 duplicate ArrayBuffer in transferList");
      return false;
    }
    if (is_detached(ctx, buffer)) {
      JS_ThrowTypeError(ctx, "postMessage: DataCloneError \u2014 transferList[%zu] is already detached", i);
      return false;
    }
  }
  seen.clear();
  for (size_t i = 0; i < objects.size(); ++i) {
    JSValueConst object = objects[i];
    if (!JS_IsObject(object) || JS_IsArrayBuffer(object)) {
      JS_ThrowTypeError(ctx, "postMessage: objectTransferList[%zu] is not a supported object", i);
      return false;
    }
    if (!seen.insert(identity(object)).second) {
      JS_ThrowTypeError(ctx, "postMessage: DataCloneError - duplicate object in objectTransferList");
      return false;
    }
  }
  return true;
}

// Copies every listed buffer into a malloc'ed block; all or nothing.
bool copy_buffers(JSContext* ctx, const std::vector<JSValueConst>& buffers, std::vector<TransferredBuffer>& out) {
  auto release = [&out] {
    for (TransferredBuffer& b : out) std::free(b.data);
    out.clear();
  };
  for (size_t i = 0; i < buffers.size(); ++i) {
    size_t size = 0;
    uint8_t* data = JS_GetArrayBuffer(ctx, &size, buffers[i]);
    if (!data) {
      clear_exception(ctx);
      release();
      JS_ThrowTypeError(ctx, "postMessage: DataCloneError - transferList[%zu] became detached", i);
      return false;
    }
    // malloc(0) may return null, which would look like a lack of memory, so an empty buffer gets
    // one byte.
    auto* block = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (!block) {
      release();
      JS_ThrowOutOfMemory(ctx);
      return false;
    }
    if (size) std::memcpy(block, data, size);
    try {
      // Until this push succeeds the block is in no list, so the handler frees it apart from those
      // in `out`.
      out.push_back({block, size});
    } catch (const std::bad_alloc&) {
      std::free(block);
      release();
      JS_ThrowOutOfMemory(ctx);
      return false;
    }
  }
  return true;
}

// The engine's hold on a block this record handed it: a size of 0 frees it.
void* transferred_block_realloc(JSRuntime*, void*, void* ptr, size_t size) {
  if (size == 0) {
    std::free(ptr);
    return nullptr;
  }
  return std::realloc(ptr, size);
}

}  // namespace

// Takes ownership of `value` on every path, failures included. The name is passed with its length,
// so one that contains a NUL character stays whole.
int set_named_property(JSContext* ctx, JSValueConst object, const std::string& name, JSValue value) {
  const JSAtom atom = JS_NewAtomLen(ctx, name.data(), name.size());
  if (atom == JS_ATOM_NULL) {
    JS_FreeValue(ctx, value);
    return -1;
  }
  const int set = JS_SetProperty(ctx, object, atom, value);
  JS_FreeAtom(ctx, atom);
  return set;
}

// Returns a reference that the caller must free, or an exception. An empty path gives `start`
// itself. Each step fetches the next object before it lets go of the current one.
JSValue follow_property_path(JSContext* ctx, JSValueConst start, const std::vector<std::string>& path,
                             const char* not_an_object) {
  JSValue holder = JS_DupValue(ctx, start);
  for (const std::string& name : path) {
    const JSAtom atom = JS_NewAtomLen(ctx, name.data(), name.size());
    if (atom == JS_ATOM_NULL) {
      JS_FreeValue(ctx, holder);
      return JS_EXCEPTION;
    }
    JSValue next = JS_GetProperty(ctx, holder, atom);
    JS_FreeAtom(ctx, atom);
    JS_FreeValue(ctx, holder);
    if (JS_IsException(next)) return next;
    if (!JS_IsObject(next)) {
      JS_FreeValue(ctx, next);
      return JS_ThrowTypeError(ctx, "%s", not_an_object);
    }
    holder = next;
  }
  return holder;
}

std::optional<Message> to_bytes(JSContext* ctx, JSValueConst value, const std::vector<JSValueConst>& transfer_buffers,
                                const std::vector<JSValueConst>& transfer_objects) {
  if (!check_transfer_lists(ctx, transfer_buffers, transfer_objects)) return std::nullopt;

  JSValue wrapper = JS_NewObject(ctx);
  if (JS_IsException(wrapper)) return std::nullopt;
  // The wrapper gives even a bare value a property that can be replaced. Posting a buffer on its
  // own yields a slot with an empty path and the key "payload".
  if (JS_SetPropertyStr(ctx, wrapper, "payload", JS_DupValue(ctx, value)) < 0) {
    JS_FreeValue(ctx, wrapper);
    return std::nullopt;
  }

  Message message;
  size_t size = 0;
  uint8_t* written = nullptr;
  JSSABTab shared{};
  std::vector<JSValueConst> slotted_buffers;
  {
    TransferScan scan(ctx, transfer_buffers, transfer_objects);
    if (!transfer_buffers.empty() || !transfer_objects.empty()) {
      try {
        scan.run(wrapper);
      } catch (const ScanError& error) {
        scan.restore();
        JS_FreeValue(ctx, wrapper);
        JS_ThrowTypeError(ctx, "%s", error.text);
        return std::nullopt;
      } catch (const std::bad_alloc&) {
        scan.restore();
        JS_FreeValue(ctx, wrapper);
        JS_ThrowTypeError(ctx, "%s", "out of memory");
        return std::nullopt;
      }
    }
    // Must run while the nulls are in place, or transferred contents would be written as well and
    // ports would reach the writer. The result is tested only after restore and the freeing of the
    // wrapper, so a failed write also leaves the sender's graph whole.
    written = JS_WriteObject2(ctx, &size, wrapper, kWriteFlags, &shared);
    scan.restore();
    message.buffer_slots = std::move(scan.buffer_slots);
    message.port_slots = std::move(scan.port_slots);
    // The slots name their buffer by its place among the slotted ones.
    std::vector<size_t> place(transfer_buffers.size());
    for (size_t i = 0; i < transfer_buffers.size(); ++i) {
      if (!scan.buffer_reached(i)) continue;
      // With A, B and C listed and only A and C reached, A gets place 0 and C gets 1, so a slot
      // that named position 2 now names 1.
      place[i] = slotted_buffers.size();
      slotted_buffers.push_back(transfer_buffers[i]);
    }
    for (BufferSlot& slot : message.buffer_slots) slot.index = place[static_cast<size_t>(slot.index)];
  }
  JS_FreeValue(ctx, wrapper);
  if (!written) return std::nullopt;

  // The record holds its own reference to every shared block the bytes name, so that the
  // memory outlives a sender that drops its buffer before the receiver reads.
  try {
    message.bytes.assign(written, written + size);
    // Space is set aside while a failure can still be handled; the loop below then cannot throw
    // between taking a reference and noting it.
    message.shared_blocks.reserve(shared.len);
  } catch (const std::bad_alloc&) {
    js_free(ctx, written);
    js_free(ctx, shared.tab);
    JS_ThrowOutOfMemory(ctx);
    return std::nullopt;
  }
  js_free(ctx, written);
  for (size_t i = 0; i < shared.len; ++i) {
    qjs::retain_shared_array_buffer_block(shared.tab[i]);
    message.shared_blocks.push_back(shared.tab[i]);
  }
  js_free(ctx, shared.tab);

  // The copies come before the first detach, so running out of memory here costs the sender
  // nothing. The references taken above go with `message`.
  if (!copy_buffers(ctx, slotted_buffers, message.transferred_buffers)) return std::nullopt;
  for (JSValueConst buffer : transfer_buffers) JS_DetachArrayBuffer(ctx, buffer);
  return message;
}

// Consumes the record's buffers, so a record can be read once only. Places that held a port are
// still null in the result; deliver_message passes it on to adopt_message_ports.
JSValue from_bytes(JSContext* ctx, Message& message) {
  if (message.quit) return JS_ThrowInternalError(ctx, "from_bytes called on quit message");
  JSValue wrapper = JS_ReadObject(ctx, message.bytes.data(), message.bytes.size(), kReadFlags);
  if (JS_IsException(wrapper)) return wrapper;
  if (!JS_IsObject(wrapper)) {
    JS_FreeValue(ctx, wrapper);
    return JS_ThrowTypeError(ctx, "from_bytes: invalid message wrapper");
  }
  const size_t buffer_count = message.transferred_buffers.size();
  // Slots and buffers are checked against each other before any block changes hands: an index must
  // name a buffer, and a buffer without a slot would vanish from the message unnoticed.
  std::vector<bool> has_slot(buffer_count);
  for (const BufferSlot& slot : message.buffer_slots) {
    if (slot.index >= buffer_count) {
      JS_FreeValue(ctx, wrapper);
      return JS_ThrowTypeError(ctx, "from_bytes: transfer slot index is invalid");
    }
    has_slot[slot.index] = true;
  }
  for (bool slotted : has_slot) {
    if (!slotted) {
      JS_FreeValue(ctx, wrapper);
      return JS_ThrowTypeError(ctx, "from_bytes: transferred buffer has no message slot");
    }
  }

  std::vector<JSValue> buffers;
  auto fail = [&](JSValue result) {
    for (JSValue b : buffers) JS_FreeValue(ctx, b);
    JS_FreeValue(ctx, wrapper);
    return result;
  };
  // With the space reserved, push_back cannot throw and lose a buffer that was just created.
  buffers.reserve(buffer_count);
  for (TransferredBuffer& block : message.transferred_buffers) {
    // The engine takes over the block without copying it and frees it later through the callback.
    // The record's pointer is cleared only after success, so on failure the block still belongs to
    // the record and goes with it.
    JSValue buffer = JS_NewArrayBuffer(ctx, block.data, static_cast<size_t>(block.size), 0,
                                       &transferred_block_realloc, nullptr, false);
    if (JS_IsException(buffer)) return fail(JS_EXCEPTION);
    block.data = nullptr;  // the engine's now
    block.size = 0;
    buffers.push_back(buffer);
  }
  for (const BufferSlot& slot : message.buffer_slots) {
    JSValue holder = follow_property_path(ctx, wrapper, slot.path, "from_bytes: transfer parent path is invalid");
    if (JS_IsException(holder)) return fail(JS_EXCEPTION);
    // Each slot sets its own reference, since several slots may name one buffer; both places then
    // hold the same object, as they did at the sender.
    const int set = set_named_property(ctx, holder, slot.key, JS_DupValue(ctx, buffers[static_cast<size_t>(slot.index)]));
    JS_FreeValue(ctx, holder);
    if (set < 0) return fail(JS_EXCEPTION);
  }
  message.transferred_buffers.clear();
  // Read only after the slots are filled, because a slot may replace "payload" itself.
  JSValue payload = JS_GetPropertyStr(ctx, wrapper, "payload");
  fail(JS_UNDEFINED);  // releases the wrapper and the local buffer references
  return payload;
}

}  // namespace NodeCompat::Qjs
