// Buffer.prototype: toString, toJSON, write, fill, slice/subarray, copy and the numeric
// accessors.

#include <bit>
#include <cstring>
#include <memory>

#include "engine/value.h"
#include "nodecompat/core/received_value.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/data/buffer_receiver.h"
#include "nodecompat/data/buffer_text.h"

namespace NodeCompat::Qjs::detail {

namespace {

constexpr char kAccessorReceiver[] = "Buffer method called on incompatible receiver";
constexpr char kOutOfBounds[] = "Offset is outside the bounds of the Buffer";

// JS_GetException moves the pending exception out of the context and hands over its reference, so
// freeing it here both clears the error and releases the value.
void drop_exception(JSContext* ctx) { JS_FreeValue(ctx, JS_GetException(ctx)); }

// A position argument of slice/subarray: an integer (null is 0), relative to the end when
// negative.
size_t slice_position(JSContext* ctx, JSValueConst value, size_t size, size_t fallback) {
  int64_t v = 0;
  // A value that cannot be converted does not fail the slice: the error is cleared and the
  // caller's fallback stands in, 0 for a start and the size for an end.
  if (!to_offset_integer(ctx, value, &v)) {
    drop_exception(ctx);
    return fallback;
  }
  // With size 10, -3 becomes 7, while -12 becomes -2 and is raised to 0.
  if (v < 0) {
    v += static_cast<int64_t>(size);
    return v < 0 ? 0 : static_cast<size_t>(v);
  }
  return std::min(static_cast<size_t>(v), size);
}

// How many of the encoded bytes fit into `room` without cutting a character: a UTF-8
// sequence is written whole or not at all, UTF-16LE in whole two-byte units. Half a
// character would be stored as bytes no reader decodes back.
size_t whole_characters(const std::vector<uint8_t>& encoded, std::optional<BufferEncoding> encoding, size_t room) {
  // Past this line the size exceeds room, so encoded[room] is a valid index for the look-ahead
  // below.
  if (encoded.size() <= room) return encoded.size();
  size_t n = room;
  // encoded[n] is the first byte left out. If it is a continuation byte (10xxxxxx) the cut falls
  // inside a sequence, so n moves back to the lead byte. For 61 E2 82 AC with room 3, n goes from
  // 3 over AC and 82 to 1, and only the 61 is written.
  if (encoding == BufferEncoding::Utf8) {
    while (n > 0 && (encoded[n] & 0xC0) == 0x80) --n;
  } else if (encoding == BufferEncoding::Utf16le) {
    // Clearing the lowest bit rounds down to an even count: room 5 gives 4 bytes.
    n &= ~size_t{1};
  }
  return n;
}

// How the raw bits of an accessor turn into a script number and back; the width alone does not
// tell a 4-byte integer from a Float.
enum class Kind { Unsigned, Signed, Float, Double };
struct Accessor {
  size_t width;
  Kind kind;
  bool big_endian;
};

// Selectors 1 to 14 are the reads and 15 to 28 the writes in the same order, so one row serves
// both directions. The order of the rows is tied to the numbers in kPrototypeFunctions, and the
// index is not range-checked: a change on one side needs the same change on the other.
Accessor accessor_of(int selector) {
  static const Accessor table[] = {
      {1, Kind::Unsigned, false}, {2, Kind::Unsigned, false}, {2, Kind::Unsigned, true},
      {4, Kind::Unsigned, false}, {4, Kind::Unsigned, true},  {1, Kind::Signed, false},
      {2, Kind::Signed, false},   {2, Kind::Signed, true},    {4, Kind::Signed, false},
      {4, Kind::Signed, true},    {4, Kind::Float, false},    {4, Kind::Float, true},
      {8, Kind::Double, false},   {8, Kind::Double, true},
  };
  // Selector 19 (writeUInt32BE) becomes 5 and then row 4, the same row that selector 5
  // (readUInt32BE) takes.
  const int row = (selector > 14 ? selector - 14 : selector) - 1;
  return table[row];
}

// Gathers the bytes from the most significant one down, which for little-endian is from the last
// to the first: 34 12 gives 0x12 and then 0x1234. The result is zero-extended; sign extension is
// left to the caller.
uint64_t load(const uint8_t* p, size_t width, bool big_endian) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    const size_t at = big_endian ? i : width - 1 - i;
    v = (v << 8) | p[at];
  }
  return v;
}

// Writes from the least significant byte up and drops the bits above the width, so negative
// numbers need no special case: -2 in two bytes is stored as FFFE. The caller has checked that
// width bytes fit at p.
void store(uint8_t* p, uint64_t v, size_t width, bool big_endian) {
  for (size_t i = 0; i < width; ++i) {
    const size_t at = big_endian ? width - 1 - i : i;
    p[at] = static_cast<uint8_t>(v >> (8 * i));
  }
}

}  // namespace

