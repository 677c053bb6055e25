// The blocking resolver: the system's answers for loopback names, and through a fake
// resolver the failure table, the hints, duplicate removal and the family order.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <string>
#include <vector>

#include "dns_fake_resolver.h"
#include "nodecompat/net/dns_resolver.h"

namespace {

using dns_testing::FakeAnswer;
using dns_testing::FakeResolver;
using NodeCompat::DnsResult;
using NodeCompat::resolve_lookup;
using NodeCompat::resolve_reverse;

// Joins address and family, so comparing one list checks the texts, the families and the order
// together: "::a" of family 6 becomes "::a/6".
std::vector<std::string> texts(const DnsResult& result) {
  std::vector<std::string> out;
  for (const auto& a : result.addresses) out.push_back(a.address + "/" + std::to_string(a.family));
  return out;
}

TEST(DnsResolver, SystemAnswersForLoopbackNamesAndLiterals) {
  EXPECT_EQ(texts(resolve_lookup("localhost", 4, 0, 0)), std::vector<std::string>{"127.0.0.1/4"});
  EXPECT_EQ(texts(resolve_lookup("::1", 0, 0, 0)), std::vector<std::string>{"::1/6"});
  // An IPv4 literal asked for as IPv6 with the mapped hint.
  EXPECT_EQ(texts(resolve_lookup("127.0.0.1", 6, 0, NodeCompat::kDnsHintV4Mapped)),
            std::vector<std::string>{"::ffff:127.0.0.1/6"});
  // The .invalid domain is reserved and never resolves. The text is the system's own, so only its
  // presence is checked.
  const DnsResult missing = resolve_lookup("x.invalid", 0, 0, 0);
  EXPECT_EQ(missing.code, "ENOTFOUND");
  EXPECT_FALSE(missing.message.empty());

  const DnsResult name = resolve_reverse("127.0.0.1");
  EXPECT_EQ(name.code, "");
  EXPECT_EQ(name.hostnames, std::vector<std::string>{"localhost"});
  EXPECT_TRUE(name.addresses.empty());
}

TEST(DnsResolver, ResolverFailuresBecomeNodeCodesWithTheSystemText) {
  FakeResolver fake;
  // Statuses without a Node code of their own fold into EAI_FAIL, and EAI_ADDRFAMILY shares
  // EAI_FAMILY.
  const struct {
    int status;
    const char* code;
  } rows[] = {{EAI_NONAME, "ENOTFOUND"}, {EAI_AGAIN, "EAI_AGAIN"}, {EAI_FAMILY, "EAI_FAMILY"},
              {EAI_ADDRFAMILY, "EAI_FAMILY"}, {EAI_NODATA, "EAI_FAIL"}, {EAI_FAIL, "EAI_FAIL"},
              {EAI_SYSTEM, "EAI_FAIL"}, {EAI_MEMORY, "EAI_FAIL"}, {EAI_SERVICE, "EAI_FAIL"}};
  for (const auto& row : rows) {
    fake.answer("host", FakeAnswer{row.status, {}});
    const DnsResult result = resolve_lookup("host", 0, 0, 0);
    EXPECT_EQ(result.code, row.code) << row.status;
    // The message follows the raw status, not the folded code: EAI_MEMORY and EAI_SERVICE both
    // give EAI_FAIL but keep different texts.
    EXPECT_EQ(result.message, gai_strerror(row.status)) << row.status;
    EXPECT_TRUE(result.addresses.empty());
  }
  // The reverse path has to translate its statuses in the same way.
  fake.answer_reverse("", EAI_AGAIN);
  EXPECT_EQ(resolve_reverse("10.0.0.1").code, "EAI_AGAIN");
}

TEST(DnsResolver, FamilyAndHintsReachTheSystemCall) {
  FakeResolver fake;
  fake.answer("h", FakeAnswer{0, {{AF_INET, "10.0.0.1"}}});
  // Columns are the request's family and hints, then what getaddrinfo must receive. With 32 | 16 |
  // 8 only the ADDRCONFIG and V4MAPPED flags arrive, and kDnsHintAll alone sets no flag.
  const struct {
    int family;
    int hints;
    int ai_family;
    int ai_flags;
  } rows[] = {{0, 0, AF_UNSPEC, 0},
              {4, NodeCompat::kDnsHintAddrConfig, AF_INET, AI_ADDRCONFIG},
              {6, NodeCompat::kDnsHintV4Mapped, AF_INET6, AI_V4MAPPED},
              {0, 32 | 16 | 8, AF_UNSPEC, AI_ADDRCONFIG | AI_V4MAPPED},
              {0, NodeCompat::kDnsHintAll, AF_UNSPEC, 0}};
  for (const auto& row : rows) {
    ASSERT_EQ(resolve_lookup("h", row.family, 0, row.hints).code, "");
    const addrinfo hints = fake.last_hints();
    EXPECT_EQ(hints.ai_family, row.ai_family) << row.family;
    EXPECT_EQ(hints.ai_flags, row.ai_flags) << row.hints;
    // With one socket type asked for, getaddrinfo does not list an address again for each type.
    EXPECT_EQ(hints.ai_socktype, SOCK_STREAM);
  }
  // Family 2 must be refused before the system call, which the unchanged call count proves.
  const int before = fake.forward_calls();
  const DnsResult bad = resolve_lookup("h", 2, 0, 0);
  EXPECT_EQ(bad.code, "EAI_FAMILY");
  EXPECT_EQ(bad.message, "family must be 0, 4, or 6");
  EXPECT_EQ(fake.forward_calls(), before);
}

TEST(DnsResolver, AddressesComeOnceEachInTheAskedFamilyOrder) {
  FakeResolver fake;
  // v6 a, v4 b, v6 c, v4 d, with repeats and an entry of another family between them.
  fake.answer("multi", FakeAnswer{0, {{AF_INET6, "::a"}, {AF_INET, "10.0.0.2"}, {AF_INET, "10.0.0.2"},
                                       {AF_UNIX, ""}, {AF_INET6, "::c"}, {AF_INET6, "::a"}, {AF_INET, "10.0.0.4"}}});
  // Order 0 keeps the resolver's sequence, while 4 or 6 moves that family to the front and keeps
  // the sequence within each family. The seven entries shrink to four: two repeats and the AF_UNIX
  // entry drop out.
  const struct {
    int order;
    std::vector<std::string> expected;
  } rows[] = {{0, {"::a/6", "10.0.0.2/4", "::c/6", "10.0.0.4/4"}},
              {4, {"10.0.0.2/4", "10.0.0.4/4", "::a/6", "::c/6"}},
              {6, {"::a/6", "::c/6", "10.0.0.2/4", "10.0.0.4/4"}}};
  for (const auto& row : rows) EXPECT_EQ(texts(resolve_lookup("multi", 0, row.order, 0)), row.expected) << row.order;

  // The call itself succeeds here, but its one entry is no IP address, so the lookup must still
  // fail instead of returning an empty success.
  fake.answer("nothing-usable", FakeAnswer{0, {{AF_UNIX, ""}}});
  const DnsResult empty = resolve_lookup("nothing-usable", 0, 0, 0);
  EXPECT_EQ(empty.code, "ENOTFOUND");
  EXPECT_EQ(empty.message, "No addresses found for nothing-usable");
}

TEST(DnsResolver, ReverseLookupsParseTheAddressAndRequireAName) {
  FakeResolver fake;
  fake.answer_reverse("ip6-localhost");
  EXPECT_EQ(resolve_reverse("::1").hostnames, std::vector<std::string>{"ip6-localhost"});
  EXPECT_EQ(fake.reverse_family, AF_INET6);
  EXPECT_EQ(fake.reverse_length, sizeof(sockaddr_in6));
  // Without NI_NAMEREQD getnameinfo would hand back the numeric address as if it were a name.
  EXPECT_EQ(fake.reverse_flags, NI_NAMEREQD);

  fake.answer_reverse("", EAI_NONAME);
  const DnsResult nameless = resolve_reverse("192.0.2.1");
  EXPECT_EQ(nameless.code, "ENOTFOUND");
  EXPECT_TRUE(nameless.hostnames.empty());
  EXPECT_EQ(fake.reverse_family, AF_INET);
  // The length has to match the family's own structure, so it changes along with reverse_family.
  EXPECT_EQ(fake.reverse_length, sizeof(sockaddr_in));

  // Only complete address literals pass: a name such as localhost is not looked up first, and
  // "::1::2" has two gaps.
  for (const char* text : {"1.2.3", "", "localhost", "::1::2"}) {
    const DnsResult invalid = resolve_reverse(text);
    EXPECT_EQ(invalid.code, "EINVAL") << text;
    EXPECT_EQ(invalid.message, std::string("Invalid IP address: ") + text);
  }
}

}  // namespace
