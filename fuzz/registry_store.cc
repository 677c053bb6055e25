// A root's store file as the registry store reads it, then the keys it holds: a file
// that loads is written back as the store writes it and reads back the same.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "fuzz_temp_dir.h"
#include "platform/registry/registry_store.h"

using Registry::Hive;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& root = plim_fuzz::temp_dir();
  const Registry::RegistryStore store({root, root});
  {
    std::ofstream file(store.file_of(Registry::Root::CurrentUser), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::optional<Hive> hive;
  int error = 0;
  try {
    hive = store.load(Registry::Root::CurrentUser, error);
  } catch (const std::runtime_error&) {
    return 0;  // a malformed file is reported, never used
  }
  if (!hive) __builtin_trap();  // the file is there and readable

  // Every key lists its sub-keys, and each listed name leads to a key.
  const nlohmann::json document = hive->to_json();
  for (const auto& key : document["keys"]) {
    const std::string path = key["path"].get<std::string>();
    if (!hive->find(path)) __builtin_trap();
    for (const std::string& name : hive->sub_keys(path))
      if (!hive->find(path.empty() ? name : path + "\\" + name)) __builtin_trap();
  }
  const std::string text = document.dump();
  if (Hive::from_json(nlohmann::json::parse(text)).to_json() != document) __builtin_trap();
  return 0;
}
