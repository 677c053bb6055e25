#pragma once

// IP address texts: parsing with the platform's inet_pton, canonical printing with its
// inet_ntop, the old numeric IPv4 notation and the byte forms that address matching
// compares. No engine here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace NodeCompat::Qjs {

struct IpAddress {
  int32_t family = 0;                 // 4 or 6; 0 marks an empty value
  std::array<uint8_t, 16> bytes{};    // network order; IPv4 fills the first four
  std::string text;                   // inet_ntop's text, never with a zone
};

// The address `text` names under `family` (0 either, 4, 6; anything else nothing). An
// IPv6 text may carry a zone ("%eth0": letters, digits, "_", "-", "."), which is checked
// and dropped; an IPv4 text may not.
std::optional<IpAddress> parse_ip_address(std::string_view text, int32_t family);

// An IPv4 host in the one- to four-part numeric notation (decimal, 0-prefixed octal,
// 0x-prefixed hexadecimal parts), as in "127.1" or "0x7f.1".
std::optional<IpAddress> parse_ipv4_number_form(std::string_view host);

// The address as `wanted` family bytes: 4 bytes of an IPv4 address or of an IPv4-mapped
// IPv6 address, or 16 bytes of an IPv6 address or of an IPv4 address in its mapped form.
// Only the first 4 or 16 bytes of `out` are written.
bool to_family_bytes(const IpAddress& address, int32_t wanted, std::array<uint8_t, 16>& out);

// The longest subnet prefix of a family.
inline int32_t max_prefix(int32_t family) { return family == 4 ? 32 : 128; }

// Numeric order of two addresses of one family, comparing its 4 or 16 bytes: <0, 0, >0.
int compare_ip_bytes(const IpAddress& a, const IpAddress& b);

}  // namespace NodeCompat::Qjs
