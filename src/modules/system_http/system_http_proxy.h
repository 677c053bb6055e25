#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/system_http/system_http_url.h"

#include <curl/curl.h>

namespace NodeCompat::SystemHttp {

// A proxy named by an environment variable.
struct ProxyEndpoint {
  std::string host;        // lower case, without brackets
  bool bracketed = false;  // an IPv6 literal, written in brackets
  uint16_t port = 8080;
  std::string userName;  // percent-decoded; empty when absent
  std::string password;
};

enum class ProxyMode : int { Direct = 0, Environment = 1, System = 2, Invalid = 3 };

struct ProxyDecision {
  ProxyMode mode = ProxyMode::System;
  std::string errorCode;  // Invalid only: "ERR_UNSUPPORTED_PROXY_SCHEME" or "ERR_INVALID_PROXY"
  ProxyEndpoint endpoint;  // Environment only
  std::string proxySource;  // "env-direct", "env" or "system"
};

// One entry of a no_proxy list.
struct NoProxyRule {
  std::string pattern;  // host, domain suffix, address, or address "/" prefix length
  uint16_t port = 0;    // 0: any port
  bool wildcard = false;
};

// The proxy variables of the environment at one moment. The values are taken on the
// thread that submits a request, so no transport thread reads the environment while a
// script may be changing it.
struct ProxyEnvironment {
  std::optional<std::string> https_proxy;
  std::optional<std::string> http_proxy;
  std::optional<std::string> all_proxy;
  std::optional<std::string> no_proxy;
};

// A variable's value; nothing when it is unset or empty. A value longer than the
// environment allows (65,535 UTF-16 units) reads as present but empty.
std::optional<std::string> read_env(const char* name);
// The lower-case name first, then the upper-case one; http_proxy has no upper-case
// reading, since a CGI-style server puts a request's Proxy header in HTTP_PROXY.
ProxyEnvironment read_proxy_environment();

// No proxy, an environment proxy or the system's choice for a request to `url`.
ProxyDecision resolve_proxy(const ParsedUrl& url, const ProxyEnvironment& env);

// Fills `out`, or answers false with "ERR_UNSUPPORTED_PROXY_SCHEME" or
// "ERR_INVALID_PROXY" in `errorCode`.
bool parse_proxy(std::string_view value, ProxyEndpoint& out, std::string& errorCode);
std::vector<NoProxyRule> parse_no_proxy(std::string_view value);
bool matches_no_proxy(std::string_view host, uint16_t port, std::string_view no_proxy);
// "%" and two hexadecimal digits stand for that byte; false for a "%" without them.
bool percent_decode(std::string_view text, std::string& out);
// host:port, the host in brackets when it is an IPv6 literal.
std::string format_proxy_server(const ProxyEndpoint& endpoint);

// Sets the transfer's proxy to the decision's: the named proxy, or none. The no_proxy
// list is cleared too, so the transfer never consults the environment itself. Answers
// the failing option's code, 0 on success.
int apply_proxy(CURL* easy, const ProxyDecision& decision);

}  // namespace NodeCompat::SystemHttp
