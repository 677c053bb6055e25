/*
 * Converts between hex digits and bytes for table-driven tests, so expected and actual values can
 * be compared as readable text.
 */
#pragma once

// Bytes written as hex digits in test tables ("e2 82 ac"; spaces are ignored).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace data_testing {

inline std::vector<uint8_t> bytes(std::string_view hex) {
  std::vector<uint8_t> out;
  // Holds the first digit of a pair, or -1 between pairs. For "e2" it becomes 14, then 14 << 4 | 2
  // gives 226. An odd last digit is dropped.
  int high = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    // Skips every character that is not a hex digit, not just spaces.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string text(std::string_view hex) {
  auto b = bytes(hex);
  return std::string(b.begin(), b.end());
}

inline std::string hex(const std::vector<uint8_t>& b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 15]);
  }
  return out;
}

inline std::string hex(const std::string& s) { return hex(std::vector<uint8_t>(s.begin(), s.end())); }

}  // namespace data_testing
