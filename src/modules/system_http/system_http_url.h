#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace NodeCompat::SystemHttp {

// The parts of an absolute http: or https: URL that a request needs.
struct ParsedUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 literal without its brackets
  uint16_t port = 0;   // 80 or 443 when the URL names none
  std::string path;    // path and query, never empty; no fragment
};

// Accepts only absolute http: and https: URLs without user information, spaces or
// control bytes, and with a port of 1..65535 when one is written.
bool parse_url(std::string_view text, ParsedUrl& out);

// A port text of 1 to 5 decimal digits with a value of 1..65535; 0 for anything else.
uint16_t parse_port_text(std::string_view text);

std::string ascii_lower(std::string_view text);
// Without spaces and tabs at either end.
std::string_view trim_blanks(std::string_view text);

}  // namespace NodeCompat::SystemHttp
