#include "evlib/hio.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "content/sha256.h"
#include "evlib/channel.h"
#include "evlib/event_loop_thread.h"
#include "evlib/hevent.h"
#include "support/net/loop_helpers.h"
#include "support/net/peer_process.h"
#include "support/net/refused_port.h"
#include "support/eventually.h"
#include "support/subprocess.h"

namespace {

using net_testing::run_on;
using net_testing::wait_value;
using net_testing::int_option;

std::string pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return bytes;
}

struct Peer {
  explicit Peer(const std::string& mode)
      : process({"python3", testing_support::source_path("tests/evlib/tcp_peer.py"), mode}),
        port(std::stoi(process.read_line())) {}
  net_testing::PeerProcess process;
  int port;
};

// A client connection made on the loop thread, with its ends reported through promises.
struct Client {
  std::unique_ptr<hv::SocketChannel> channel;
  std::promise<void> connected;
  std::promise<int> closed;  // the io's error number
  std::atomic<size_t> written{0};

  // `sndbuf` > 0 fixes the send buffer, so that large writes have to wait in the queue.
  void connect(hv::EventLoopThread& t, int port, int timeout_ms = 0, int sndbuf = 0) {
    run_on(t, [&] {
      hio_t* io = hio_create_socket(t.hloop(), AF_INET, HIO_TYPE_TCP);
      ASSERT_NE(io, nullptr);
      if (sndbuf > 0) setsockopt(hio_fd(io), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      sockaddr_u addr{};
      sockaddr_set_ipport(&addr, "127.0.0.1", port);
      hio_set_peeraddr(io, &addr);
      channel = std::make_unique<hv::SocketChannel>(io);
      channel->onconnect = [this] { connected.set_value(); };
      channel->onclose = [this] { closed.set_value(channel->error()); };
      channel->onwrite = [this](hv::Buffer* b) { written += b->size(); };
      channel->startConnect(timeout_ms);
    });
  }
  // Connects and waits until the connection is made.
  void open(hv::EventLoopThread& t, int port, int sndbuf = 0) {
    connect(t, port, 0, sndbuf);
    auto made = connected.get_future();
    wait_value(made);
  }
  void release(hv::EventLoopThread& t) {
    run_on(t, [&] { channel.reset(); });
  }
};

// The sink peer's report matches every byte sent, in order.
void expect_peer_read(Peer& peer, const std::string& all) {
  std::istringstream report(peer.process.read_line());
  size_t count = 0;
  std::string digest;
  report >> count >> digest;
  EXPECT_EQ(count, all.size());
  EXPECT_EQ(digest, sha256_hex(all.data(), all.size()));
}

TEST(HioTest, LargeWritesFromAnotherThreadArriveWholeAndCloseWaitsForThem) {
  Peer peer("sink");
  hv::EventLoopThread t;
  t.start(true);
  Client c;
  c.open(t, peer.port, 64 * 1024);
  EXPECT_TRUE(c.channel->isConnected());

  // From this thread, then from the loop thread, where nothing drains between the writes and
  // the close: the close finds bytes queued and waits for them. Writes are copied, hand their
  // string over (its head may go out at once and the rest wait in the queue), or lend a block
  // that the queue keeps alive until it is sent and lets go of then. Together they stay under
  // the queue's bound even if the peer has read nothing yet.
  std::string all;
  std::vector<std::weak_ptr<const std::string>> lent;
  auto write = [&](std::string chunk, unsigned i) {
    const int size = static_cast<int>(chunk.size());
    all += chunk;
    if (i % 3 == 0) return c.channel->write(chunk.data(), chunk.size()) == size;
    if (i % 3 == 1) return c.channel->write(std::move(chunk)) == size;
    auto block = std::make_shared<const std::string>(std::move(chunk));
    lent.push_back(block);
    return c.channel->write(hio_bytes(block, block->data(), block->size())) == size;
  };
  for (unsigned i = 0; i < 3; ++i) ASSERT_TRUE(write(pattern(1u * 1024 * 1024 + i, i), i));
  run_on(t, [&] {
    for (unsigned i = 3; i < 6; ++i) ASSERT_TRUE(write(pattern(3u * 1024 * 1024 + i, i), i));
    EXPECT_GT(hio_write_bufsize(c.channel->io()), 0u);
    ASSERT_EQ(lent.size(), 2u);
    EXPECT_FALSE(lent.back().expired()) << "a queued loan is held by the queue alone";
    EXPECT_EQ(hio_close(c.channel->io()), 0);
    EXPECT_TRUE(hio_is_opened(c.channel->io()));
  });
  auto closed = c.closed.get_future();
  EXPECT_EQ(wait_value(closed), 0);
  // Reported: writes that went out whole, and queued remainders as they drained.
  EXPECT_GT(c.written.load(), 0u);
  EXPECT_LE(c.written.load(), all.size());
  expect_peer_read(peer, all);
  for (const auto& block : lent) EXPECT_TRUE(block.expired());
  c.release(t);
}

TEST(HioTest, QueueAboveTheBoundFailsWithOverLimitAndCloses) {
  Peer peer("idle");
  hv::EventLoopThread t;
  t.start(true);
  Client c;
  c.connect(t, peer.port);
  auto connected = c.connected.get_future();
  wait_value(connected);
  std::string big = pattern(20u * 1024 * 1024, 7);
  int result = 0;
  run_on(t, [&] { result = c.channel->write(big.data(), big.size()); });
  EXPECT_EQ(result, -1);
  auto closed = c.closed.get_future();
  EXPECT_EQ(wait_value(closed), ERR_OVER_LIMIT);
  EXPECT_FALSE(c.channel->isOpened());
  EXPECT_EQ(c.channel->write("x", 1), -1);
  c.release(t);
}

TEST(HioTest, AnEndedPeerThatReadsNothingYetGetsTheQueuedBytesWithoutAPollForInput) {
  Peer peer("endthenread");
  hv::EventLoopThread t;
  t.start(true);
  Client c;
  c.open(t, peer.port, 64 * 1024);
  const std::string all = pattern(4u * 1024 * 1024, 3);
  run_on(t, [&] {
    ASSERT_EQ(c.channel->startRead(), 0);
    ASSERT_EQ(c.channel->write(all.data(), all.size()), static_cast<int>(all.size()));
  });
  // The peer's end closes the connection once the queue has drained; until then there is
  // nothing left to read, and polling for input would report the same end on every turn.
  hio_t* io = c.channel->io();
  bool ended = false;
  ASSERT_TRUE(testing_support::eventually([&] {
    run_on(t, [&] { ended = io->input_ended; });
    return ended;
  }));
  run_on(t, [&] {
    EXPECT_TRUE(io->close_pending);
    EXPECT_GT(hio_write_bufsize(io), 0u);
    EXPECT_EQ(io->poll_events & UV_READABLE, 0);
    EXPECT_NE(io->poll_events & UV_WRITABLE, 0);
  });
  kill(peer.process.pid(), SIGUSR1);
  auto closed = c.closed.get_future();
  EXPECT_EQ(wait_value(closed), 0);
  expect_peer_read(peer, all);
  c.release(t);
}

TEST(HioTest, ConnectFailuresCarryTheSocketError) {
  // A listener that never accepts, its backlog filled, lets SYNs go unanswered.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_u addr{};
  sockaddr_set_ipport(&addr, "127.0.0.1", 0);
  ASSERT_EQ(bind(listener, &addr.sa, sockaddr_len(&addr)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, &addr.sa, &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, &addr.sa, sockaddr_len(&addr));
    fillers.push_back(fd);
  }
  // Once one filler's handshake is done the queue is full: a zero backlog holds one.
  EXPECT_TRUE(testing_support::eventually([&] {
    for (int fd : fillers) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 0) == 1 && int_option(fd, SOL_SOCKET, SO_ERROR) == 0) return true;
    }
    return false;
  }));

  struct Case {
    int port;
    int expected;
  };
  for (Case c : {Case{sockaddr_port(&addr), ETIMEDOUT}, Case{net_testing::kRefusedPort, ECONNREFUSED}}) {
    hv::EventLoopThread t;
    t.start(true);
    Client client;
    client.connect(t, c.port, 300);
    auto closed = client.closed.get_future();
    EXPECT_EQ(wait_value(closed), c.expected) << c.port;
    client.release(t);
  }
  for (int fd : fillers) close(fd);
  close(listener);
}

