#pragma once

#include <string>

#include "platform/registry/registry_store.h"

namespace registry_testing {

// Writes one REG_SZ value below `key`, making the key when it is missing.
inline Registry::Status set_string(const Registry::RegistryStore& store, Registry::Root root, const std::string& key,
                                   const std::string& name, const std::string& text, int& error) {
  return store.update(
      root,
      [&](Registry::Hive& hive) {
        Registry::Hive::set_value(hive.create(key), {name, Registry::kRegSz, text});
        return Registry::Status::Ok;
      },
      error);
}

}  // namespace registry_testing
