// Requests through environment proxies: Debian's tinyproxy with Basic authentication,
// and python3 proxies that offer only Basic or only Digest.
#include <gtest/gtest.h>

#include "modules/system_http/system_http_fixture.h"

namespace {

using namespace net_testing;

// tinyproxy on a loopback port, requiring user:secret.
struct TinyProxy {
  TinyProxy() {
    port = free_port();
    log = (dir / "proxy.log").string();
    const auto conf = dir.write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                      "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + log +
                                                      "\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n"
                                                      "BasicAuth user secret\nDisableViaHeader Yes\n");
    process = std::make_unique<PeerProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()}, false,
                                            port);
  }
  std::string url(const std::string& credentials) const {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port);
  }
  std::string log_text() const { return testing_support::read_file(log); }

  testing_support::TempDir dir;
  int port = 0;
  std::string log;
  std::unique_ptr<PeerProcess> process;
};

class SystemHttpProxies : public ::testing::Test {
 protected:
  void SetUp() override { clear_proxy_environment(); }
  void TearDown() override { clear_proxy_environment(); }
};

TEST_F(SystemHttpProxies, BasicCredentialsAreSentOnlyAfterA407) {
  HttpPeer target;
  TinyProxy proxy;
  setenv("http_proxy", proxy.url("user:secr%65t@").c_str(), 1);
  const Result result = perform(get(target.url("/ok")));
  EXPECT_EQ(result.errorCode, "") << result.errorMessage;
  EXPECT_EQ(result.statusCode, 200);
  EXPECT_TRUE(result.proxyUsed);
  EXPECT_EQ(result.proxySource, "env");
  EXPECT_EQ(target.requests().size(), 1u);
  EXPECT_NE(proxy.log_text().find("GET " + target.url("/ok")), std::string::npos);  // the log sees proxied requests

  // A wrong password: the proxy's refusal of the resend is the response.
  setenv("http_proxy", proxy.url("user:wrong@").c_str(), 1);
  const Result refused = perform(get(target.url("/ok")));
  EXPECT_EQ(refused.errorCode, "");
  EXPECT_EQ(refused.statusCode, 401);  // tinyproxy answers wrong credentials with 401
  EXPECT_EQ(target.requests().size(), 1u);

  // Without a user name the 407 is the response.
  setenv("http_proxy", proxy.url("").c_str(), 1);
  EXPECT_EQ(perform(get(target.url("/ok"))).statusCode, 407);
}

TEST_F(SystemHttpProxies, TunnelRefusalIsAnsweredWithCredentials) {
  // https goes through CONNECT: the tunnel's 407 brings the resend, and the tunnel then
  // reaches a server whose self-made certificate is refused.
  testing_support::TempDir keys;
  const auto [cert, key] = make_self_signed(keys);
  HttpPeer tls({"--tls", cert, key});
  TinyProxy proxy;
  setenv("https_proxy", proxy.url("user:secret@").c_str(), 1);
  const Result result = perform(get(tls.url("/ok")));
  EXPECT_EQ(result.errorCode, "ERR_TLS") << result.errorMessage;
  EXPECT_EQ(result.proxySource, "env");
  const std::string log = proxy.log_text();
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(tls.process->port)), std::string::npos) << log;

  setenv("https_proxy", proxy.url("").c_str(), 1);
  const Result no_user = perform(get(tls.url("/ok")));
  EXPECT_EQ(no_user.errorCode, "");
  EXPECT_EQ(no_user.statusCode, 407);
}

TEST_F(SystemHttpProxies, OneResendAtMost) {
  HttpPeer basic_only({"--basic-proxy"});
  setenv("http_proxy", ("http://u%3A1:p%40ss@127.0.0.1:" + std::to_string(basic_only.process->port)).c_str(), 1);
  const Result result = perform(get("http://origin.test/x"));
  EXPECT_EQ(result.errorCode, "");
  EXPECT_EQ(result.statusCode, 407);
  const auto lines = basic_only.requests();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "GET http://origin.test/x auth=");
  EXPECT_EQ(lines[1], "GET http://origin.test/x auth=Basic dToxOnBAc3M=");  // "u:1" and "p@ss"

  HttpPeer digest_only({"--digest-proxy"});
  setenv("http_proxy", ("http://u:p@127.0.0.1:" + std::to_string(digest_only.process->port)).c_str(), 1);
  const Result refused = perform(get("http://origin.test/x"));
  EXPECT_EQ(refused.errorCode, "ERR_PROXY_AUTH");
  EXPECT_EQ(refused.errorMessage, "proxy authentication failed");
  EXPECT_EQ(refused.proxySource, "env");
  EXPECT_EQ(digest_only.requests().size(), 1u);
}

TEST_F(SystemHttpProxies, NoProxyAndUnusableProxies) {
  HttpPeer target;
  TinyProxy proxy;
  setenv("http_proxy", proxy.url("user:secret@").c_str(), 1);
  setenv("no_proxy", "localhost,127.0.0.0/8", 1);
  const Result direct = perform(get(target.url("/ok?direct")));
  EXPECT_EQ(direct.statusCode, 200);
  EXPECT_EQ(direct.proxySource, "env-direct");
  EXPECT_FALSE(direct.proxyUsed);
  EXPECT_EQ(proxy.log_text().find("/ok?direct"), std::string::npos);

  unsetenv("no_proxy");
  setenv("http_proxy", "socks5://127.0.0.1:1080", 1);
  const Result socks = perform(get(target.url("/ok?socks")));
  EXPECT_EQ(socks.errorCode, "ERR_UNSUPPORTED_PROXY_SCHEME");
  EXPECT_EQ(socks.errorMessage, "unsupported or invalid proxy configuration");
  EXPECT_EQ(socks.proxySource, "env");
  setenv("http_proxy", "127.0.0.1:99999", 1);
  EXPECT_EQ(perform(get(target.url("/ok?bad"))).errorCode, "ERR_INVALID_PROXY");
  for (const std::string& line : target.requests()) EXPECT_EQ(line.find("?socks"), std::string::npos);
}

}  // namespace
