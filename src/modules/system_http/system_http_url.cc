/*
 * Splits an absolute URL into the scheme, host, port and path of a ParsedUrl, with the small text
 * helpers this needs. parse_url works from left to right and writes to its output only after the
 * last check has passed, so a rejected text leaves the output untouched. No state is kept between
 * calls. The view from trim_blanks points into its argument, whose storage must outlive it.
 */
#include "modules/system_http/system_http_url.h"

namespace NodeCompat::SystemHttp {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The five-digit cap keeps the sum at 99999 or less, so it cannot overflow before the range check.
// Leading zeros count as digits: "00080" gives 80, "000080" gives 0.
uint16_t parse_port_text(std::string_view text) {
  if (text.empty() || text.size() > 5) return 0;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

bool parse_url(std::string_view text, ParsedUrl& out) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme = ascii_lower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  if (text.substr(colon + 1, 2) != "//") return false;

  const size_t authority_start = colon + 3;
  size_t authority_end = text.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = text.size();
  const std::string_view authority = text.substr(authority_start, authority_end - authority_start);
  if (authority.find('@') != std::string_view::npos) return false;

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // Brackets keep an IPv6 literal's colons apart from the port's: "[::1]:8080" gives host "::1"
  // and port text "8080".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
      has_port = true;
    }
  } else if (const size_t port_colon = authority.find(':'); port_colon != std::string_view::npos) {
    // A second colon means an IPv6 literal without brackets, where the port could not be told
    // apart.
    if (authority.find(':', port_colon + 1) != std::string_view::npos) return false;
    host = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
    has_port = true;
  } else {
    host = authority;
  }
  if (host.empty()) return false;

  uint16_t port = scheme == "https" ? 443 : 80;
  if (has_port && !port_text.empty()) {
    port = parse_port_text(port_text);
    if (port == 0) return false;
  }

  std::string_view path = text.substr(authority_end);
  path = path.substr(0, path.find('#'));
  out.scheme = std::move(scheme);
  out.host = ascii_lower(host);
  out.port = port;
  out.path = path.empty() ? std::string("/") : std::string(path);
  return true;
}

}  // namespace NodeCompat::SystemHttp