TEST(HioTest, APostedCloseLeavesASocketThatReusedTheDescriptorAlone) {
  hv::EventLoopThread t;
  t.start(true);
  hio_t* reused = nullptr;
  uint32_t new_id = 0;
  run_on(t, [&] {
    hio_t* io = hio_create_socket(t.hloop(), AF_INET, HIO_TYPE_UDP);
    int fd = hio_fd(io);
    // Another thread asks for a close; its post waits behind this functor.
    std::thread([io] { hio_close_threadsafe(io); }).join();
    hio_close_threadsafe(io);  // the loop closes it first
    reused = hio_create_socket(t.hloop(), AF_INET, HIO_TYPE_UDP);
    ASSERT_EQ(hio_fd(reused), fd);
    ASSERT_EQ(reused, io);  // the same slot, a new id
    new_id = hio_id(reused);
  });
  run_on(t, [] {});  // the stale close has run by now
  run_on(t, [&] {
    EXPECT_TRUE(hio_is_opened(reused));
    EXPECT_EQ(hio_id(reused), new_id);
    hio_close(reused);
  });
}

TEST(HioTest, UdpReadsReportTheSource) {
  hv::EventLoopThread t;
  t.start(true);
  std::promise<std::string> got;
  int port = 0;
  run_on(t, [&] {
    hio_t* io = hio_create_socket(t.hloop(), AF_INET, HIO_TYPE_UDP);
    sockaddr_u local{};
    sockaddr_set_ipport(&local, "127.0.0.1", 0);
    ASSERT_EQ(bind(hio_fd(io), &local.sa, sockaddr_len(&local)), 0);
    port = sockaddr_port(hio_localaddr(io));
    hio_set_context(io, &got);
    hio_setcb_read(io, [](hio_t* self, void* buf, int n) {
      auto* p = static_cast<std::promise<std::string>*>(hio_context(self));
      p->set_value(std::string(static_cast<char*>(buf), static_cast<size_t>(n)) + " from " +
                   sockaddr_str(hio_peeraddr(self)));
      hio_close(self);
    });
    hio_read_start(io);
  });
  int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_u from{};
  sockaddr_set_ipport(&from, "127.0.0.1", 0);
  bind(sender, &from.sa, sockaddr_len(&from));
  socklen_t len = sizeof from;
  getsockname(sender, &from.sa, &len);
  sockaddr_u to{};
  sockaddr_set_ipport(&to, "127.0.0.1", port);
  sendto(sender, "ping", 4, 0, &to.sa, sockaddr_len(&to));
  auto f = got.get_future();
  EXPECT_EQ(wait_value(f), "ping from " + sockaddr_str(&from));
  close(sender);
}

