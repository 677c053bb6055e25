// Buffer's decoders: bytes to text in every encoding, and the text forms (base64, hex)
// back to bytes. The first byte chooses the encoding and options.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "nodecompat/data/buffer_encoding.h"

using NodeCompat::BufferEncoding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kNames[] = {"utf8", "utf16le", "latin1", "ascii", "hex", "base64", "ucs2"};
  plim_fuzz::FuzzInput input(data, size);
  const uint8_t selector = input.take_byte();
  const std::string_view name = kNames[(selector & 0x0f) % std::size(kNames)];
  const NodeCompat::DecodeOptions options{(selector & 0x10) != 0, (selector & 0x20) != 0};

  const auto bytes = input.rest();
  NodeCompat::decode_span_named(bytes, name, options);
  const std::string_view text = input.rest_text();
  NodeCompat::encode_string_named(text, name);
  NodeCompat::encoded_length_named(text, name);
  NodeCompat::base64_decode(text);
  NodeCompat::hex_decode(text);
  NodeCompat::utf8_to_latin1_strict(bytes);
  return 0;
}
