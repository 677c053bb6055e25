// Buffer search and comparison: indexOf, lastIndexOf, includes, equals, compare.

#include "nodecompat/data/buffer_search.h"

#include <cmath>

#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/received_value.h"
#include "engine/qjs.h"

#include "nodecompat/data/buffer_receiver.h"
#include "nodecompat/data/byte_search.h"

namespace NodeCompat::Qjs {

// A false return may or may not leave an engine exception pending: a failed number conversion or a
// throwing element does, an unknown encoding need not. The caller replaces both with its own
// TypeError.
bool search_needle_bytes(JSContext* ctx, JSValueConst value, const std::string& encoding, std::vector<uint8_t>* out) {
  if (detail::is_number(value)) {
    int32_t v = 0;
    if (JS_ToInt32(ctx, &v, value) < 0) return false;
    // Keeps the low byte of the 32-bit integer, so 257 searches for byte 1 and -1 for byte 255.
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
  // Only the size is kept from this first look, because the argument conversions below can run
  // script code. It also refuses a wrong receiver before any argument is converted.
  const size_t size = bytes_or_throw(ctx, receiver, kReceiver).size;
  // A backward search starts from the end by default, a forward one from byte 0.
  int64_t byte_offset = last ? static_cast<int64_t>(size) : 0;
  std::string name = "utf8";
  if (given(argc, argv, 1)) {
    // A string in second place is the encoding, as in indexOf(value, encoding), and the offset
    // keeps its default.
    if (JS_IsString(argv[1])) {
      name = value_text(ctx, argv[1]);
    } else if (!to_offset_integer(ctx, argv[1], &byte_offset)) {
      throw qjs::exception(ctx);
    }
  }
  // A third argument replaces an encoding taken from the second.
  if (given(argc, argv, 2)) name = value_text(ctx, argv[2]);
  std::vector<uint8_t> needle;
  if (!search_needle_bytes(ctx, argv[0], name, &needle))
    throw_type_error(ctx, "Buffer search value or encoding is invalid");

  // The bytes are fetched again now that all conversions are done; from here on only this pointer
  // and size count.
  const BufferBytes bytes = bytes_or_throw(ctx, receiver, kReceiver);
  const auto current = static_cast<int64_t>(bytes.size);
  // Negative offsets count back from the current end: with 10 bytes, -3 becomes 7. An offset of
  // -12 becomes -2, which means no match for a backward search, while a forward one is clamped to
  // start at 0.
  if (byte_offset < 0) byte_offset += current;
  if (last && byte_offset < 0) return JS_NewInt32(ctx, -1);
  const size_t start = static_cast<size_t>(std::clamp<int64_t>(byte_offset, 0, current));
  const ByteSpan haystack(bytes.data, bytes.size);
  const auto found = last ? find_bytes_backward(haystack, needle, start) : find_bytes_forward(haystack, needle, start);
  return JS_NewInt64(ctx, found ? static_cast<int64_t>(*found) : -1);
}

namespace detail {

// The kind picks the method: 1 searches backward, 2 turns the position into a boolean, and other
// values return the forward position.
JSValue buffer_search_method(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int kind) {
  JSValue position = buffer_search(ctx, this_val, argc, argv, kind == 1);
  if (kind != 2) return position;
  int64_t at = -1;
  JS_ToInt64(ctx, &at, position);
  // Position 0 is a match, so the test is against zero inclusive. The position is a plain number
  // and needs no freeing.
  return JS_NewBool(ctx, at >= 0);
}

JSValue buffer_equals(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  constexpr char kReceiver[] = "Buffer.equals called on incompatible receiver";
  // The receiver is checked first, so a wrong one throws even when the argument is missing.
  bytes_or_throw(ctx, this_val, kReceiver);
  if (argc < 1 || JS_IsUndefined(argv[0])) return JS_FALSE;
  // Bytes compare with bytes: a text or number given in their place is a mistake that
  // would always answer false.
  if (!JS_IsObject(argv[0])) {
    throw_invalid_arg_type(ctx, "The \"otherBuffer\" argument must be an instance of Buffer or Uint8Array. Received " +
                                    received_value(qjs::Value(ctx, JS_DupValue(ctx, argv[0]))));
  }
  if (auto other = acquire_buffer_bytes(ctx, argv[0])) {
    const BufferBytes self = bytes_or_throw(ctx, this_val, kReceiver);
    return JS_NewBool(ctx, bytes_equal({self.data, self.size}, {other->data, other->size}));
  }
  std::vector<uint8_t> other;
  if (!append_js_bytes(ctx, argv[0], &other)) {
    // A pending exception has to be cleared before returning false, or the engine would still hold
    // it after a normal result.
    if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
    return JS_FALSE;
  }
  // Reading an Array's elements can run script code, so the receiver's bytes are taken only after
  // the copy is complete.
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

namespace {

// One offset of compare: undefined takes the fallback; anything else must be an integer
// number from 0 to `max`, as Node checks it.
size_t compare_offset(JSContext* ctx, JSValueConst value, const char* name, double max, size_t fallback) {
  if (JS_IsUndefined(value)) return fallback;
  const std::string quoted = std::string("\"") + name + "\"";
  if (!JS_IsNumber(value)) {
    throw_error_info(ctx, make_invalid_arg_type_error("The " + quoted + " argument must be of type number. Received " +
                                                      received_value(qjs::Value(ctx, JS_DupValue(ctx, value)))));
    throw qjs::exception(ctx);
  }
  double v = 0;
  JS_ToFloat64(ctx, &v, value);
  const char* rule = nullptr;
  std::string range;
  // Catches NaN, the infinities and fractions such as 1.5 before the range test, so each gets the
  // integer message.
  if (!std::isfinite(v) || std::trunc(v) != v) {
    rule = "an integer";
  } else if (v < 0 || v > max) {
    range = ">= 0 && <= " + received_number(ctx, max);
    // The pointer refers to the string's own storage, so that string is declared outside the
    // branch and must stay unchanged until the message is built.
    rule = range.c_str();
  }
  if (rule) {
    throw_error_info(ctx, make_out_of_range_error("The value of " + quoted + " is out of range. It must be " + rule +
                                                  ". Received " + received_number(ctx, v)));
    throw qjs::exception(ctx);
  }
  return static_cast<size_t>(v);
}

}  // namespace

// With ranges: target[targetStart, targetEnd) against this[sourceStart, sourceEnd). The
// ends may not pass the lengths; the starts may, and then give an empty range.
JSValue buffer_compare_method(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  if (argc < 1) throw_type_error(ctx, "Buffer.compare requires a target");
  if (argc == 1) return compare_values(ctx, this_val, argv[0]);
  constexpr char kRefused[] = "Buffer.compare requires Uint8Array values";
  const size_t source_size = bytes_or_throw(ctx, this_val, kRefused).size;
  const size_t target_size = bytes_or_throw(ctx, argv[0], kRefused).size;
  constexpr double kMaxLength = 4294967296.0;
  // Starts are bounded by 2^32, not by the length. For a 5-byte target, targetStart 6 passes and
  // yields an empty range, while targetEnd 6 throws.
  const size_t target_start = compare_offset(ctx, arg(argc, argv, 1), "targetStart", kMaxLength, 0);
  const size_t target_end =
      compare_offset(ctx, arg(argc, argv, 2), "targetEnd", static_cast<double>(target_size), target_size);
  const size_t source_start = compare_offset(ctx, arg(argc, argv, 3), "sourceStart", kMaxLength, 0);
  const size_t source_end =
      compare_offset(ctx, arg(argc, argv, 4), "sourceEnd", static_cast<double>(source_size), source_size);
  // An empty range sorts before a non-empty one, and two empty ones are equal. These two returns
  // also guarantee start < end below, where a range such as 4 to 2 would otherwise wrap around in
  // the unsigned subtraction.
  if (source_start >= source_end) return JS_NewInt32(ctx, target_start >= target_end ? 0 : -1);
  if (target_start >= target_end) return JS_NewInt32(ctx, 1);
  // The ends were checked against the sizes read earlier and are not checked again. That relies on
  // compare_offset accepting only numbers, whose reading runs no script code.
  const BufferBytes source = bytes_or_throw(ctx, this_val, kRefused);
  const BufferBytes target = bytes_or_throw(ctx, argv[0], kRefused);
  return JS_NewInt32(ctx, compare_bytes({source.data + source_start, source_end - source_start},
                                        {target.data + target_start, target_end - target_start}));
}

// The first argument takes the place of the receiver; arguments after the second are ignored, so
// ranges work only on the prototype method.
JSValue buffer_static_compare(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 2) throw_type_error(ctx, "Buffer.compare requires two Uint8Array values");
  return compare_values(ctx, argv[0], argv[1]);
}

}  // namespace detail
}  // namespace NodeCompat::Qjs