// The size is read first to resolve the arguments, and the bytes are looked up again afterwards,
// because converting an argument may run script that shrinks or detaches the memory. A pointer
// taken before that could be stale.
JSValue buffer_to_string(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  constexpr char kReceiver[] = "Buffer.toString called on incompatible receiver";
  const size_t size = bytes_or_throw(ctx, this_val, kReceiver).size;
  const JSValueConst name_arg = arg(argc, argv, 0);
  const std::string name =
      (JS_IsUndefined(name_arg) || JS_IsNull(name_arg)) ? std::string("utf8") : value_text(ctx, name_arg);
  const size_t start = argc < 2 ? 0 : resolve_relative_index(ctx, argv[1], size, 0);
  // Only an end left out reads to the end: null is the position 0, as Node reads it, so
  // toString(enc, 0, null) is empty rather than the whole text.
  const size_t end = argc < 3 ? size : JS_IsNull(argv[2]) ? 0 : resolve_relative_index(ctx, argv[2], size, size);
  const BufferBytes bytes = bytes_or_throw(ctx, this_val, kReceiver);
  // Swapped bounds are put in order, so a start of 5 with an end of 2 reads the bytes 2 to 4.
  const ByteSpan range = clamped(bytes, std::min(start, end), std::max(start, end));
  const auto encoding = parse_encoding(name);
  if (!encoding) throw_unknown_encoding(ctx, name);
  return new_string_from_bytes(ctx, range, *encoding);
}

JSValue buffer_to_json(JSContext* ctx, JSValueConst this_val, int, JSValueConst*) {
  const BufferBytes bytes = bytes_or_throw(ctx, this_val, "Buffer.toJSON called on incompatible receiver");
  // Integer values carry no reference count, so this vector needs no release, even if making the
  // array throws.
  std::vector<JSValue> numbers(bytes.size);
  for (size_t i = 0; i < bytes.size; ++i) numbers[i] = JS_NewInt32(ctx, bytes.data[i]);
  qjs::Value data = qjs::Value::checked(ctx, JS_NewArrayFrom(ctx, static_cast<int>(numbers.size()), numbers.data()));
  qjs::Value object = qjs::Value::checked(ctx, JS_NewObject(ctx));
  // JS_SetPropertyStr consumes the value it is given even when it fails, hence release() for the
  // data array.
  if (JS_SetPropertyStr(ctx, object.get(), "type", JS_NewString(ctx, "Buffer")) < 0 ||
      JS_SetPropertyStr(ctx, object.get(), "data", data.release()) < 0)
    throw qjs::exception(ctx);
  return object.release();
}

// The encoding may stand in the second, third or fourth place: a string where the offset or the
// length would be is taken as its name, and a later one replaces an earlier one. The result counts
// bytes written, not characters.
JSValue buffer_write(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  constexpr char kReceiver[] = "Buffer.write called on incompatible receiver";
  constexpr char kOffset[] = "Buffer.write offset is out of range";
  if (argc < 1 || !JS_IsString(argv[0])) throw_invalid_arg_type(ctx, "Buffer.write requires a string");
  const size_t size = bytes_or_throw(ctx, this_val, kReceiver).size;
  std::string name = "utf8";
  size_t offset = 0, room = size;
  if (given(argc, argv, 1)) {
    if (JS_IsString(argv[1])) {
      name = value_text(ctx, argv[1]);
    } else {
      const auto index = to_index_or_none(ctx, argv[1]);
      // An offset equal to the size is accepted and leaves room for 0 bytes.
      if (!index || *index > size) throw_range_error(ctx, kOffset);
      offset = static_cast<size_t>(*index);
      room = size - offset;
    }
  }
  if (given(argc, argv, 2)) {
    if (JS_IsString(argv[2])) {
      name = value_text(ctx, argv[2]);
    } else {
      uint64_t length = 0;
      if (JS_ToIndex(ctx, &length, argv[2]) < 0) throw qjs::exception(ctx);
      // A length beyond the end is not an error; it is cut to the room left after the offset.
      room = static_cast<size_t>(std::min<uint64_t>(room, length));
    }
  }
  if (given(argc, argv, 3)) name = value_text(ctx, argv[3]);
  const std::vector<uint8_t> encoded = encode_or_throw(ctx, argv[0], name);
  // Looked up only now, after the last conversion that may run script. The offset was checked
  // against the earlier size, so it is checked again before the subtraction below, which would
  // wrap around if the memory had shrunk.
  const BufferBytes bytes = bytes_or_throw(ctx, this_val, kReceiver);
  if (offset > bytes.size) throw_range_error(ctx, kOffset);
  const size_t n = whole_characters(encoded, parse_encoding(name), std::min(room, bytes.size - offset));
  // With nothing to copy either pointer may be null, which memcpy does not allow even for a length
  // of 0.
  if (n) std::memcpy(bytes.data + offset, encoded.data(), n);
  return JS_NewInt64(ctx, static_cast<int64_t>(n));
}

