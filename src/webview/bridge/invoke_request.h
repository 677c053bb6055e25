#pragma once

#include <cstdint>
#include <string>

namespace core::bridge {

// One page invoke that the bridge accepted, as it is handed to the script adapter.
struct InvokeRequest {
  std::string instance;             // the bridge's instance (equal to the envelope's)
  uint64_t generation = 0;          // the bridge's current generation
  uint64_t request_generation = 0;  // the generation the page sent (equal or older)
  std::string id;
  std::string name;
  std::string payload;  // compact JSON text
};

}  // namespace core::bridge
