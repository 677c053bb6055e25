// The diagnostics levels of HV_MBEDTLS_DEBUG. The level is read once per process, so each
// level runs in a child of its own (a fork, with the TLS layer not yet started).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "evlib/hssl.h"

namespace {

// A verifying client on the system trust: one connection without a host name (refused,
// nothing sent), one with a host name whose hello goes out and waits for an answer.
void two_client_starts(const char* level) {
  if (level) setenv("HV_MBEDTLS_DEBUG", level, 1);
  hssl_ctx_t ctx = hssl_ctx_new(nullptr);
  if (!ctx) std::exit(1);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) std::exit(2);
  hssl_t nameless = hssl_new(ctx, fds[0]);
  if (hssl_connect(nameless) != HSSL_ERROR) std::exit(3);
  hssl_t named = hssl_new(ctx, fds[0]);
  hssl_set_sni_hostname(named, "localhost");
  if (hssl_connect(named) != HSSL_WANT_READ) std::exit(4);
  std::exit(0);
}

TEST(HsslDebug, EachLevelAddsItsMessages) {
  struct Case {
    const char* level;
    const char* stderr_regex;
  };
  for (const Case& c : {
           Case{nullptr, "^$"},
           Case{"0", "^$"},
           Case{"-1", "^$"},
           Case{"1", "^mbedtls: [0-9]+ system trust anchors loaded\nmbedtls: peer verification needs a hostname "
                     "\\(hssl_set_sni_hostname\\): -0x5D80 [^\n]*\n$"},
           Case{"2", "anchors loaded\n.*needs a hostname.*\nmbedtls\\[2\\] ssl:0: [^\n]+\n"},
       }) {
    EXPECT_EXIT(two_client_starts(c.level), testing::ExitedWithCode(0), c.stderr_regex)
        << (c.level ? c.level : "unset");
  }
}

}  // namespace
