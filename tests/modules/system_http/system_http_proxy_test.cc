// URL parsing, proxy values, no_proxy lists and the proxy decision: pure text, no network.
#include <gtest/gtest.h>

#include "modules/system_http/system_http_proxy.h"
#include "modules/system_http/system_http_url.h"

namespace {

using namespace NodeCompat::SystemHttp;

TEST(SystemHttpUrl, AcceptedUrlsGiveTheirParts) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* path;
  };
  const Case cases[] = {
      {"HTTP://Example.COM", "http", "example.com", 80, "/"},
      {"https://example.com", "https", "example.com", 443, "/"},
      {"https://example.com:/x", "https", "example.com", 443, "/x"},
      {"http://[::1]:8080/a?b#frag", "http", "::1", 8080, "/a?b"},
      {"http://h?x=1", "http", "h", 80, "?x=1"},
      {"http://h:65535/#only", "http", "h", 65535, "/"},
      {"http://h/caf\xc3\xa9", "http", "h", 80, "/caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    ParsedUrl url;
    ASSERT_TRUE(parse_url(c.url, url)) << c.url;
    EXPECT_EQ(url.scheme, c.scheme) << c.url;
    EXPECT_EQ(url.host, c.host) << c.url;
    EXPECT_EQ(url.port, c.port) << c.url;
    EXPECT_EQ(url.path, c.path) << c.url;
  }
}

TEST(SystemHttpUrl, RefusedUrls) {
  for (const char* url : {"", "example.com", "://h", "ftp://h/", "http:/h", "http://", "http://:80/",
                          "http://user@h/", "http://u:p@h/", "http://h /", "http://h/a b", "http://h/\x7f",
                          "http://h:0/", "http://h:65536/", "http://h:123456/", "http://h:8a/", "http://h:1:2/",
                          "http://[::1/", "http://[::1]x/", "http://[]/"}) {
    ParsedUrl parsed;
    EXPECT_FALSE(parse_url(url, parsed)) << url;
  }
}

TEST(SystemHttpProxy, ProxyValues) {
  struct Case {
    const char* value;
    const char* host;
    bool bracketed;
    uint16_t port;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"proxy.local", "proxy.local", false, 8080, "", ""},
      {" HTTP://Proxy:3128/ignored/path ", "proxy", false, 3128, "", ""},
      {"http://first:1,http://second:2", "first", false, 1, "", ""},
      {"u%40x:p%3a%2F@p:1", "p", false, 1, "u@x", "p:/"},
      {"a@b@p", "p", false, 8080, "a@b", ""},
      {"[FE80::1]:81", "fe80::1", true, 81, "", ""},
      {"fe80::1", "fe80::1", true, 8080, "", ""},
      {"user@p", "p", false, 8080, "user", ""},
  };
  for (const Case& c : cases) {
    ProxyEndpoint endpoint;
    std::string error;
    ASSERT_TRUE(parse_proxy(c.value, endpoint, error)) << c.value;
    EXPECT_EQ(endpoint.host, c.host) << c.value;
    EXPECT_EQ(endpoint.bracketed, c.bracketed) << c.value;
    EXPECT_EQ(endpoint.port, c.port) << c.value;
    EXPECT_EQ(endpoint.userName, c.user) << c.value;
    EXPECT_EQ(endpoint.password, c.password) << c.value;
  }
  ProxyEndpoint v6;
  std::string error;
  ASSERT_TRUE(parse_proxy("http://[::1]:3128", v6, error));
  EXPECT_EQ(format_proxy_server(v6), "[::1]:3128");
}

TEST(SystemHttpProxy, RefusedProxyValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://p:1", "ERR_UNSUPPORTED_PROXY_SCHEME"},
      {"socks5://p:1080", "ERR_UNSUPPORTED_PROXY_SCHEME"},
      {" \t", "ERR_INVALID_PROXY"},
      {"/path", "ERR_INVALID_PROXY"},
      {"user@", "ERR_INVALID_PROXY"},
      {"p:65536", "ERR_INVALID_PROXY"},
      {"p:0", "ERR_INVALID_PROXY"},
      {"u%zz:p@h", "ERR_INVALID_PROXY"},
      {"u:p%4@h", "ERR_INVALID_PROXY"},
      {"[::1", "ERR_INVALID_PROXY"},
      {"[::1]x", "ERR_INVALID_PROXY"},
  };
  for (const auto& [value, code] : cases) {
    ProxyEndpoint endpoint;
    std::string error;
    EXPECT_FALSE(parse_proxy(value, endpoint, error)) << value;
    EXPECT_EQ(error, code) << value;
  }
}