JSValue buffer_fill(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  constexpr char kReceiver[] = "Buffer.fill called on incompatible receiver";
  if (argc < 1) throw_type_error(ctx, "Buffer.fill requires a value");
  const size_t size = bytes_or_throw(ctx, this_val, kReceiver).size;
  std::string name = "utf8";
  uint64_t start = 0, end = size;
  // Reads a start or an end; a string in that place names the encoding and leaves the position at
  // its default.
  auto position = [&](int i, uint64_t& out) {
    if (!given(argc, argv, i)) return;
    if (JS_IsString(argv[i])) {
      name = value_text(ctx, argv[i]);
    } else {
      // A position that is no index becomes size + 1, which the range check below then refuses.
      out = to_index_or_none(ctx, argv[i]).value_or(uint64_t(size) + 1);
    }
  };
  position(1, start);
  position(2, end);
  if (given(argc, argv, 3)) name = value_text(ctx, argv[3]);
  if (start > size || end > size) throw_out_of_range(ctx, "Buffer.fill range is out of bounds");

  std::vector<uint8_t> pattern;
  const JSValueConst value = argv[0];
  if (is_number(value)) {
    int32_t v = 0;
    if (JS_ToInt32(ctx, &v, value) < 0) throw qjs::exception(ctx);
    // Only the low eight bits count: 257 fills with 1 and -1 with 255.
    pattern.push_back(static_cast<uint8_t>(v & 0xFF));
  } else if (JS_IsString(value)) {
    pattern = encode_or_throw(ctx, value, name);
  } else if (!append_js_bytes(ctx, value, &pattern)) {
    throw_type_error(ctx, "Buffer.fill value is invalid");
  }
  // An empty pattern fills with zeros, and the modulo below never divides by zero.
  if (pattern.empty()) pattern.push_back(0);

  const BufferBytes bytes = bytes_or_throw(ctx, this_val, kReceiver);
  // The end is capped to the size as it is now. A start after the end gives stop == start, so
  // nothing is written.
  const size_t stop = std::min<size_t>(std::max(start, end), bytes.size);
  // The pattern begins at start, not at index 0: "abc" from 2 on puts "a" at 2 and again at 5.
  for (size_t i = start; i < stop; ++i) bytes.data[i] = pattern[(i - start) % pattern.size()];
  return JS_DupValue(ctx, this_val);
}

// Serves both slice and subarray. The result shares memory with this Buffer, so writes through one
// are seen through the other.
JSValue buffer_subarray(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  constexpr char kReceiver[] = "Buffer.subarray called on incompatible receiver";
  const size_t size = bytes_or_throw(ctx, this_val, kReceiver).size;
  const size_t start = given(argc, argv, 0) ? slice_position(ctx, argv[0], size, 0) : 0;
  const size_t end = given(argc, argv, 1) ? slice_position(ctx, argv[1], size, size) : size;
  const BufferBytes bytes = bytes_or_throw(ctx, this_val, kReceiver);
  // If script run by the conversions shrank the memory to 3 bytes, positions 4 and 8 both become 3
  // and the view is empty instead of out of range.
  const size_t hi = std::min(std::max(start, end), bytes.size);
  const size_t lo = std::min(std::min(start, end), hi);
  // The positions are relative to this Buffer but the view is relative to the ArrayBuffer: at
  // offset 16, subarray(2, 5) starts at 18 with length 3.
  return new_buffer_view(ctx, bytes.holder.get(), bytes.offset + lo, hi - lo);
}

JSValue buffer_copy(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  constexpr char kReceiver[] = "Buffer.copy called on incompatible receiver";
  constexpr char kTarget[] = "Buffer.copy target must be ArrayBufferView-compatible";
  const size_t source_size = bytes_or_throw(ctx, this_val, kReceiver).size;
  if (argc < 1) throw_type_error(ctx, kTarget);
  const size_t target_size = bytes_or_throw(ctx, argv[0], kTarget).size;
  const size_t target_start = argc < 2 ? 0 : resolve_relative_index(ctx, argv[1], target_size, 0);
  const size_t source_start = argc < 3 ? 0 : resolve_relative_index(ctx, argv[2], source_size, 0);
  const size_t source_end = argc < 4 ? source_size : resolve_relative_index(ctx, argv[3], source_size, source_size);
  // Both sides are looked up again once all positions are resolved, since a conversion may have
  // resized either of them.
  const BufferBytes source = bytes_or_throw(ctx, this_val, kReceiver);
  const BufferBytes target = bytes_or_throw(ctx, argv[0], kTarget);
  const ByteSpan from = clamped(source, std::min(source_start, source_end), std::max(source_start, source_end));
  if (target_start >= target.size) return JS_NewInt32(ctx, 0);
  const size_t n = std::min(target.size - target_start, from.size());
  // Source and target may lie in the same ArrayBuffer and overlap, which memmove handles and
  // memcpy does not.
  if (n) std::memmove(target.data + target_start, from.data(), n);
  return JS_NewInt64(ctx, static_cast<int64_t>(n));
}

