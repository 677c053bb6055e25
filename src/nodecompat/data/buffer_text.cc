#include "nodecompat/data/buffer_text.h"

#include <cstring>
#include <memory>

#include "engine/string_storage.h"

namespace NodeCompat::Qjs::detail {

namespace {

// A new string of `length` one-byte characters (Char uint8_t) or UTF-16 units (uint16_t)
// that `fill` writes.
template <typename Char, typename Fill>
JSValue new_flat_string(JSContext* ctx, size_t length, Fill&& fill) {
  void* storage = nullptr;
  JSValue text = qjs_new_flat_string(ctx, length, sizeof(Char) == 2, &storage);
  if (!JS_IsException(text)) fill(static_cast<Char*>(storage));
  return text;
}

}  // namespace

JSValue new_string_from_bytes(JSContext* ctx, ByteSpan bytes, BufferEncoding encoding) {
  if (bytes.empty()) return JS_NewStringLen(ctx, "", 0);
  const size_t n = bytes.size();
  switch (encoding) {
    case BufferEncoding::Latin1:
      return new_flat_string<uint8_t>(ctx, n, [&](uint8_t* out) { std::memcpy(out, bytes.data(), n); });
    case BufferEncoding::Ascii:
      return new_flat_string<uint8_t>(ctx, n, [&](uint8_t* out) { ascii_decode_into(bytes, out); });
    case BufferEncoding::Utf16le:
      // The units as they stand, a lone surrogate included, for the engine's strings are
      // UTF-16 too; a last odd byte is no unit and is left out.
      if (n < 2) return JS_NewStringLen(ctx, "", 0);
      return new_flat_string<uint16_t>(ctx, n / 2, [&](uint16_t* out) { std::memcpy(out, bytes.data(), n / 2 * 2); });
    case BufferEncoding::Hex:
      return new_flat_string<uint8_t>(ctx, 2 * n, [&](uint8_t* out) { hex_encode_into(bytes, reinterpret_cast<char*>(out)); });
    case BufferEncoding::Base64:
      return new_flat_string<uint8_t>(ctx, base64_encoded_length(n),
                                 [&](uint8_t* out) { base64_encode_into(bytes, reinterpret_cast<char*>(out)); });
    case BufferEncoding::Utf8:
      break;
  }
  if (is_ascii(bytes)) return new_flat_string<uint8_t>(ctx, n, [&](uint8_t* out) { std::memcpy(out, bytes.data(), n); });
  // Decoded once into scratch room for the longest text, then copied at its length: a
  // second decoding pass to measure first would cost more than the copy.
  const auto scratch = std::make_unique_for_overwrite<uint16_t[]>(n);
  const Utf8Measure measure = utf8_to_utf16_into(bytes, scratch.get());
  const Utf16Span units(scratch.get(), measure.units);
  if (measure.one_byte)
    return new_flat_string<uint8_t>(ctx, units.size(), [&](uint8_t* out) { utf16_low_bytes_into(units, out); });
  return new_flat_string<uint16_t>(ctx, units.size(),
                                   [&](uint16_t* out) { std::memcpy(out, units.data(), 2 * units.size()); });
}

ScriptText::ScriptText(JSContext* ctx, JSValueConst string) : flat_(qjs::Value::checked(ctx, JS_ToString(ctx, string))) {
  size_t length = 0;
  if (const uint8_t* chars = qjs_latin1_storage(flat_.get(), &length)) {
    chars_ = ByteSpan(chars, length);
  } else if (const uint16_t* units = qjs_utf16_storage(flat_.get(), &length)) {
    units_ = Utf16Span(units, length);
    wide_ = true;
  }
}

size_t ScriptText::encoded_length(BufferEncoding encoding) const {
  switch (encoding) {
    case BufferEncoding::Utf8:
      return wide_ ? utf16_utf8_length(units_) : latin1_utf8_length(chars_);
    case BufferEncoding::Utf16le:
      return 2 * (wide_ ? units_.size() : chars_.size());
    default:
      return wide_ ? units_.size() : chars_.size();
  }
}

void ScriptText::encode_into(BufferEncoding encoding, uint8_t* out) const {
  switch (encoding) {
    case BufferEncoding::Utf8:
      if (wide_) {
        utf16_to_utf8_into(units_, out);
      } else {
        latin1_to_utf8_into(chars_, out);
      }
      return;
    case BufferEncoding::Utf16le:
      if (wide_) {
        std::memcpy(out, units_.data(), 2 * units_.size());
      } else {
        latin1_widen_into(chars_, reinterpret_cast<uint16_t*>(out));
      }
      return;
    default:
      // Latin-1 and ASCII alike keep the low byte of each character.
      if (wide_) {
        utf16_low_bytes_into(units_, out);
      } else if (!chars_.empty()) {
        std::memcpy(out, chars_.data(), chars_.size());
      }
      return;
  }
}

}  // namespace NodeCompat::Qjs::detail
