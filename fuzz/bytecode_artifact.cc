// Precompiled module artifacts read from the embedded files or from disk.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <quickjs.h>

#include "fuzz_input.h"
#include "nodecompat/core/bytecode_artifact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    NodeCompat::validate_bytecode_artifact(data, size, NodeCompat::bytecode_abi_text(), "<node:module>", JS_GetVersion());
  } catch (const std::runtime_error&) {
  }
  return 0;
}
