/*
 * Decides which proxy, if any, a request uses, and puts that choice on a curl transfer. The
 * environment is first copied into a ProxyEnvironment; resolve_proxy then works on that copy and
 * the parsed URL alone. The no_proxy list is consulted first, then the scheme's own variable, then
 * all_proxy, and the system's choice is what remains. Malformed proxy text yields an Invalid
 * decision with an error code and does not fall through to the next source.
 */
#include "modules/system_http/system_http_proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstring>

#include "common/hex_digit.h"
#include "common/utf.h"
#include "platform/process/process_environment.h"

namespace NodeCompat::SystemHttp {

namespace {

constexpr size_t kMaxEnvUnits = 65536;  // UTF-16 units, terminator included

using plim::hex_value;

// An oversized lower-case variable comes back from read_env as present but empty, so it still
// hides the upper-case one. An unset or empty one does not.
std::optional<std::string> read_env_pair(const char* lower, const char* upper) {
  if (auto value = read_env(lower)) return value;
  if (upper) return read_env(upper);
  return std::nullopt;
}

// An address, optionally followed by "/" and a prefix length of 1 to 3 digits, against
// a host address of `family` (its bytes in `host`).
bool matches_address(const std::string& pattern, int family, const unsigned char* host, size_t length) {
  std::string address = pattern;
  int prefix = -1;
  if (const size_t slash = pattern.find('/'); slash != std::string::npos) {
    const std::string digits = pattern.substr(slash + 1);
    // Three digits are enough for 128 and keep the sum below from overflowing.
    if (digits.empty() || digits.size() > 3) return false;
    prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      prefix = prefix * 10 + (c - '0');
    }
    address = pattern.substr(0, slash);
  }
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(family, address.c_str(), bytes.data()) != 1) return false;
  if (prefix < 0) return std::memcmp(bytes.data(), host, length) == 0;
  // Bounds the prefix by the family, 32 or 128 bits, before it is used as a byte index.
  if (static_cast<size_t>(prefix) > length * 8) return false;
  const size_t whole = static_cast<size_t>(prefix) / 8;
  if (std::memcmp(bytes.data(), host, whole) != 0) return false;
  const int rest = prefix % 8;
  // Besides being a shortcut, this keeps a full-length prefix from reading past the address: /128
  // gives whole = 16, one beyond the arrays.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (bytes[whole] & mask) == (host[whole] & mask);
}

// Matches the name itself or a subdomain, on a label boundary. For the pattern example.com,
// a.example.com matches, while badexample.com fails because the character before the suffix is
// "d", not a dot. The "+ 2" demands at least one character ahead of that dot. Both sides must
// already be in lower case.
bool matches_name(const std::string& pattern, std::string_view host) {
  if (host == pattern) return true;
  return host.size() >= pattern.size() + 2 && host.ends_with(pattern) &&
         host[host.size() - pattern.size() - 1] == '.';
}

}  // namespace

std::optional<std::string> read_env(const char* name) {
  std::optional<std::string> value = NodeCompat::get_env(name);
  if (!value || value->empty()) return std::nullopt;
  // The added one counts the terminator: 65535 units are accepted, 65536 are not.
  if (utf8_utf16_units(*value) + 1 > kMaxEnvUnits) return std::string();
  return value;
}

ProxyEnvironment read_proxy_environment() {
  ProxyEnvironment env;
  env.https_proxy = read_env_pair("https_proxy", "HTTPS_PROXY");
  env.http_proxy = read_env_pair("http_proxy", nullptr);
  env.all_proxy = read_env_pair("all_proxy", "ALL_PROXY");
  env.no_proxy = read_env_pair("no_proxy", "NO_PROXY");
  return env;
}