TEST(ChannelTest, OpenRulesAndClose) {
  hv::EventLoopThread t;
  t.start(true);
  run_on(t, [&] {
    hio_t* io = hio_create_socket(t.hloop(), AF_INET, HIO_TYPE_UDP);
    auto channel = std::make_unique<hv::SocketChannel>(io);
    EXPECT_TRUE(channel->isOpened());
    EXPECT_FALSE(channel->isConnected());
    channel->setStatus(hv::Channel::CONNECTED);
    EXPECT_TRUE(channel->isConnected());
    channel->setStatus(hv::Channel::DISCONNECTED);
    EXPECT_FALSE(channel->isOpened());
    channel->setStatus(hv::Channel::CONNECTED);

    bool closed = false;
    channel->onclose = [&] { closed = true; };
    EXPECT_EQ(channel->close(), 0);
    EXPECT_TRUE(closed);
    EXPECT_EQ(channel->status(), hv::Channel::CLOSED);
    EXPECT_EQ(channel->close(), -1);

    // The slot comes back for a new socket: the old channel neither counts it as its own
    // nor touches it when it goes.
    hio_t* reused = hio_create_socket(t.hloop(), AF_INET, HIO_TYPE_UDP);
    ASSERT_EQ(reused, io);
    hv::Channel owner(reused);
    channel->setStatus(hv::Channel::CONNECTED);
    EXPECT_FALSE(channel->isOpened());
    channel.reset();
    EXPECT_EQ(hio_context(reused), &owner);
    EXPECT_TRUE(owner.isOpened());

    // Without a close handler an asynchronous close detaches the io's notification first, so
    // the channel may go before the posted close runs.
    auto early = std::make_unique<hv::Channel>(hio_create_socket(t.hloop(), AF_INET, HIO_TYPE_UDP));
    hio_t* early_io = early->io();
    EXPECT_EQ(early->close(true), 0);
    EXPECT_EQ(hio_getcb_close(early_io), nullptr);
    EXPECT_TRUE(hio_is_opened(early_io));
    early.reset();
    owner.close();
  });
  run_on(t, [] {});
}

TEST(SocketOptionTest, KeepAliveAndNoDelay) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct Case {
    int delay_ms;
    int idle_s;
  };
  for (Case c : {Case{1, 1}, Case{1000, 1}, Case{1001, 2}, Case{60000, 60}, Case{0, 1}}) {
    ASSERT_EQ(tcp_keepalive(fd, true, c.delay_ms), 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle_s) << c.delay_ms;
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 10);
  }
  ASSERT_EQ(tcp_keepalive(fd, false, 0), 0);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  ASSERT_EQ(tcp_nodelay(fd, true), 0);
  EXPECT_NE(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  close(fd);
  EXPECT_EQ(tcp_nodelay(fd, true), -EBADF);
}

}  // namespace
