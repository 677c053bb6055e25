/*
 * Exercises listening servers from both sides: NetMgr calls and owner events on one, plain kernel
 * sockets on the other. The plain connects show whether a port is really open, whatever NetMgr
 * reports about itself. The tests follow a server from Listen through Connection and Drop events
 * to ServerClose, which comes only after its accepted sockets have closed, and then through
 * listening again. Calls answer at once with a small code, while later results arrive as events
 * that must be waited for.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "evlib/sockaddr_u.h"
#include "net_test_support.h"
#include "support/eventually.h"

namespace net_test {
namespace {

using NodeCompat::NetListenOptions;
using NodeCompat::NetMgr;
using K = NetEventKind;

// A blocking connect from outside NetMgr: 0, or the errno it failed with.
int plain_connect(const char* ip, int port, int* out_fd = nullptr) {
  sockaddr_u a{};
  sockaddr_set_ipport(&a, ip, port);
  const int fd = socket(a.sa.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int rc = connect(fd, &a.sa, sockaddr_len(&a)) == 0 ? 0 : errno;
  // On success the caller owns the descriptor and must close it; without out_fd the connection is
  // closed again before returning. The errno was saved in rc first, because close may overwrite
  // it.
  if (out_fd && rc == 0) {
    *out_fd = fd;
  } else {
    close(fd);
  }
  return rc;
}

TEST(NetServer, PortZeroListensOnAChosenPort) {
  Owner owner;
  const int32_t server = listen_on(owner, "127.0.0.1", 0);
  const NetEvent listening = owner.wait_event(K::Listening);
  EXPECT_EQ(listening.serverId, server);
  EXPECT_EQ(listening.local.address, "127.0.0.1");
  EXPECT_GT(listening.local.port, 0);
  ASSERT_TRUE(NetMgr::ServerAddress(server).has_value());
  EXPECT_EQ(NetMgr::ServerAddress(server)->port, listening.local.port);
  // A server that is already listening refuses a second Listen with 2 and keeps its address.
  EXPECT_EQ(NetMgr::Listen(server, {}), 2);
  const auto snap = NetMgr::ServerSnapshot(server);
  EXPECT_TRUE(snap.listening && snap.noConnections);
  EXPECT_EQ(snap.maxConnections, -1);

  const int32_t client = connect_to(owner, listening.local.port);
  const NetEvent connection = owner.wait_event(K::Connection);
  EXPECT_EQ(connection.serverId, server);
  EXPECT_EQ(connection.generation, 1u);
  // Ties the two ends together: the port the server sees as remote is the client's own local port.
  EXPECT_EQ(connection.remote.port, NetMgr::Snapshot(client).local.port);
  EXPECT_EQ(NetMgr::Snapshot(connection.socketId).serverId, server);
  EXPECT_EQ(NetMgr::ServerSnapshot(server).connections, 1);
}

TEST(NetServer, IPv6OnlyDecidesWhetherIPv4Reaches) {
  for (uint8_t v6only : {0, 1}) {
    Owner owner;
    NetListenOptions options;
    options.ipv6Only = v6only;
    const int32_t server = listen_on(owner, "::", 0, options);
    const auto bound = *NetMgr::ServerAddress(server);
    EXPECT_EQ(bound.address, "::");
    EXPECT_EQ(bound.family, 6);
    // With v6only 0 the socket bound to :: also takes IPv4, so the connect gives 0; with 1 it is
    // refused. The cast makes the failure text show a number, as a uint8_t would print as a
    // character.
    EXPECT_EQ(plain_connect("127.0.0.1", bound.port), v6only ? ECONNREFUSED : 0) << int(v6only);
    EXPECT_EQ(plain_connect("::1", bound.port), 0);
  }
}

TEST(NetServer, ListenFailuresAreErrorEvents) {
  Owner owner;
  const int32_t first = listen_on(owner, "::", 0);
  const int port = NetMgr::ServerAddress(first)->port;
  const int32_t second = NetMgr::CreateServer(owner.key(), {});
  NetListenOptions options;
  options.host = "::";
  options.port = port;
  // Code 6 means the attempt itself failed and an Error event carries the details; the 4 further
  // down rejects an argument.
  EXPECT_EQ(NetMgr::Listen(second, options), 6);
  NetEvent error = owner.wait_event(K::Error);
  EXPECT_EQ(error.serverId, second);
  EXPECT_EQ(error.socketId, 0);
  EXPECT_EQ(error.error.code, "EADDRINUSE");
  EXPECT_EQ(error.error.syscall, "listen");
  // The three colons are the address :: followed by the separator, so port 40000 reads as
  // :::40000.
  EXPECT_EQ(error.error.message, "listen EADDRINUSE: address already in use :::" + std::to_string(port));
  EXPECT_FALSE(NetMgr::ServerSnapshot(second).listening);

  // Drops the EADDRINUSE event, which the next wait would otherwise return. Port 0 rules out
  // another address clash, leaving reusePort as the only cause of failure.
  owner.events.clear();
  options.port = 0;
  options.reusePort = 1;
  EXPECT_EQ(NetMgr::Listen(second, options), 6);
  EXPECT_EQ(owner.wait_event(K::Error).error.code, "EOPNOTSUPP");

  options.reusePort = 0;
  options.backlog = 0;
  EXPECT_EQ(NetMgr::Listen(second, options), 4);
  // Back to a valid backlog, so that the port, above the limit of 65535, is the only thing wrong.
  options.backlog = 511;
  options.port = 70000;
  EXPECT_EQ(NetMgr::Listen(second, options), 4);
}

TEST(NetServer, TheWildcardListenerServesBothFamilies) {
  Owner owner;
  const int32_t server = listen_on(owner, "", 0);
  const auto bound = *NetMgr::ServerAddress(server);
  EXPECT_EQ(bound.address, "::");
  EXPECT_EQ(plain_connect("127.0.0.1", bound.port), 0);
}

TEST(NetServer, MaxConnectionsDropsAndAcceptsAgainAfterAClose) {
  Owner owner;
  const int32_t server = listen_on(owner, "127.0.0.1", 0);
  const int port = NetMgr::ServerAddress(server)->port;
  EXPECT_FALSE(NetMgr::SetMaxConnections(server, -2));
  ASSERT_TRUE(NetMgr::SetMaxConnections(server, 2));
  int fds[3] = {-1, -1, -1};
  // All three connects succeed, even the one over the limit of 2: the kernel completes the
  // handshake before the server accepts and drops the connection.
  for (int& fd : fds) ASSERT_EQ(plain_connect("127.0.0.1", port, &fd), 0);
  const NetEvent drop = owner.wait_event(K::Drop);
  EXPECT_EQ(drop.serverId, server);
  EXPECT_EQ(drop.local.port, port);
  EXPECT_GT(drop.remote.port, 0);
  ASSERT_TRUE(owner.wait_for([](const auto& evs) {
    return std::count_if(evs.begin(), evs.end(), [](const NetEvent& ev) { return ev.kind == K::Connection; }) == 2;
  }));
  EXPECT_EQ(NetMgr::ServerSnapshot(server).connections, 2);
  // Returns the earliest Connection already collected, which belongs to fds[0], the first to
  // connect.
  const int32_t firstAccepted = owner.wait_event(K::Connection).socketId;

  // The peer's end leaves the accepted socket half open until its script side lets go.
  close(fds[0]);
  owner.wait_event(K::End, firstAccepted);
  // A half open socket still takes up a place; only its Close brings the count from 2 to 1.
  EXPECT_EQ(NetMgr::ServerSnapshot(server).connections, 2);
  NetMgr::Destroy(firstAccepted);
  owner.wait_event(K::Close, firstAccepted);
  EXPECT_EQ(NetMgr::ServerSnapshot(server).connections, 1);
  owner.take();  // an accepted socket leaves the registry after its close
  EXPECT_FALSE(NetMgr::Snapshot(firstAccepted).found);
  // Removes the earlier Drop and Connection events, so the checks below speak of the new
  // connection alone.
  owner.events.clear();
  int again = -1;
  ASSERT_EQ(plain_connect("127.0.0.1", port, &again), 0);
  owner.wait_event(K::Connection);
  EXPECT_FALSE(has_kind(owner.events, K::Drop));
  for (int fd : {fds[1], fds[2], again}) close(fd);
}

TEST(NetServer, CloseWaitsForTheLastConnection) {
  Owner owner;
  const int32_t idle = NetMgr::CreateServer(owner.key(), {});
  // CloseServer gives 2 for a server that is not listening, 0 when the close begins and 3 while
  // one is already under way.
  EXPECT_EQ(NetMgr::CloseServer(idle), 2);

  const int32_t server = listen_on(owner, "127.0.0.1", 0);
  const int port = NetMgr::ServerAddress(server)->port;
  const int32_t client = connect_to(owner, port);
  const int32_t accepted = owner.wait_event(K::Connection).socketId;
  EXPECT_EQ(NetMgr::CloseServer(server), 0);
  EXPECT_EQ(NetMgr::CloseServer(server), 3);
  EXPECT_FALSE(NetMgr::ServerAddress(server).has_value());
  // The listening socket goes on the net loop: no new connections once it has.
  int refused = 0;
  EXPECT_TRUE(testing_support::eventually([&] { return (refused = plain_connect("127.0.0.1", port)) == ECONNREFUSED; }))
      << refused;
  // Gives a ServerClose sent too early the time to arrive, as its absence can't be waited for.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  owner.take();
  EXPECT_FALSE(has_kind(owner.events, K::ServerClose));
  EXPECT_TRUE(NetMgr::Snapshot(accepted).connected);

  // The last connection ends by a reset from its peer: its Close, then the server's.
  NetMgr::ResetAndDestroy(client);
  owner.wait_event(K::ServerClose);
  std::vector<K> order;
  for (const auto& ev : owner.events) {
    // The client belongs to the same owner and has a Close of its own, so only the accepted
    // socket's is kept.
    if ((ev.kind == K::Close && ev.socketId == accepted) || ev.kind == K::ServerClose) order.push_back(ev.kind);
  }
  EXPECT_EQ(order, (std::vector<K>{K::Close, K::ServerClose}));
  EXPECT_TRUE(NetMgr::ServerSnapshot(server).closed);

  // Closed servers listen again, under a new generation.
  NetListenOptions options;
  options.host = "127.0.0.1";
  EXPECT_EQ(NetMgr::Listen(server, options), 0);
  EXPECT_EQ(NetMgr::ServerSnapshot(server).generation, 2u);
  EXPECT_EQ(NetMgr::CloseServer(server), 0);
  // Without this the wait would return the first ServerClose, of generation 1.
  owner.events.clear();
  EXPECT_EQ(owner.wait_event(K::ServerClose).generation, 2u);  // at once: nothing was open
}

TEST(NetServer, TheClosedReportFollowsTheListenersClose) {
  Owner owner;
  const int32_t server = listen_on(owner, "127.0.0.1", 0);
  NetListenOptions options;
  options.host = "127.0.0.1";
  options.port = NetMgr::ServerAddress(server)->port;
  // The probe comes from another loopback address, so it can never be a connect of the port
  // to itself while nothing listens there.
  sockaddr_u from{};
  sockaddr_set_ipport(&from, "127.0.0.2", 0);
  sockaddr_u to{};
  sockaddr_set_ipport(&to, "127.0.0.1", options.port);
  // Repeated because a report sent before the socket is closed would lose the race only now and
  // then. Each round ends with the server listening again on the same port, ready for the next
  // close.
  for (int round = 0; round < 200; ++round) {
    owner.events.clear();
    ASSERT_EQ(NetMgr::CloseServer(server), 0) << round;
    owner.wait_event(K::ServerClose);
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(probe, &from.sa, sockaddr_len(&from)), 0);
    // Tried once, right after ServerClose and with no polling: by then the port must refuse.
    const int connected = connect(probe, &to.sa, sockaddr_len(&to)) == 0 ? 0 : errno;
    close(probe);
    ASSERT_EQ(connected, ECONNREFUSED) << "round " << round;
    ASSERT_EQ(NetMgr::Listen(server, options), 0) << "round " << round;  // no EADDRINUSE
  }
}

}  // namespace
}  // namespace net_test
