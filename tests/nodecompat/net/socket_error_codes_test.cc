#include "nodecompat/net/socket_error_codes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

#include "nodecompat/net/net_registry.h"

namespace NodeCompat {
namespace {

TEST(SocketErrorCodes, MapsNumbersAndTheirNegationsToNodeCodes) {
  const struct {
    int32_t number;
    const char* code;
  } cases[] = {
      {ECONNREFUSED, "ECONNREFUSED"}, {-ECONNREFUSED, "ECONNREFUSED"}, {ETIMEDOUT, "ETIMEDOUT"},
      {EACCES, "EACCES"},             {EINVAL, "EINVAL"},              {EMSGSIZE, "EMSGSIZE"},
      {EOPNOTSUPP, "EOPNOTSUPP"},     {EAFNOSUPPORT, "EAFNOSUPPORT"},  {EADDRINUSE, "EADDRINUSE"},
      {EADDRNOTAVAIL, "EADDRNOTAVAIL"}, {ENETDOWN, "ENETDOWN"},        {ENETUNREACH, "ENETUNREACH"},
      {ENETRESET, "ENETRESET"},       {ECONNABORTED, "ECONNABORTED"},  {ECONNRESET, "ECONNRESET"},
      {ENOBUFS, "ENOBUFS"},           {ENOTCONN, "ENOTCONN"},          {EHOSTUNREACH, "EHOSTUNREACH"},
      // Other errnos keep their own names; the event library's numbers have none.
      {EPIPE, "EPIPE"},               {-EMFILE, "EMFILE"},             {EAGAIN, "EAGAIN"},
      {1022, "UNKNOWN"},              {1043, "UNKNOWN"},               {INT32_MIN, "UNKNOWN"},
      {0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(socket_error_code(c.number), c.code) << c.number;
}

TEST(SocketErrorCodes, ComposesMessages) {
  const struct {
    const char* syscall;
    const char* code;
    const char* address;
    int32_t port;
    const char* message;
  } cases[] = {
      {"connect", "ECONNREFUSED", "127.0.0.1", 8080, "connect ECONNREFUSED 127.0.0.1:8080"},
      {"listen", "EADDRINUSE", "::", 3000, "listen EADDRINUSE: address already in use :::3000"},
      {"bind", "EADDRNOTAVAIL", "10.1.2.3", 0, "bind EADDRNOTAVAIL: address not available 10.1.2.3"},
      {"listen", "EACCES", "0.0.0.0", 80, "listen EACCES: permission denied 0.0.0.0:80"},
      {"", "ETIMEDOUT", "", 0, "ETIMEDOUT"},
      {"read", "ECONNRESET", "", 443, "read ECONNRESET"},
      {"connect", "ECONNREFUSED", "::1", -1, "connect ECONNREFUSED ::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_error_message(c.syscall, c.code, c.address, c.port), c.message);
  }
}

TEST(SocketErrorCodes, NetErrorsFallBackToTheOperationsTextWithoutACode) {
  const NetError refused = net_detail::make_net_error(-ECONNREFUSED, "connect", "127.0.0.1", 9, "connect failed");
  EXPECT_EQ(refused.errorNumber, ECONNREFUSED);
  EXPECT_EQ(refused.code, "ECONNREFUSED");
  EXPECT_EQ(refused.message, "connect ECONNREFUSED 127.0.0.1:9");
  EXPECT_EQ(refused.syscall, "connect");

  const NetError none = net_detail::make_net_error(0, "shutdown", "", 0, "shutdown write failed");
  EXPECT_EQ(none.code, "");
  EXPECT_EQ(none.message, "shutdown write failed");
  EXPECT_EQ(net_detail::make_net_error(0, "write", "", 0, "").message, "network error");
  EXPECT_EQ(net_detail::make_net_error(INT32_MIN, "read", "", 0, "x").errorNumber, INT32_MAX);
}

}  // namespace
}  // namespace NodeCompat
