// zlib's decompressors as the zlib module calls them (inflate, inflateRaw, gunzip with its
// member framing, unzip), with a small output limit so that bombs stop early. An input
// whose first byte has the top bit set is compressed instead and must come back whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "nodecompat/data/zlib_transform.h"

using NodeCompat::ZlibKind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr ZlibKind kDecoders[] = {ZlibKind::Inflate, ZlibKind::InflateRaw, ZlibKind::Gunzip, ZlibKind::Unzip};
  static constexpr ZlibKind kPairs[][2] = {{ZlibKind::Deflate, ZlibKind::Inflate},
                                           {ZlibKind::DeflateRaw, ZlibKind::InflateRaw},
                                           {ZlibKind::Gzip, ZlibKind::Gunzip},
                                           {ZlibKind::Gzip, ZlibKind::Unzip}};
  plim_fuzz::FuzzInput input(data, size);
  const uint8_t selector = input.take_byte();
  NodeCompat::ZlibOptions options;
  options.maxOutputLength = 1u << 20;
  std::string message;
  if ((selector & 0x80) == 0) {
    NodeCompat::zlib_transform(kDecoders[selector % std::size(kDecoders)], input.rest(), options, &message);
    return 0;
  }
  const auto& pair = kPairs[selector % std::size(kPairs)];
  options.level = (selector >> 2) % 11 - 1;
  const auto packed = NodeCompat::zlib_transform(pair[0], input.rest(), options, &message);
  if (!packed.ok) return 0;
  const auto unpacked = NodeCompat::zlib_transform(pair[1], packed.output, options, &message);
  const auto rest = input.rest();
  if (!unpacked.ok || !std::equal(rest.begin(), rest.end(), unpacked.output.begin(), unpacked.output.end()))
    __builtin_trap();
  return 0;
}