TEST(SystemHttpProxy, NoProxyMatching) {
  struct Case {
    const char* no_proxy;
    const char* host;
    uint16_t port;
    bool match;
  };
  const Case cases[] = {
      {"*", "anything.example", 1, true},
      {"*:99", "anything.example", 1, true},
      {".example.com", "example.com", 80, true},
      {".example.com", "www.example.com", 80, true},
      {".example.com", "badexample.com", 80, false},
      {"*.example.com", "a.b.example.com", 80, true},
      {"Example.COM", "example.com", 80, true},
      {"example.com", "xexample.com", 80, false},
      {"other, example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"example.com:notaport", "example.com", 80, false},
      {"10.0.0.0/8", "10.200.3.4", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"192.168.1.0/25", "192.168.1.127", 80, true},
      {"192.168.1.0/25", "192.168.1.128", 80, false},
      {"0.0.0.0/0", "8.8.8.8", 80, true},
      {"127.0.0.1", "127.0.0.1", 80, true},
      {"127.0.0.1/33", "127.0.0.1", 80, false},
      {"127.0.0.1/x", "127.0.0.1", 80, false},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "::1", 80, false},
      {"fe80::/16", "fe80::1234", 80, true},
      {"fe80::/16", "10.0.0.1", 80, false},
      {"127.0.0.0/8", "localhost", 80, false},
      {".", "example.com", 80, false},
      {"", "example.com", 80, false},
      {" ,\t", "example.com", 80, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches_no_proxy(c.host, c.port, c.no_proxy), c.match) << c.no_proxy << " / " << c.host << ":" << c.port;
  }
}

TEST(SystemHttpProxy, Decision) {
  ParsedUrl https_url, http_url;
  ASSERT_TRUE(parse_url("https://api.example.com/x", https_url));
  ASSERT_TRUE(parse_url("http://api.example.com/x", http_url));
  // The variables https_proxy, http_proxy, all_proxy and no_proxy; null for unset.
  auto env = [](const char* https, const char* http, const char* all, const char* no) {
    auto value = [](const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; };
    return ProxyEnvironment{value(https), value(http), value(all), value(no)};
  };
  struct Case {
    ProxyEnvironment env;
    const ParsedUrl* url;
    ProxyMode mode;
    const char* source;
    const char* host_or_error;
  };
  const Case cases[] = {
      {env(nullptr, nullptr, nullptr, nullptr), &https_url, ProxyMode::System, "system", ""},
      {env(nullptr, nullptr, "all:1", nullptr), &https_url, ProxyMode::Environment, "env", "all"},
      {env("sec:1", nullptr, "all:1", nullptr), &https_url, ProxyMode::Environment, "env", "sec"},
      {env("sec:1", nullptr, "all:1", nullptr), &http_url, ProxyMode::Environment, "env", "all"},
      {env("", nullptr, "all:1", nullptr), &https_url, ProxyMode::Environment, "env", "all"},
      {env(nullptr, "plain:1", nullptr, nullptr), &http_url, ProxyMode::Environment, "env", "plain"},
      {env("sec:1", nullptr, nullptr, ".example.com"), &https_url, ProxyMode::Direct, "env-direct", ""},
      {env("sec:1", nullptr, nullptr, ""), &https_url, ProxyMode::Environment, "env", "sec"},
      {env("socks5://s:1", nullptr, nullptr, nullptr), &https_url, ProxyMode::Invalid, "env",
       "ERR_UNSUPPORTED_PROXY_SCHEME"},
      {env(nullptr, nullptr, "p:99999", nullptr), &https_url, ProxyMode::Invalid, "env", "ERR_INVALID_PROXY"},
  };
  for (const Case& c : cases) {
    const ProxyDecision decision = resolve_proxy(*c.url, c.env);
    EXPECT_EQ(decision.mode, c.mode) << c.source << " " << c.host_or_error;
    EXPECT_EQ(decision.proxySource, c.source);
    const std::string& detail = c.mode == ProxyMode::Invalid ? decision.errorCode : decision.endpoint.host;
    EXPECT_EQ(detail, c.host_or_error);
  }
}

TEST(SystemHttpProxy, EnvironmentReading) {
  setenv("https_proxy", "lower:1", 1);
  setenv("HTTPS_PROXY", "upper:1", 1);
  setenv("HTTP_PROXY", "never:1", 1);
  unsetenv("http_proxy");
  setenv("all_proxy", "", 1);
  setenv("ALL_PROXY", "upper-all:1", 1);
  setenv("no_proxy", std::string(65536, 'a').c_str(), 1);
  const ProxyEnvironment env = read_proxy_environment();
  EXPECT_EQ(env.https_proxy, "lower:1");
  EXPECT_EQ(env.http_proxy, std::nullopt);  // HTTP_PROXY stays unread
  EXPECT_EQ(env.all_proxy, "upper-all:1");   // an empty lower-case value counts as unset
  EXPECT_EQ(env.no_proxy, "");               // too long: present but empty
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
}

}  // namespace
