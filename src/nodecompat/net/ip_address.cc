/*
 * Turns address text into a family, network-order bytes and one printed spelling, so that callers
 * can compare addresses as bytes instead of as strings. Strict text goes through inet_pton and
 * back out through inet_ntop, while the numeric IPv4 notation is added up part by part into a
 * 32-bit value that is then split into bytes. The byte helpers at the end take such a parsed
 * address, convert it between families and order it. Nothing is kept between calls, and text that
 * does not parse gives an empty optional.
 */
#include "nodecompat/net/ip_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace NodeCompat::Qjs {

namespace {

bool is_zone_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

size_t family_length(int32_t family) { return family == 4 ? 4 : 16; }

// One part of the numeric IPv4 notation; nothing when it holds a character outside its
// radix or overflows 64 bits.
std::optional<uint64_t> parse_number_part(std::string_view part) {
  // A lone "0" stays decimal because a prefix needs two characters. "010" is octal 8, and "0x"
  // with nothing after it reads as 0, since the loop then has no digits to add.
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0') {
    if (part[1] == 'x' || part[1] == 'X') {
      radix = 16;
      part.remove_prefix(2);
    } else {
      radix = 8;
      part.remove_prefix(1);
    }
  }
  uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Catches 8 and 9 in an octal part, so "08" is refused rather than read as decimal.
    if (digit >= radix) return std::nullopt;
    // Tested before the multiplication, because unsigned arithmetic would wrap silently and a huge
    // part could come out as a small, valid-looking number.
    if (value > (UINT64_MAX - digit) / radix) return std::nullopt;
    value = value * radix + digit;
  }
  return value;
}

IpAddress ipv4_from_value(uint32_t value) {
  IpAddress out;
  out.family = 4;
  // The highest byte goes first: 2130706433 is 0x7F000001 and becomes 127, 0, 0, 1.
  for (int i = 0; i < 4; ++i) out.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) {
    if (i) out.text += '.';
    out.text += std::to_string(out.bytes[static_cast<size_t>(i)]);
  }
  return out;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text, int32_t family) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string host(text);
  const size_t percent = host.find('%');
  const bool zoned = percent != std::string::npos;
  if (zoned) {
    const std::string_view zone = std::string_view(host).substr(percent + 1);
    if (zone.empty()) return std::nullopt;
    for (char c : zone) {
      if (!is_zone_char(c)) return std::nullopt;  // a second "%" is not a zone character either
    }
    host.resize(percent);
  }
  IpAddress out;
  if ((family == 0 || family == 4) && !zoned) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
      char printed[22] = {};
      if (!inet_ntop(AF_INET, &v4, printed, sizeof printed)) return std::nullopt;
      out.family = 4;
      std::memcpy(out.bytes.data(), &v4, 4);
      out.text = printed;
      return out;
    }
  }
  if (family == 0 || family == 6) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
    // Printing the parsed bytes gives different spellings of one address the same text:
    // "0:0:0:0:0:0:0:1" and "::1" both end as "::1".
    char printed[65] = {};
    if (!inet_ntop(AF_INET6, &v6, printed, sizeof printed)) return std::nullopt;
    out.family = 6;
    std::memcpy(out.bytes.data(), &v6, 16);
    out.text = printed;
    return out;
  }
  return std::nullopt;
}

std::optional<IpAddress> parse_ipv4_number_form(std::string_view host) {
  std::vector<uint64_t> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    // An empty part covers an empty host, a doubled dot and a trailing dot. The count is tested
    // before the push, so a fifth part ends the parse.
    if (part.empty() || parts.size() == 4) return std::nullopt;
    const std::optional<uint64_t> value = parse_number_part(part);
    if (!value) return std::nullopt;
    parts.push_back(*value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const size_t n = parts.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 255) return std::nullopt;
  }
  // The last part fills every byte the earlier parts left: 32 bits for one part, 8 for four.
  const uint64_t limit = uint64_t{1} << (8 * (5 - n));
  if (parts.back() >= limit) return std::nullopt;
  uint64_t value = parts.back();
  // For "127.1" the limit is 1 << 24, and the value is 1 + (127 << 24), which is 127.0.0.1. The
  // range checks above keep the parts from overlapping, so the sum fits in 32 bits.
  for (size_t i = 0; i + 1 < n; ++i) value += parts[i] << (8 * (3 - i));
  return ipv4_from_value(static_cast<uint32_t>(value));
}

bool to_family_bytes(const IpAddress& address, int32_t wanted, std::array<uint8_t, 16>& out) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (wanted == 4) {
    if (address.family == 4) {
      std::memcpy(out.data(), address.bytes.data(), 4);
      return true;
    }
    if (address.family == 6 && std::memcmp(address.bytes.data(), kMappedPrefix, 12) == 0) {
      std::memcpy(out.data(), address.bytes.data() + 12, 4);
      return true;
    }
    return false;
  }
  if (wanted == 6) {
    if (address.family == 6) {
      out = address.bytes;
      return true;
    }
    if (address.family == 4) {
      std::memcpy(out.data(), kMappedPrefix, 12);
      std::memcpy(out.data() + 12, address.bytes.data(), 4);
      return true;
    }
  }
  return false;
}

int compare_ip_bytes(const IpAddress& a, const IpAddress& b) {
  return std::memcmp(a.bytes.data(), b.bytes.data(), family_length(a.family));
}

}  // namespace NodeCompat::Qjs
