/*
 * Drives the TCP client through name resolution, connecting, reconnecting and closing, with a
 * resolver whose only server stays silent. Callbacks arrive on the client's loop thread and are
 * recorded in Events or an atomic counter, while the test thread waits on a future or sleeps.
 * Loop-owned state such as dns_query is read inside run_on, so that it is seen on the loop's own
 * thread.
 */
#include "evlib/tcp_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "evlib/hdns.h"
#include "support/net/loop_helpers.h"
#include "support/net/peer_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using net_testing::run_on;
using net_testing::wait_value;

// The resolver asks a UDP socket that never answers, and knows no hosts file entries: a
// name other than the localhost names times out.
class TcpClientTest : public ::testing::Test {
 protected:
  // The socket stays bound but unread for the whole test. Without it, queries to that port could
  // be refused at once, and the failure would no longer come from a time-out.
  void SetUp() override {
    silent_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(silent_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(silent_, reinterpret_cast<sockaddr*>(&a), &len);
    resolv_ = dir_.write("resolv.conf", "nameserver 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\n").string();
    hosts_ = dir_.write("hosts", "").string();
    hdns_set_config_paths(resolv_.c_str(), hosts_.c_str());
  }
  void TearDown() override {
    hdns_set_config_paths(nullptr, nullptr);
    close(silent_);
  }

  testing_support::TempDir dir_;
  std::string resolv_, hosts_;
  int silent_ = -1;
};

struct Events {
  std::mutex mutex;
  std::vector<std::pair<int, int>> connections;  // status, error
  std::promise<void> done;
  size_t expected = 1;

  // The promise is fulfilled only when the count equals expected, because a second set_value would
  // throw; later events are still recorded.
  void add(const std::shared_ptr<hv::SocketChannel>& ch) {
    std::lock_guard lock(mutex);
    connections.emplace_back(ch->status(), ch->error());
    if (connections.size() == expected) done.set_value();
  }
};

TEST_F(TcpClientTest, LocalhostResolvesThroughTheLoopAndALiteralNever) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    net_testing::PeerProcess peer({"python3", testing_support::source_path("tests/evlib/tcp_peer.py"), "sink"});
    const int port = std::stoi(peer.read_line());
    hv::EventLoopThread t;
    t.start(true);
    hv::TcpClientEventLoopTmpl<> client(t.loop());
    Events events;
    client.onConnection = [&](const auto& ch) { events.add(ch); };
    uint64_t query = 0;
    run_on(t, [&] {
      client.createsocket(port, host);
      client.startResolveThenConnect();
      // Read in the same loop callback that starts the lookup, before the loop can go on to
      // process an answer. A literal leaves it 0, since no query is made.
      query = client.dns_query;
    });
    EXPECT_EQ(query != 0, std::string(host) == "localhost");
    auto done = events.done.get_future();
    wait_value(done);
    EXPECT_EQ(events.connections[0], std::make_pair(int{hv::Channel::CONNECTED}, 0));
    EXPECT_EQ(sockaddr_ip(&client.remote_addr), "127.0.0.1");
    client.channel->write("x", 1);
    client.closesocket();
    EXPECT_EQ(peer.read_line().substr(0, 2), "1 ");
    run_on(t, [] {});  // the close has run on the loop before the client and the records go
  }
}

TEST_F(TcpClientTest, UnresolvableNameFailsOnceAndTheReconnectResolvesAgain) {
  hv::TcpClient client;
  Events events;
  // Two failures are due: the first attempt and the single retry that max_retry_cnt allows.
  events.expected = 2;
  client.onConnection = [&](const auto& ch) { events.add(ch); };
  client.setConnectTimeout(100);
  hv::reconn_setting_t reconnect;
  reconnect.min_delay = 50;
  reconnect.max_retry_cnt = 1;
  client.setReconnect(&reconnect);
  client.createsocket(80, "nothing.test");
  client.start();
  // Taking the future after start() loses nothing, since the promise keeps its result even if both
  // failures have already come.
  auto done = events.done.get_future();
  wait_value(done);
  const std::pair<int, int> failed{hv::Channel::CLOSED, hv::ERR_CONNECT_NOT_STARTED};
  EXPECT_EQ(events.connections, (std::vector<std::pair<int, int>>{failed, failed}));
  // events is declared after client and is destroyed first, so the client has to stop while the
  // record its callback refers to still exists.
  client.stop(true);
}

TEST_F(TcpClientTest, ClosesocketDuringResolutionConnectsNothing) {
  hv::EventLoopThread t;
  t.start(true);
  hv::TcpClientEventLoopTmpl<> client(t.loop());
  std::atomic<int> calls{0};
  client.onConnection = [&](const auto&) { ++calls; };
  client.setConnectTimeout(100);
  client.createsocket(80, "pending.test");
  run_on(t, [&] {
    client.startResolveThenConnect();
    EXPECT_NE(client.dns_query, 0u);
  });
  client.closesocket();
  // The query is checked on the loop after the close was requested from this thread, so it shows
  // that closing cleared the pending lookup.
  run_on(t, [&] { EXPECT_EQ(client.dns_query, 0u); });
  usleep(600 * 1000);  // past every time-out of the cancelled query
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