// The one native behind all numeric accessors; the selector gives width, kind, byte order and
// direction.
JSValue buffer_number_accessor(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int selector) {
  const size_t size = bytes_or_throw(ctx, this_val, kAccessorReceiver).size;
  const Accessor a = accessor_of(selector);
  const bool writing = selector >= 15;
  // Writes take (value, offset) and reads take (offset).
  const int offset_index = writing ? 1 : 0;
  const JSValueConst offset_arg = arg(argc, argv, offset_index);
  // An offset of another type is a mistake, not a position: readInt8('1') must not read
  // at 1 because the text happens to convert.
  if (!JS_IsUndefined(offset_arg) && !JS_IsNumber(offset_arg)) {
    throw_invalid_arg_type(ctx, "The \"offset\" argument must be of type number. Received " +
                                    received_value(qjs::Value(ctx, JS_DupValue(ctx, offset_arg))));
  }
  const size_t offset = argc <= offset_index ? 0 : resolve_relative_index(ctx, offset_arg, size, 0);
  // Four bytes in a Buffer of 6 fit at offset 2 but not at 3. For a write this comes before the
  // value is converted, so a bad offset throws without running the value's valueOf.
  if (offset + a.width > size) throw_range_error(ctx, kOutOfBounds);

  if (!writing) {
    const BufferBytes bytes = bytes_or_throw(ctx, this_val, kAccessorReceiver);
    if (offset + a.width > bytes.size) throw_range_error(ctx, kOutOfBounds);
    const uint64_t raw = load(bytes.data + offset, a.width, a.big_endian);
    switch (a.kind) {
      case Kind::Unsigned:
        return JS_NewInt64(ctx, static_cast<int64_t>(raw));
      case Kind::Signed: {
        // Moves the sign bit to bit 63 so that the arithmetic shift back copies it down. For width
        // 2 the shift is 48, and FFFE comes out as -2.
        const unsigned shift = 64 - 8 * static_cast<unsigned>(a.width);
        return JS_NewInt64(ctx, static_cast<int64_t>(raw << shift) >> shift);
      }
      case Kind::Float:
        return JS_NewFloat64(ctx, static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(raw))));
      case Kind::Double:
        return JS_NewFloat64(ctx, std::bit_cast<double>(raw));
    }
  }

  const JSValueConst value = arg(argc, argv, 0);
  uint64_t raw = 0;
  switch (a.kind) {
    case Kind::Unsigned: {
      int32_t v = 0;
      if (JS_ToInt32(ctx, &v, value) < 0) throw qjs::exception(ctx);
      // JS_ToInt32 wraps modulo 2^32, so 4294967295 arrives as -1, and this cast restores
      // FFFFFFFF.
      raw = static_cast<uint32_t>(v);
      break;
    }
    case Kind::Signed: {
      int64_t v = 0;
      if (JS_ToInt64Ext(ctx, &v, value) < 0) throw qjs::exception(ctx);
      raw = static_cast<uint64_t>(v);
      break;
    }
    case Kind::Float:
    case Kind::Double: {
      double v = 0;
      if (JS_ToFloat64(ctx, &v, value) < 0) throw qjs::exception(ctx);
      // A Float is rounded to single precision first and then taken bit by bit: 1.0 gives
      // 3F800000.
      raw = a.kind == Kind::Float ? std::bit_cast<uint32_t>(static_cast<float>(v)) : std::bit_cast<uint64_t>(v);
      break;
    }
  }
  // The conversion above may have run script, so the memory is fetched and checked again right
  // before the store.
  const BufferBytes bytes = bytes_or_throw(ctx, this_val, kAccessorReceiver);
  if (offset + a.width > bytes.size) throw_range_error(ctx, kOutOfBounds);
  store(bytes.data + offset, raw, a.width, a.big_endian);
  // The position just past the written bytes, so that writes can be chained: two bytes at 4 return
  // 6.
  return JS_NewInt64(ctx, static_cast<int64_t>(offset + a.width));
}

}  // namespace NodeCompat::Qjs::detail
