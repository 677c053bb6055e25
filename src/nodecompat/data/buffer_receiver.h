#pragma once

// How the Buffer natives take the bytes they work on (not for use outside this folder).

#include <algorithm>
#include <string>
#include <string_view>

#include "nodecompat/data/buffer_encoding.h"
#include "nodecompat/data/buffer_natives.h"
#include "nodecompat/data/buffer_text.h"
#include "nodecompat/data/byte_view.h"

namespace NodeCompat::Qjs::detail {

// The value's bytes by the receiver rule, or a TypeError with `refusal`. Called again
// after every argument conversion that can run script code, since such code may have
// detached or resized the ArrayBuffer behind an earlier pointer.
inline BufferBytes bytes_or_throw(JSContext* ctx, JSValueConst value, std::string_view refusal) {
  auto bytes = acquire_buffer_bytes(ctx, value);
  if (!bytes) throw_type_error(ctx, refusal);
  return std::move(*bytes);
}

// [lo, hi) of the range, cut to its current size.
inline ByteSpan clamped(const BufferBytes& bytes, size_t lo, size_t hi) {
  hi = std::min(hi, bytes.size);
  lo = std::min(lo, hi);
  return ByteSpan(bytes.data + lo, hi - lo);
}

[[noreturn]] inline void throw_unknown_encoding(JSContext* ctx, const std::string& name) {
  throw_type_error(ctx, "Unknown encoding: " + name);
}

// Encodes a string argument in the named encoding, or "Unknown encoding: " + name.
inline std::vector<uint8_t> encode_or_throw(JSContext* ctx, JSValueConst string, const std::string& name) {
  const auto encoding = parse_encoding(name);
  if (encoding && is_character_encoding(*encoding)) {
    const ScriptText text(ctx, string);
    std::vector<uint8_t> bytes(text.encoded_length(*encoding));
    text.encode_into(*encoding, bytes.data());
    return bytes;
  }
  auto bytes = encode_string_named(value_text(ctx, string), name);
  if (!bytes) throw_unknown_encoding(ctx, name);
  return std::move(*bytes);
}

}  // namespace NodeCompat::Qjs::detail
