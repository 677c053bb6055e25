// StringDecoder over a stream of chunks: the first byte chooses the encoding, each next
// byte the length of one chunk, so that multi-byte characters and base64 groups fall
// across chunk boundaries.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "nodecompat/data/string_decoder.h"

using NodeCompat::BufferEncoding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kNames[] = {"utf8", "utf16le", "latin1", "ascii", "hex", "base64"};
  plim_fuzz::FuzzInput input(data, size);
  const std::string_view name = kNames[input.take_byte() % std::size(kNames)];
  NodeCompat::Qjs::StringDecoderState state;
  state.encoding = *NodeCompat::parse_encoding(name);
  state.encodingName = std::string(name);
  while (!input.empty()) {
    const size_t length = input.take_byte() % 8;
    NodeCompat::Qjs::decode_decoder_chunk(state, input.take(length), false);
  }
  NodeCompat::Qjs::decode_decoder_chunk(state, {}, true);
  return 0;
}
