// receipt.json of a shipped tree. The first byte chooses whether the caller pins a
// generation (and which), the rest is the file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "content/artifact_receipt.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plim_fuzz::FuzzInput input(data, size);
  const uint8_t selector = input.take_byte();
  GenerationPin pin;
  pin.pinned = (selector & 0x80) != 0;
  pin.expected_generation = selector & 0x7f;
  const auto rest = input.rest();
  const std::vector<uint8_t> bytes(rest.begin(), rest.end());
  ArtifactReceipt receipt;
  std::string error;
  parse_ui_receipt(bytes, pin, &receipt, &error);
  return 0;
}
