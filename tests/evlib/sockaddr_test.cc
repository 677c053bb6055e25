/*
 * Checks the address helpers as pure text and value conversions, with no network traffic. Tables
 * of literals drive the classification and server-address tests, and a third test sets, prints and
 * compares address values.
 */
#include "evlib/sockaddr_u.h"

#include <gtest/gtest.h>

#include "evlib/hdns.h"

namespace {

TEST(SockaddrTest, Literals) {
  struct Case {
    const char* text;
    bool v4;
    bool v6;
  };
  // Only a bare address counts: three octets, an attached port and brackets are each refused.
  for (Case c : {Case{"127.0.0.1", true, false}, Case{"::1", false, true}, Case{"fe80::1:2", false, true},
                 Case{"1.2.3", false, false}, Case{"1.2.3.4:53", false, false}, Case{"[::1]", false, false},
                 Case{"localhost", false, false}, Case{"", false, false}}) {
    EXPECT_EQ(is_ipv4(c.text), c.v4) << c.text;
    EXPECT_EQ(is_ipv6(c.text), c.v6) << c.text;
    EXPECT_EQ(is_ipaddr(c.text), c.v4 || c.v6) << c.text;
  }
  EXPECT_FALSE(is_ipaddr(nullptr));
}

TEST(SockaddrTest, TextAndCompare) {
  sockaddr_u a{}, b{};
  ASSERT_EQ(sockaddr_set_ipport(&a, "10.0.0.1", 80), 0);
  EXPECT_EQ(sockaddr_str(&a), "10.0.0.1:80");
  ASSERT_EQ(sockaddr_set_ipport(&b, "::1", 443), 0);
  EXPECT_EQ(sockaddr_str(&b), "[::1]:443");
  EXPECT_EQ(sockaddr_set_ip(&b, "not an address"), -1);
  EXPECT_EQ(sockaddr_str(&b), "[::1]:443");  // unchanged

  EXPECT_LT(sockaddr_compare(&a, &b), 0);  // AF_INET before AF_INET6
  sockaddr_u c = a;
  EXPECT_EQ(sockaddr_compare(&a, &c), 0);
  // Same address with another port, so equality has to take the port into account.
  sockaddr_set_port(&c, 81);
  EXPECT_NE(sockaddr_compare(&a, &c), 0);
  sockaddr_set_ipport(&c, "10.0.0.2", 80);
  // With equal ports the address decides, and swapping the arguments flips the sign.
  EXPECT_EQ(sockaddr_compare(&a, &c), -1);
  EXPECT_EQ(sockaddr_compare(&c, &a), 1);
}

TEST(SockaddrTest, ServerAddressForm) {
  struct Case {
    const char* text;
    const char* expected;  // null: refused
  };
  // A port that is 0, too large or not a number falls back to 53 instead of refusing the server;
  // 70000 cut to 16 bits would have shown up as 4464. Text after the closing bracket, a host name
  // or a second colon after an IPv4 address is refused.
  for (Case c : {Case{"8.8.4.4", "8.8.4.4:53"}, Case{"127.0.0.1:5353", "127.0.0.1:5353"},
                 Case{"127.0.0.1:0", "127.0.0.1:53"}, Case{"127.0.0.1:70000", "127.0.0.1:53"},
                 Case{"127.0.0.1:x", "127.0.0.1:53"}, Case{"::1", "[::1]:53"}, Case{"[::1]", "[::1]:53"},
                 Case{"[::1]:5300", "[::1]:5300"}, Case{"fd00::1", "[fd00::1]:53"}, Case{"[::1]x", nullptr},
                 Case{"dns.example", nullptr}, Case{"", nullptr}, Case{"1.2.3.4:5:6", nullptr}}) {
    sockaddr_u addr{};
    int r = hdns_parse_server(c.text, &addr);
    if (c.expected) {
      ASSERT_EQ(r, 0) << c.text;
      EXPECT_EQ(sockaddr_str(&addr), c.expected) << c.text;
    } else {
      EXPECT_EQ(r, -1) << c.text;
    }
  }
}

}  // namespace
