// Buffer search and comparison: indexOf, lastIndexOf, includes, equals, compare.

#include "nodecompat/data/buffer_search.h"

#include "nodecompat/data/buffer_receiver.h"
#include "nodecompat/data/byte_search.h"

namespace NodeCompat::Qjs {

bool search_needle_bytes(JSContext* ctx, JSValueConst value, const std::string& encoding, std::vector<uint8_t>* out) {
  if (detail::is_number(value)) {
    int32_t v = 0;
    if (JS_ToInt32(ctx, &v, value) < 0) return false;
    out->assign(1, static_cast<uint8_t>(v & 0xFF));
    return true;
  }
  if (JS_IsString(value)) {
    auto bytes = encode_string_named(value_text(ctx, value), encoding);
    if (!bytes) return false;
    *out = std::move(*bytes);
    return true;
  }
  return append_js_bytes(ctx, value, out);
}

JSValue buffer_search(JSContext* ctx, JSValueConst receiver, int argc, JSValueConst* argv, bool last) {
  using namespace detail;
  constexpr char kReceiver[] = "Buffer search called on incompatible receiver";
  if (argc < 1) throw_type_error(ctx, "Buffer search requires a value");
  const size_t size = bytes_or_throw(ctx, receiver, kReceiver).size;
  int64_t byte_offset = last ? static_cast<int64_t>(size) : 0;
  std::string name = "utf8";
  if (given(argc, argv, 1)) {
    if (JS_IsString(argv[1])) {
      name = value_text(ctx, argv[1]);
    } else if (!to_offset_integer(ctx, argv[1], &byte_offset)) {
      throw qjs::exception(ctx);
    }
  }
  if (given(argc, argv, 2)) name = value_text(ctx, argv[2]);
  std::vector<uint8_t> needle;
  if (!search_needle_bytes(ctx, argv[0], name, &needle))
    throw_type_error(ctx, "Buffer search value or encoding is invalid");

  const BufferBytes bytes = bytes_or_throw(ctx, receiver, kReceiver);
  const auto current = static_cast<int64_t>(bytes.size);
  if (byte_offset < 0) byte_offset += current;
  if (last && byte_offset < 0) return JS_NewInt32(ctx, -1);
  const size_t start = static_cast<size_t>(std::clamp<int64_t>(byte_offset, 0, current));
  const ByteSpan haystack(bytes.data, bytes.size);
  const auto found = last ? find_bytes_backward(haystack, needle, start) : find_bytes_forward(haystack, needle, start);
  return JS_NewInt64(ctx, found ? static_cast<int64_t>(*found) : -1);
}

namespace detail {

JSValue buffer_search_method(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int kind) {
  JSValue position = buffer_search(ctx, this_val, argc, argv, kind == 1);
  if (kind != 2) return position;
  int64_t at = -1;
  JS_ToInt64(ctx, &at, position);
  return JS_NewBool(ctx, at >= 0);
}

JSValue buffer_equals(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  constexpr char kReceiver[] = "Buffer.equals called on incompatible receiver";
  bytes_or_throw(ctx, this_val, kReceiver);
  if (argc < 1) return JS_FALSE;
  if (auto other = acquire_buffer_bytes(ctx, argv[0])) {
    const BufferBytes self = bytes_or_throw(ctx, this_val, kReceiver);
    return JS_NewBool(ctx, bytes_equal({self.data, self.size}, {other->data, other->size}));
  }
  std::vector<uint8_t> other;
  if (!append_js_bytes(ctx, argv[0], &other)) {
    if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
    return JS_FALSE;
  }
  const BufferBytes self = bytes_or_throw(ctx, this_val, kReceiver);
  return JS_NewBool(ctx, bytes_equal({self.data, self.size}, other));
}

namespace {
JSValue compare_values(JSContext* ctx, JSValueConst a, JSValueConst b) {
  constexpr char kRefused[] = "Buffer.compare requires Uint8Array values";
  const BufferBytes first = bytes_or_throw(ctx, a, kRefused);
  const BufferBytes second = bytes_or_throw(ctx, b, kRefused);
  return JS_NewInt32(ctx, compare_bytes({first.data, first.size}, {second.data, second.size}));
}
}  // namespace

JSValue buffer_compare_method(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  if (argc < 1) throw_type_error(ctx, "Buffer.compare requires a target");
  return compare_values(ctx, this_val, argv[0]);
}

JSValue buffer_static_compare(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 2) throw_type_error(ctx, "Buffer.compare requires two Uint8Array values");
  return compare_values(ctx, argv[0], argv[1]);
}

}  // namespace detail
}  // namespace NodeCompat::Qjs
