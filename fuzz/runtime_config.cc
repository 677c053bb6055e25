// The runtime configuration file: parsed as the configuration manager reads it, then
// applied to a manifest.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/plim_manifest.h"
#include "config/runtime_config.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto document = nlohmann::json::parse(plim_fuzz::as_text(data, size), /*cb=*/nullptr,
                                              /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (document.is_discarded()) return 0;
  PlimManifest manifest;
  std::string error;
  apply_runtime_config(document, &manifest, &error);
  return 0;
}
