#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace NodeCompat {

// One address of a forward lookup: the numeric text inet_ntop writes (no brackets, no
// scope) and its family, 4 or 6.
struct DnsAddress {
  std::string address;
  int32_t family = 0;
};

// What a lookup hands from its pool thread to the script thread. An empty `code` means
// success with at least one address (forward) or exactly one name (reverse).
struct DnsResult {
  std::vector<DnsAddress> addresses;  // forward lookups, in delivery order
  std::vector<std::string> hostnames;  // reverse lookups
  std::string code;     // "ENOTFOUND", "EAI_AGAIN", "EAI_FAMILY", "EAI_FAIL" or "EINVAL"
  std::string message;  // a readable account of the failure; scripts never see it
};

}  // namespace NodeCompat
