// script.json of a shipped script tree: read from disk through the receipt that lists it
// (its digest checked first), then fingerprinted.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "content/artifact_receipt.h"
#include "content/script_bundle.h"
#include "content/sha256.h"
#include "fuzz_temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& root = plim_fuzz::temp_dir();
  {
    std::ofstream file(root / "script.json", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ArtifactReceipt receipt;
  ArtifactEntry entry;
  entry.path = "script.json";
  entry.sha256 = sha256_hex(data, size);
  entry.role = "manifest";
  entry.has_size = true;
  entry.size = size;
  receipt.artifacts.push_back(entry);

  nlohmann::ordered_json script;
  std::string error;
  if (read_manifest_artifact_json(root, receipt, "script.json", &script, &error)) compute_script_fingerprint(script);
  return 0;
}
