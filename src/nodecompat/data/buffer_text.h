#pragma once

// Buffer text between the engine's strings and bytes (not for use outside this folder).
// The engine keeps a string either one byte per character (Latin-1) or in UTF-16 units;
// these conversions read and write that storage directly, so Latin-1, ASCII and UTF-16LE
// text, and ASCII text in UTF-8, move as one copy instead of through UTF-8 in between.

#include <quickjs.h>

#include <cstddef>
#include <cstdint>

#include "nodecompat/data/buffer_encoding.h"
#include "engine/value.h"

namespace NodeCompat::Qjs::detail {

// The four encodings of characters, as against hex and base64, which spell bytes.
inline bool is_character_encoding(BufferEncoding encoding) {
  return encoding != BufferEncoding::Hex && encoding != BufferEncoding::Base64;
}

// A new script string of the bytes decoded in `encoding`, or the engine's exception value.
JSValue new_string_from_bytes(JSContext* ctx, ByteSpan bytes, BufferEncoding encoding);

// A script string's characters as the engine stores them (a string still being joined
// is joined first), encoded in one of the character encodings. Valid while no script
// code runs.
class ScriptText {
 public:
  // Throws qjs::exception when the value cannot be read as a string.
  ScriptText(JSContext* ctx, JSValueConst string);

  size_t encoded_length(BufferEncoding encoding) const;
  // Writes exactly encoded_length(encoding) bytes to the start of an allocation (UTF-16
  // units are stored aligned).
  void encode_into(BufferEncoding encoding, uint8_t* out) const;

 private:
  qjs::Value flat_;
  ByteSpan chars_;  // one-byte storage
  Utf16Span units_;  // UTF-16 storage
  bool wide_ = false;
};

}  // namespace NodeCompat::Qjs::detail