// Decodes in one pass, so "%2541" becomes "%41" and is not decoded again. On failure `out` holds
// the part decoded so far and must not be used.
bool percent_decode(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two more characters must follow the percent sign: "%4" is refused, "%41" gives "A".
    if (i + 2 >= text.size()) return false;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

bool parse_proxy(std::string_view value, ProxyEndpoint& out, std::string& errorCode) {
  // Set in advance so that the plain `return false` exits report it; only the scheme check
  // replaces it, and success clears it.
  errorCode = "ERR_INVALID_PROXY";
  out = ProxyEndpoint{};
  // Only the text before the first comma is used, with blanks around it trimmed.
  std::string_view text = trim_blanks(value.substr(0, value.find(',')));
  if (text.empty()) return false;
  if (const size_t marker = text.find("://"); marker != std::string_view::npos) {
    if (ascii_lower(text.substr(0, marker)) != "http") {
      errorCode = "ERR_UNSUPPORTED_PROXY_SCHEME";
      return false;
    }
    text.remove_prefix(marker + 3);
  }
  const std::string_view authority = text.substr(0, text.find('/'));
  if (authority.empty()) return false;

  std::optional<std::string_view> user_info;
  std::string_view host_part = authority;
  // The last "@" separates the credentials, so an unescaped "@" in a password stays part of the
  // password.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    user_info = authority.substr(0, at);
    host_part = authority.substr(at + 1);
    if (host_part.empty()) return false;
  }

  std::string_view port_text;
  if (host_part.front() == '[') {
    const size_t close = host_part.find(']');
    if (close == std::string_view::npos) return false;
    out.host = ascii_lower(host_part.substr(1, close - 1));
    out.bracketed = true;
    const std::string_view rest = host_part.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else if (const size_t colon = host_part.find(':'); colon == std::string_view::npos) {
    out.host = ascii_lower(host_part);
  } else if (host_part.find(':', colon + 1) != std::string_view::npos) {
    // Two or more colons without brackets are read as a bare IPv6 literal. In "::1" no part can be
    // told apart as a port, so the default port 8080 stays.
    out.host = ascii_lower(host_part);
    out.bracketed = true;
  } else {
    out.host = ascii_lower(host_part.substr(0, colon));
    port_text = host_part.substr(colon + 1);
  }
  if (out.host.empty()) return false;
  // An empty port, as in "proxy:", also keeps the default; port text that parse_port_text turns
  // into 0 is refused.
  if (!port_text.empty()) {
    out.port = parse_port_text(port_text);
    if (out.port == 0) return false;
  }

  if (user_info) {
    // The first colon ends the user name, so later colons belong to the password. The split comes
    // before decoding, which lets "%3A" put a colon into the user name.
    const size_t colon = user_info->find(':');
    if (!percent_decode(user_info->substr(0, colon), out.userName)) return false;
    if (colon != std::string_view::npos && !percent_decode(user_info->substr(colon + 1), out.password)) return false;
  }
  errorCode.clear();
  return true;
}

std::vector<NoProxyRule> parse_no_proxy(std::string_view value) {
  std::vector<NoProxyRule> rules;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view piece = value.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;

    NoProxyRule rule;
    std::string_view candidate;
    std::string_view cut = piece;
    if (piece.front() == '[') {
      // For "[::1]:8080" the candidate is "8080" and the cut is "[::1]"; the brackets come off
      // further down.
      const size_t close = piece.find("]:");
      if (close != std::string_view::npos && close + 2 < piece.size()) {
        candidate = piece.substr(close + 2);
        cut = piece.substr(0, close + 1);
      }
    } else if (const size_t colon = piece.find(':');
               colon != std::string_view::npos && piece.find(':', colon + 1) == std::string_view::npos) {
      candidate = piece.substr(colon + 1);
      cut = piece.substr(0, colon);
    }
    if (!candidate.empty()) {
      // The piece is shortened only if the port parses; otherwise the text after the colon stays
      // in the pattern.
      if (const uint16_t port = parse_port_text(candidate)) {
        rule.port = port;
        piece = cut;
      }
    }

    if (piece == "*") {
      rule.wildcard = true;
      rules.push_back(std::move(rule));
      continue;
    }
    if (piece.size() >= 2 && piece.front() == '[' && piece.back() == ']') piece = piece.substr(1, piece.size() - 2);
    std::string pattern = ascii_lower(piece);
    if (pattern.starts_with("*.")) pattern.erase(0, 2);
    if (pattern.starts_with(".")) pattern.erase(0, 1);
    rule.pattern = std::move(pattern);
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool matches_no_proxy(std::string_view host, uint16_t port, std::string_view no_proxy) {
  const std::vector<NoProxyRule> rules = parse_no_proxy(no_proxy);
  if (rules.empty()) return false;
  const std::string name = ascii_lower(host);
  std::array<unsigned char, 16> address{};
  int family = AF_UNSPEC;
  size_t length = 0;
  // An address is compared in binary form, so different spellings of one IPv6 address are equal.
  // It is also never tested as a domain suffix: the pattern "0.0.1" does not match host 127.0.0.1.
  if (inet_pton(AF_INET, name.c_str(), address.data()) == 1) {
    family = AF_INET;
    length = 4;
  } else if (inet_pton(AF_INET6, name.c_str(), address.data()) == 1) {
    family = AF_INET6;
    length = 16;
  }
  for (const NoProxyRule& rule : rules) {
    if (rule.wildcard) return true;
    if (rule.pattern.empty() || (rule.port != 0 && rule.port != port)) continue;
    const bool matched = family != AF_UNSPEC ? matches_address(rule.pattern, family, address.data(), length)
                                             : matches_name(rule.pattern, name);
    if (matched) return true;
  }
  return false;
}

std::string format_proxy_server(const ProxyEndpoint& endpoint) {
  std::string host = endpoint.bracketed ? "[" + endpoint.host + "]" : endpoint.host;
  return host + ":" + std::to_string(endpoint.port);
}

ProxyDecision resolve_proxy(const ParsedUrl& url, const ProxyEnvironment& env) {
  ProxyDecision decision;
  const std::optional<std::string>& scheme_proxy = url.scheme == "https" ? env.https_proxy : env.http_proxy;
  if (env.no_proxy && !env.no_proxy->empty() && matches_no_proxy(url.host, url.port, *env.no_proxy)) {
    decision.mode = ProxyMode::Direct;
    decision.proxySource = "env-direct";
    return decision;
  }
  // An empty scheme variable, which is how an oversized one reads, gives way to all_proxy.
  std::optional<std::string> candidate = scheme_proxy && !scheme_proxy->empty() ? scheme_proxy : env.all_proxy;
  if (candidate && !candidate->empty()) {
    decision.proxySource = "env";
    if (parse_proxy(*candidate, decision.endpoint, decision.errorCode)) {
      decision.mode = ProxyMode::Environment;
    } else {
      decision.mode = ProxyMode::Invalid;
      decision.endpoint = ProxyEndpoint{};
    }
    return decision;
  }
  decision.mode = ProxyMode::System;
  decision.proxySource = "system";
  return decision;
}

// Every mode except Environment sets the empty text, Invalid included, so the mode has to be
// examined by the caller. The endpoint's user name and password are not set here. curl copies
// string options, so the local `proxy` may go out of scope afterwards.
int apply_proxy(CURL* easy, const ProxyDecision& decision) {
  // An empty proxy text turns the environment's proxy off, and an empty no_proxy list
  // keeps the transfer from reading no_proxy itself.
  const std::string proxy =
      decision.mode == ProxyMode::Environment ? "http://" + format_proxy_server(decision.endpoint) : std::string();
  if (CURLcode rc = curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str()); rc != CURLE_OK) return rc;
  if (CURLcode rc = curl_easy_setopt(easy, CURLOPT_NOPROXY, ""); rc != CURLE_OK) return rc;
  return 0;
}

}  // namespace NodeCompat::SystemHttp
