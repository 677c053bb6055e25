#pragma once

// The string_decoder module: StringDecoder turns a stream of byte chunks into text
// without splitting a multi-byte character or a base64 group across two chunks.

#include <quickjs.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nodecompat/data/buffer_encoding.h"
#include "engine/qjs_fwd.h"
#include "engine/value.h"

namespace NodeCompat::Qjs {

// The native record of one StringDecoder instance.
struct StringDecoderState {
  BufferEncoding encoding = BufferEncoding::Utf8;
  std::string encodingName = "utf8";  // "utf8", "utf16le", "latin1", "ascii", "hex", "base64"
  std::vector<uint8_t> pending;       // the held-back tail of the last call
};

// One decoding step: UTF-8 text, or UTF-16 code units for utf16le.
struct DecodedChunk {
  std::string text;
  std::vector<uint16_t> units;
  bool utf16 = false;
  bool ok = false;
};

// Decodes the pending bytes followed by `bytes`, holding back an incomplete tail unless
// `final` is set (then everything pending is decoded and dropped). `options.fatal` fails
// ill-formed UTF-8 instead of replacing it; utf16le gives the code units as they are.
DecodedChunk decode_decoder_chunk(StringDecoderState& state, ByteSpan bytes, bool final,
                                  DecodeOptions options = {});
// Rewrites the instance's lastNeed and lastTotal from the pending bytes.
void publish_decoder_progress(JSContext* ctx, JSValueConst object, const StringDecoderState& state);

// A new module object whose only property is the StringDecoder constructor. Throws
// qjs::exception on engine failure; undefined for an empty pointer.
qjs::Value build_string_decoder_module(std::shared_ptr<qjs::Context> context);

}  // namespace NodeCompat::Qjs
