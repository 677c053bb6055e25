/*
 * Turns script values into byte ranges that native code can read, and script numbers into offsets.
 * Typed arrays go through one window check, whole ArrayBuffers and DataViews have checks of their
 * own, and the append functions copy what these find or read an array element by element. A range
 * travels with an owned reference to its ArrayBuffer, which keeps the object alive but does not
 * stop script from detaching or resizing it. The acquiring functions clear engine exceptions and
 * return nothing, while append_js_bytes and to_offset_integer leave theirs pending for the caller.
 */
#include "nodecompat/data/byte_view.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "engine/value_to_string.h"

namespace NodeCompat::Qjs {

namespace {

// JS_GetException takes the pending exception out of the context and hands over its reference, so
// freeing it leaves nothing pending.
void drop_exception(JSContext* ctx) { JS_FreeValue(ctx, JS_GetException(ctx)); }

// The typed array's window as (data, size, offset, holder); nothing when the value is
// not a typed array or its window no longer lies inside a live ArrayBuffer.
bool typed_array_window(JSContext* ctx, JSValueConst value, uint8_t*& data, size_t& size, size_t& offset,
                        JSValue& holder) {
  if (JS_GetTypedArrayType(value) < 0) return false;
  size_t byte_offset = 0, byte_length = 0, element_size = 1;
  JSValue buffer = JS_GetTypedArrayBuffer(ctx, value, &byte_offset, &byte_length, &element_size);
  if (JS_IsException(buffer)) {
    drop_exception(ctx);
    return false;
  }
  size_t buffer_size = 0;
  uint8_t* base = JS_GetArrayBuffer(ctx, &buffer_size, buffer);
  // A null base with size 0 can also be a live, empty buffer; the pending exception is what marks
  // a failure.
  if (!base && buffer_size == 0 && JS_HasException(ctx)) {
    drop_exception(ctx);
    JS_FreeValue(ctx, buffer);
    return false;
  }
  // Tested first, so that the subtraction below cannot wrap around.
  if (byte_offset > buffer_size) {
    JS_FreeValue(ctx, buffer);
    return false;
  }
  if (byte_length > buffer_size - byte_offset) {
    // The engine reports a length-tracking view over a resizable ArrayBuffer with the
    // length it had when made; once the buffer has shrunk, the view covers the whole
    // elements that are left.
    byte_length = (buffer_size - byte_offset) / element_size * element_size;
  }
  data = base ? base + byte_offset : nullptr;
  size = byte_length;
  offset = byte_offset;
  // On success the reference to the buffer passes to the caller, who must free it; the failing
  // paths after the fetch have freed it already.
  holder = buffer;
  return true;
}

}  // namespace

bool is_array_value(JSContext* ctx, JSValueConst value) {
  if (JS_IsArray(value)) return true;
  qjs::Value current = qjs::Value::dup(ctx, value);
  // The limit bounds the walk through nested proxies: an array behind 64 of them is still found,
  // one behind 65 is not.
  for (int depth = 0; depth < 64 && JS_IsProxy(current.get()); ++depth) {
    current = qjs::Value(ctx, JS_GetProxyTarget(ctx, current.get()));
    if (JS_IsException(current.get())) {
      current.release();
      drop_exception(ctx);
      return false;
    }
    if (JS_IsArray(current.get())) return true;
  }
  return false;
}

// The source is left with a null ctx, so its destructor frees nothing and the holder keeps exactly
// one owner.
ByteView::ByteView(ByteView&& other) noexcept
    : ctx(std::exchange(other.ctx, nullptr)),
      data(std::exchange(other.data, nullptr)),
      size(std::exchange(other.size, 0)),
      holder(std::exchange(other.holder, JS_UNDEFINED)) {}

ByteView& ByteView::operator=(ByteView&& other) noexcept {
  // Without this test, reset would free the holder that is about to be moved.
  if (this == &other) return *this;
  reset();
  ctx = std::exchange(other.ctx, nullptr);
  data = std::exchange(other.data, nullptr);
  size = std::exchange(other.size, 0);
  holder = std::exchange(other.holder, JS_UNDEFINED);
  return *this;
}

void ByteView::reset() noexcept {
  // A non-null ctx is the mark that a holder reference is owned; clearing it below makes a second
  // reset harmless.
  if (ctx) JS_FreeValue(ctx, holder);
  ctx = nullptr;
  data = nullptr;
  size = 0;
  holder = JS_UNDEFINED;
}

std::optional<BufferBytes> acquire_buffer_bytes(JSContext* ctx, JSValueConst value) {
  if (!ctx) return std::nullopt;
  BufferBytes bytes;
  JSValue holder = JS_UNDEFINED;
  if (typed_array_window(ctx, value, bytes.data, bytes.size, bytes.offset, holder)) {
    // Takes over the reference that typed_array_window handed out, without adding another.
    bytes.holder = qjs::Value(ctx, holder);
    return bytes;
  }
  if (JS_IsArrayBuffer(value)) {
    size_t size = 0;
    uint8_t* data = JS_GetArrayBuffer(ctx, &size, value);
    if (!data && JS_HasException(ctx)) {
      drop_exception(ctx);
      return std::nullopt;
    }
    bytes.data = data;
    bytes.size = size;
    bytes.offset = 0;
    // The argument is only borrowed here, so the record needs a reference of its own.
    bytes.holder = qjs::Value::dup(ctx, value);
    return bytes;
  }
  return std::nullopt;
}

std::optional<BufferBytes> acquire_data_view_bytes(JSContext* ctx, JSValueConst value) {
  if (!ctx || !JS_IsDataView(value)) return std::nullopt;
  // The engine has no native accessor for a DataView's window; its own getters give it,
  // and the window is checked against the live ArrayBuffer before any byte is read.
  auto read_integer = [&](const char* name, int64_t& out) {
    qjs::Value v(ctx, JS_GetPropertyStr(ctx, value, name));
    return !JS_IsException(v.get()) && JS_ToInt64(ctx, &out, v.get()) == 0;
  };
  qjs::Value buffer(ctx, JS_GetPropertyStr(ctx, value, "buffer"));
  int64_t offset = 0, length = 0;
  // The property reads may run script, so they are done before JS_GetArrayBuffer fetches the
  // pointer and the size; the other way round, both could be stale by the time they are used.
  if (JS_IsException(buffer.get()) || !JS_IsArrayBuffer(buffer.get()) || !read_integer("byteOffset", offset) ||
      !read_integer("byteLength", length)) {
    if (JS_HasException(ctx)) drop_exception(ctx);
    return std::nullopt;
  }
  size_t size = 0;
  uint8_t* data = JS_GetArrayBuffer(ctx, &size, buffer.get());
  if (!data && JS_HasException(ctx)) {
    drop_exception(ctx);
    return std::nullopt;
  }
  // The signs are tested before the casts, and the offset before the subtraction. With 16 bytes
  // and an offset of 12, a length of 8 exceeds the 4 that remain and the view is refused, not
  // shortened as a typed array's window is.
  if (offset < 0 || length < 0 || static_cast<uint64_t>(offset) > size ||
      static_cast<uint64_t>(length) > size - static_cast<uint64_t>(offset))
    return std::nullopt;
  BufferBytes bytes;
  bytes.data = data ? data + offset : nullptr;
  bytes.size = static_cast<size_t>(length);
  bytes.offset = static_cast<size_t>(offset);
  bytes.holder = std::move(buffer);
  return bytes;
}

std::optional<ByteView> acquire_byte_view(JSContext* ctx, JSValueConst value) {
  if (!ctx) return std::nullopt;
  uint8_t* data = nullptr;
  size_t size = 0, offset = 0;
  JSValue holder = JS_UNDEFINED;
  if (!typed_array_window(ctx, value, data, size, offset, holder)) return std::nullopt;
  return ByteView(ctx, data, size, holder);
}

bool append_js_bytes(JSContext* ctx, JSValueConst value, std::vector<uint8_t>* out) {
  if (!ctx || !out) return false;
  if (auto bytes = acquire_buffer_bytes(ctx, value)) {
    out->assign(bytes->data, bytes->data + bytes->size);
    return true;
  }
  if (!is_array_value(ctx, value)) return false;
  int64_t length = 0;
  if (JS_GetLength(ctx, value, &length) < 0 || length < 0) return false;
  out->clear();
  // The length is the script's claim; memory grows with the elements actually read.
  out->reserve(static_cast<size_t>(std::min<int64_t>(length, int64_t{1} << 24)));
  // Reading or converting an element can run script, so a failure midway leaves *out with the
  // elements read so far. The reserve above stops at 2^24 bytes; a longer array makes the vector
  // grow as it goes.
  for (int64_t i = 0; i < length; ++i) {
    JSValue element = JS_GetPropertyInt64(ctx, value, i);
    if (JS_IsException(element)) return false;
    int32_t number = 0;
    const int failed = JS_ToInt32(ctx, &number, element);
    JS_FreeValue(ctx, element);
    if (failed) return false;
    // Keeps the low eight bits: 256 gives 0, 257 gives 1 and -1 gives 255.
    out->push_back(static_cast<uint8_t>(number & 0xFF));
  }
  return true;
}

bool append_view_bytes(JSContext* ctx, JSValueConst value, std::vector<uint8_t>* out) {
  if (!ctx || !out) return false;
  if (auto bytes = acquire_data_view_bytes(ctx, value)) {
    out->assign(bytes->data, bytes->data + bytes->size);
    return true;
  }
  return append_js_bytes(ctx, value, out);
}

bool to_offset_integer(JSContext* ctx, JSValueConst value, int64_t* out) {
  // A value already stored as an integer needs no conversion, so no script can run on this path.
  if (JS_VALUE_GET_TAG(value) == JS_TAG_INT) {
    *out = JS_VALUE_GET_INT(value);
    return true;
  }
  // The value is converted once, and the later step works on this number; converting the value
  // itself again would run a valueOf twice.
  double number = 0;
  if (JS_ToFloat64(ctx, &number, value) < 0) return false;
  if (std::isinf(number)) {
    *out = number > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return true;
  }
  // The engine's ToInt64 takes +-Infinity to 0, which would put an end at the start.
  return JS_ToInt64(ctx, out, JS_NewFloat64(ctx, number)) == 0;
}

size_t resolve_relative_index(JSContext* ctx, JSValueConst value, size_t length, size_t fallback) {
  if (JS_IsUndefined(value) || JS_IsNull(value)) return fallback;
  int64_t v = 0;
  if (!to_offset_integer(ctx, value, &v)) {
    drop_exception(ctx);
    return fallback;
  }
  // With length 10, -3 becomes 7, while -12 becomes -2 and is raised to 0. INT64_MIN, which stands
  // for -Infinity, stays negative after the addition and gives 0 too.
  if (v < 0) {
    v += static_cast<int64_t>(length);
    return v < 0 ? 0 : static_cast<size_t>(v);
  }
  return std::min(static_cast<size_t>(v), length);
}

std::optional<uint64_t> to_index_or_none(JSContext* ctx, JSValueConst value) {
  uint64_t index = 0;
  if (JS_ToIndex(ctx, &index, value) < 0) {
    drop_exception(ctx);
    return std::nullopt;
  }
  return index;
}

std::string value_text(JSContext* ctx, JSValueConst value) {
  std::string text = value_to_string(qjs::Value::dup(ctx, value));
  // Empty text may be a real empty string or a failed conversion; only the second leaves an
  // exception to clear.
  if (text.empty() && JS_HasException(ctx)) drop_exception(ctx);
  return text;
}

}  // namespace NodeCompat::Qjs
