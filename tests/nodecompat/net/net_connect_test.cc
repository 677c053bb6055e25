/*
 * Drives NetMgr sockets through connecting and checks the returned codes, the order of events and
 * the snapshots. A test creates a socket under an Owner's key, calls Connect, and reads the
 * outcome from the events that the owner collects. Literals skip the lookup, while names get their
 * candidates from a lookup function that the fake puts in for the whole process, so it has to be
 * taken out again. Loopback peers that accept, refuse or stay silent make an attempt succeed, fail
 * or time out. Connect gives 0 once an attempt is under way and another number for each kind of
 * refusal.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "evlib/sockaddr_u.h"
#include "net_test_support.h"
#include "nodecompat/net/net_lookup.h"

namespace net_test {
namespace {

using NodeCompat::NetConnectOptions;
using NodeCompat::NetMgr;
using K = NetEventKind;

// Starts from a zeroed structure, so that the fields the call leaves alone hold no stray bytes.
sockaddr_u address(const char* ip, int port) {
  sockaddr_u a{};
  sockaddr_set_ipport(&a, ip, port);
  return a;
}

// Feeds fixed candidate lists to connects, whatever the hosts file holds.
class FakeResolver {
 public:
  // The list is captured by value, because the lookup runs after this constructor's parameter is
  // gone.
  explicit FakeResolver(std::vector<sockaddr_u> answer, int status = 0) {
    NodeCompat::set_net_lookup_for_testing([answer, status](const char*, int, const addrinfo& hints) {
      NodeCompat::NetLookupResult result{status, {}};
      for (const auto& a : answer) {
        // Honours the requested family as the system would; this is what leaves only IPv4
        // candidates when a test sets family 4.
        if (hints.ai_family == AF_UNSPEC || hints.ai_family == a.sa.sa_family) result.addresses.push_back(a);
      }
      return result;
    });
  }
  // Clears the function, so that no later test gets this list.
  ~FakeResolver() { NodeCompat::set_net_lookup_for_testing({}); }
};

NetConnectOptions to(const std::string& host, int port) {
  NetConnectOptions o;
  o.host = host;
  o.port = port;
  return o;
}

// Serves as the condition for wait_for; Close is the last event of a failed connect, so the whole
// sequence is there once it holds.
bool closed(const std::vector<NetEvent>& evs) { return has_kind(evs, K::Close); }

TEST(NetConnect, AnAddressLiteralConnectsWithoutLookup) {
  Peer peer("sink");
  Owner owner;
  const int32_t id = NetMgr::CreateSocket(owner.key(), {});
  ASSERT_EQ(NetMgr::Connect(id, to("127.0.0.1", peer.port), {}), 0);
  const NetEvent connect = owner.wait_event(K::Connect, id);
  owner.wait_event(K::Ready, id);
  // No Lookup event may appear, since the host is already an address.
  EXPECT_EQ(kinds_of(owner.events, id), (std::vector<K>{K::ConnectionAttempt, K::Connect, K::Ready}));
  EXPECT_EQ(connect.remote.address, "127.0.0.1");
  EXPECT_EQ(connect.remote.port, peer.port);
  EXPECT_EQ(connect.local.family, 4);
  EXPECT_GT(owner.wakes(), 0);
  const auto snap = NetMgr::Snapshot(id);
  EXPECT_TRUE(snap.connected && snap.readable && snap.writable);
  // A socket that is already connected refuses another connect with 3.
  EXPECT_EQ(NetMgr::Connect(id, to("127.0.0.1", peer.port), {}), 3);
}

TEST(NetConnect, ANameGivesOneLookupPerCandidateInterleavedAndDeduplicated) {
  Peer peer("sink");
  FakeResolver resolver({address("127.0.0.1", peer.port), address("127.0.0.1", peer.port), address("::1", peer.port),
                         address("127.0.0.2", peer.port)});
  Owner owner;
  const int32_t id = NetMgr::CreateSocket(owner.key(), {});
  ASSERT_EQ(NetMgr::Connect(id, to("peer.test", peer.port), {}), 0);
  owner.wait_event(K::Ready, id);
  std::vector<std::string> looked;
  for (const auto& ev : owner.events) {
    if (ev.kind == K::Lookup) {
      looked.push_back(ev.remote.address);
      EXPECT_EQ(ev.host, "peer.test");
    }
  }
  EXPECT_EQ(looked, (std::vector<std::string>{"::1", "127.0.0.1", "127.0.0.2"}));
  // Only the first four events are compared: all lookups must be reported before the first attempt
  // starts.
  auto kinds = kinds_of(owner.events, id);
  EXPECT_EQ(std::vector<K>(kinds.begin(), kinds.begin() + 4), (std::vector<K>{K::Lookup, K::Lookup, K::Lookup,
                                                                              K::ConnectionAttempt}));
  // The peer listens on IPv4 only: ::1 is refused, 127.0.0.1 wins.
  EXPECT_EQ(NetMgr::Snapshot(id).remote.address, "127.0.0.1");
  const auto tried = NetMgr::Snapshot(id).attemptedAddresses;
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_EQ(tried[0].address, "::1");

  // Without interleaving, every IPv6 candidate comes first; family 4 keeps only IPv4.
  const int32_t plain = NetMgr::CreateSocket(owner.key(), {});
  auto options = to("peer.test", peer.port);
  options.family = 4;
  ASSERT_EQ(NetMgr::Connect(plain, options, {}), 0);
  owner.wait_event(K::Ready, plain);
  EXPECT_EQ(NetMgr::Snapshot(plain).attemptedAddresses.front().address, "127.0.0.1");
}

TEST(NetConnect, ASilentCandidateIsCutAndEveryFailureIsNested) {
  SilentListener silent;
  const int refused = refused_port();
  // Each candidate carries its own port, and both are IPv4, so the silent one is tried first.
  FakeResolver resolver({address("127.0.0.1", silent.port()), address("127.0.0.2", refused)});
  Owner owner;
  const int32_t id = NetMgr::CreateSocket(owner.key(), {});
  // Nothing listens for this test on 4321. The number appears only in the socket's own error,
  // which names the host and port asked for, while the nested errors name the real endpoints.
  auto options = to("two.test", 4321);
  // This limit applies because another candidate follows; it moves the connect on instead of
  // ending it.
  options.autoSelectFamilyAttemptTimeout = 100;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(NetMgr::Connect(id, options, {}), 0);
  ASSERT_TRUE(owner.wait_for(closed));
  // Cut by the attempt's time-out, not by the system's, which gives up only after minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
  EXPECT_EQ(kinds_of(owner.events, id),
            (std::vector<K>{K::Lookup, K::Lookup, K::ConnectionAttempt, K::ConnectionAttemptTimeout,
                            K::ConnectionAttempt, K::ConnectionAttemptFailed, K::Error, K::Close}));
  // The summary takes its code from the last attempt, so it says ECONNREFUSED although the first
  // one timed out.
  const NetEvent error = owner.wait_event(K::Error, id);
  EXPECT_EQ(error.error.syscall, "connect");
  EXPECT_EQ(error.error.message, "connect ECONNREFUSED two.test:4321");
  ASSERT_EQ(error.nestedErrors.size(), 2u);
  EXPECT_EQ(error.nestedErrors[0].code, "ETIMEDOUT");
  EXPECT_EQ(error.nestedErrors[0].message, "connect ETIMEDOUT 127.0.0.1:" + std::to_string(silent.port()));
  EXPECT_EQ(error.nestedErrors[1].message, "connect ECONNREFUSED 127.0.0.2:" + std::to_string(refused));
  EXPECT_EQ(owner.wait_event(K::Close, id).hadError, 1);
}

TEST(NetConnect, TheLastCandidateRunsToItsConnectTimeout) {
  SilentListener silent;
  Owner owner;
  const int32_t id = NetMgr::CreateSocket(owner.key(), {});
  auto options = to("127.0.0.1", silent.port());
  // With no candidate to move on to, the attempt is bounded by connectTimeout, and it ends as a
  // failed attempt without a ConnectionAttemptTimeout event.
  options.connectTimeout = 700;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(NetMgr::Connect(id, options, {}), 0);
  ASSERT_TRUE(owner.wait_for(closed));
  // The 50 milliseconds below the limit allow for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(650));
  EXPECT_EQ(kinds_of(owner.events, id),
            (std::vector<K>{K::ConnectionAttempt, K::ConnectionAttemptFailed, K::Error, K::Close}));
  // A single attempt's error is the socket's error.
  const NetEvent error = owner.wait_event(K::Error, id);
  EXPECT_EQ(error.error.code, "ETIMEDOUT");
  EXPECT_TRUE(error.nestedErrors.size() == 1);
}

TEST(NetConnect, RefusedOptionsAndCandidatesChangeNothing) {
  Owner owner;
  const int32_t id = NetMgr::CreateSocket(owner.key(), {});
  // The rows break one rule each: an empty host, a port above 65535, a family other than 0, 4 or
  // 6, an attempt limit of zero and a negative connect limit.
  NetConnectOptions bad[5] = {to("", 80), to("127.0.0.1", 65536), to("127.0.0.1", 80), to("127.0.0.1", 80),
                              to("127.0.0.1", 80)};
  bad[2].family = 5;
  bad[3].autoSelectFamilyAttemptTimeout = 0;
  bad[4].connectTimeout = -1;
  for (const auto& o : bad) EXPECT_EQ(NetMgr::Connect(id, o, {}), 4);

  // The callback judges candidates before any attempt. Turning all of them down gives 6, and the
  // socket stays pending with no event sent.
  EXPECT_EQ(NetMgr::Connect(id, to("127.0.0.1", 80), [](const NodeCompat::NetAddress&) { return false; }), 6);
  EXPECT_TRUE(NetMgr::Snapshot(id).pending);
  EXPECT_FALSE(NetMgr::Snapshot(id).connecting);
  owner.take();
  EXPECT_TRUE(owner.events.empty());
}

TEST(NetConnect, AFailedLookupClosesTheSocket) {
  FakeResolver resolver({}, EAI_NONAME);
  Owner owner;
  const int32_t id = NetMgr::CreateSocket(owner.key(), {});
  EXPECT_EQ(NetMgr::Connect(id, to("nowhere.invalid", 80), {}), 5);
  // No waiting is needed: the events are already queued when Connect returns 5.
  owner.take();
  EXPECT_EQ(kinds_of(owner.events, id), (std::vector<K>{K::Lookup, K::Error, K::Close}));
  // The Lookup event carries the failure itself, ahead of the Error event.
  EXPECT_EQ(owner.events[0].error.code, "ENOTFOUND");
  EXPECT_EQ(owner.events[0].error.message, "getaddrinfo ENOTFOUND nowhere.invalid");
  EXPECT_EQ(owner.events[0].host, "nowhere.invalid");

  // Replaces the first answer for the rest of the test. EAI_AGAIN keeps its name, whereas
  // EAI_NONAME above became ENOTFOUND.
  FakeResolver again({}, EAI_AGAIN);
  const int32_t other = NetMgr::CreateSocket(owner.key(), {});
  EXPECT_EQ(NetMgr::Connect(other, to("later.invalid", 80), {}), 5);
  EXPECT_EQ(owner.wait_event(K::Error, other).error.code, "EAI_AGAIN");
}

TEST(NetConnect, ALocalBindFailureNamesBind) {
  Peer peer("sink");
  Owner owner;
  const struct {
    const char* localAddress;
    const char* code;
  } cases[] = {{"192.0.2.1", "EADDRNOTAVAIL"}, {"not-an-address", "EINVAL"}};
  for (const auto& c : cases) {
    const int32_t id = NetMgr::CreateSocket(owner.key(), {});
    auto options = to("127.0.0.1", peer.port);
    options.localAddress = c.localAddress;
    // A bad local address is not refused up front: Connect starts, and the failure arrives as
    // events.
    ASSERT_EQ(NetMgr::Connect(id, options, {}), 0);
    const NetEvent failed = owner.wait_event(K::ConnectionAttemptFailed, id);
    EXPECT_EQ(failed.error.syscall, "bind");
    EXPECT_EQ(failed.error.code, c.code);
    // The error names the local address, not the peer's.
    EXPECT_EQ(failed.error.address, c.localAddress);
    EXPECT_EQ(owner.wait_event(K::Error, id).error.syscall, "bind");
  }
}

TEST(NetConnect, DestroyWhileAttemptingGivesOneCloseWithoutError) {
  SilentListener silent;
  Owner owner;
  const int32_t id = NetMgr::CreateSocket(owner.key(), {});
  ASSERT_EQ(NetMgr::Connect(id, to("127.0.0.1", silent.port()), {}), 0);
  // Makes sure that the attempt is really under way before it is destroyed.
  owner.wait_event(K::ConnectionAttempt, id);
  NetMgr::Destroy(id);
  // The second call must not produce a second Close.
  NetMgr::Destroy(id);
  const NetEvent close = owner.wait_event(K::Close, id);
  EXPECT_EQ(close.hadError, 0);
  // An event that must not come cannot be waited for, so a late one gets a short time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  owner.take();
  EXPECT_EQ(kinds_of(owner.events, id), (std::vector<K>{K::ConnectionAttempt, K::Close}));
}

TEST(NetConnect, WritesQueuedBeforeAFailedConnectFailWithItsError) {
  SilentListener silent;
  Owner owner;
  const int32_t id = NetMgr::CreateSocket(owner.key(), {});
  EXPECT_FALSE(NetMgr::Write(id, "too early").accepted);  // an idle socket takes no writes
  auto options = to("127.0.0.1", silent.port());
  options.connectTimeout = 300;
  ASSERT_EQ(NetMgr::Connect(id, options, {}), 0);
  // A write is taken as soon as the connect is under way, but it only waits in the buffer: "hello"
  // counts as 5 bytes there.
  const auto queued = NetMgr::Write(id, "hello");
  ASSERT_TRUE(queued.accepted);
  EXPECT_FALSE(queued.completedSync);
  EXPECT_EQ(NetMgr::Snapshot(id).bufferSize, 5u);
  ASSERT_TRUE(owner.wait_for(closed));
  // The queued write is settled before Error and Close, so its owner hears the result while the
  // socket still has events to come.
  EXPECT_EQ(kinds_of(owner.events, id), (std::vector<K>{K::ConnectionAttempt, K::ConnectionAttemptFailed,
                                                        K::WriteDone, K::Error, K::Close}));
  const NetEvent done = owner.wait_event(K::WriteDone, id);
  EXPECT_EQ(done.writeId, queued.writeId);
  EXPECT_EQ(done.ok, 0);
  // The write fails with the connect's own error, not with a general one about a closed socket.
  EXPECT_EQ(done.error.message, "connect ETIMEDOUT 127.0.0.1:" + std::to_string(silent.port()));
  EXPECT_EQ(NetMgr::Snapshot(id).bufferSize, 0u);
}

TEST(NetConnect, AClosedSocketConnectsAgainUnderANewGeneration) {
  Owner owner;
  SilentListener held;
  const int32_t id = NetMgr::CreateSocket(owner.key(), {});
  ASSERT_EQ(NetMgr::Connect(id, to("127.0.0.1", refused_port()), {}), 0);
  ASSERT_TRUE(owner.wait_for(closed));
  // Drops the first run's events, so that the waits below cannot match them.
  owner.events.clear();
  // The listener's queue is full: the new connect stays under way until the test makes room.
  ASSERT_EQ(NetMgr::Connect(id, to("127.0.0.1", held.port()), {}), 0);
  // A connect already under way refuses another with 2, and the first one carries on.
  EXPECT_EQ(NetMgr::Connect(id, to("127.0.0.1", held.port()), {}), 2);
  ASSERT_TRUE(NetMgr::Write(id, "again").accepted);
  const int accepted = held.admit_next();
  ASSERT_GE(accepted, 0);
  owner.wait_event(K::Connect, id);
  std::string got;
  char chunk[16];
  pollfd readable{accepted, POLLIN, 0};
  // The bytes may come in pieces, so reading goes on until all five are there. Poll gives up after
  // a minute, so a lost write fails the comparison instead of hanging the test.
  while (got.size() < 5 && poll(&readable, 1, 60000) == 1) {
    const ssize_t n = read(accepted, chunk, sizeof chunk);
    // Stops on an error or when the other side has closed, where poll would keep reporting the
    // descriptor as ready.
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  close(accepted);
  EXPECT_EQ(got, "again");
  // The id stays the same across both runs; the generation is what tells the second connect from
  // the first.
  EXPECT_EQ(NetMgr::Snapshot(id).generation, 2u);
}

}  // namespace
}  // namespace net_test
