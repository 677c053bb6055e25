// TLS ios against Node.js peers, half-open connections and closes from other threads.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "evlib/channel.h"
#include "evlib/event_loop_thread.h"
#include "evlib/hio.h"
#include "support/net/loop_helpers.h"
#include "support/net/peer_process.h"
#include "evlib/tcp_server.h"
#include "support/net/tls_test_support.h"
#include "support/eventually.h"
#include "support/subprocess.h"

namespace {

using net_testing::cert;
using net_testing::run_on;
using net_testing::wait_value;

struct Peer {
  explicit Peer(std::vector<std::string> argv) : process(std::move(argv)), port(std::stoi(process.read_line())) {}
  // Must stay declared before `port`: members are initialized in declaration order, and the port
  // is read from the first line the started process prints. Later `read_line` calls therefore see
  // the peer's reports. A first line that isn't a number makes `std::stoi` throw.
  net_testing::PeerProcess process;
  int port;
};

Peer tcp_peer(const std::string& mode) {
  return Peer({"python3", testing_support::source_path("tests/evlib/tcp_peer.py"), mode});
}

// A client channel on the loop; TLS when `tls` is set (with the test CA and `hostname`).
struct Client {
  std::unique_ptr<hv::SocketChannel> channel;
  // The promises are fulfilled on the loop thread and waited for on the test thread. Each takes
  // one value and one `get_future`; a second of either throws.
  std::promise<void> connected;
  std::promise<int> closed;  // the io's error number
  std::promise<void> ended;
  // Appended to on the loop thread without a lock, so tests read it inside `run_on`.
  std::string received;
  int ends = 0;

  // `setup` runs on the loop thread after the peer address is set and before the channel exists,
  // so TLS, half-open or socket options are in place before the connect starts. `channel` is set
  // when this returns, but the connection may still be under way; its outcome arrives through the
  // promises.
  void connect(hv::EventLoopThread& t, int port, std::function<void(hio_t*)> setup) {
    run_on(t, [&] {
      hio_t* io = hio_create_socket(t.hloop(), AF_INET, HIO_TYPE_TCP);
      sockaddr_u addr{};
      sockaddr_set_ipport(&addr, "127.0.0.1", port);
      hio_set_peeraddr(io, &addr);
      setup(io);
      channel = std::make_unique<hv::SocketChannel>(io);
      channel->onconnect = [this] {
        // Reading starts before the promise is fulfilled, so a test that has waited for
        // `connected` can count on incoming data being collected.
        channel->startRead();
        connected.set_value();
      };
      channel->onread = [this](hv::Buffer* b) { received.append(static_cast<char*>(b->data()), b->size()); };
      channel->onclose = [this] { closed.set_value(channel->error()); };
      channel->onend = [this] {
        // The count goes up on each call but the promise is set on the first alone, so a repeated
        // end shows up as `ends` > 1 instead of an exception from `set_value`.
        if (++ends == 1) ended.set_value();
      };
      channel->startConnect();
    });
  }
};

void use_test_ca(hio_t* io, const char* hostname) {
  // A named string, because `opt.ca_file` borrows its characters until the context has been made.
  const std::string ca = cert("ca.crt");
  hssl_ctx_opt_t opt;
  opt.ca_file = ca.c_str();
  ASSERT_EQ(hio_new_ssl_ctx(io, &opt), 0);
  hio_set_hostname(io, hostname);
}

TEST(HioTls, ClientTalksToNodeServerAndFailsOnABadName) {
  // Server and CA are the same in both rounds and just the expected name differs, so the failure
  // in the second round comes from the host name check.
  for (const char* hostname : {"localhost", "wrong.test"}) {
    SCOPED_TRACE(hostname);
    Peer node({"node", testing_support::source_path("tests/evlib/tls_peer.js"), "server", net_testing::cert_dir()});
    hv::EventLoopThread t;
    t.start(true);
    Client c;
    c.connect(t, node.port, [&](hio_t* io) { use_test_ca(io, hostname); });
    auto closed = c.closed.get_future();
    // Converted to a string first; comparing two `const char*` would compare addresses.
    if (std::string(hostname) == "wrong.test") {
      EXPECT_EQ(wait_value(closed), ERR_SSL_HANDSHAKE);
      continue;
    }
    auto connected = c.connected.get_future();
    wait_value(connected);
    c.channel->write("ping", 4);
    // The echo comes at an unknown time and perhaps in pieces, so the whole text is compared until
    // it matches, each time on a copy taken on the loop thread.
    EXPECT_TRUE(testing_support::eventually([&] {
      std::string got;
      run_on(t, [&] { got = c.received; });
      return got == "echo:ping";
    }));
    run_on(t, [&] {
      EXPECT_EQ(c.received, "echo:ping");
      EXPECT_EQ(hssl_get_verify_result(hio_get_ssl(c.channel->io())), 0u);
      c.channel->close();
    });
    EXPECT_EQ(wait_value(closed), 0);
    // The channel is destroyed on the loop thread, where its callbacks run, so none of them can be
    // in progress at that moment.
    run_on(t, [&] { c.channel.reset(); });
  }
}

TEST(HioTls, WritesQueuedDuringTheHandshakeGoOutAfterIt) {
  Peer node({"node", testing_support::source_path("tests/evlib/tls_peer.js"), "server", net_testing::cert_dir()});
  hv::EventLoopThread t;
  t.start(true);
  Client c;
  c.connect(t, node.port, [&](hio_t* io) { use_test_ca(io, "localhost"); });
  // From this thread, racing the connect and the handshake.
  EXPECT_EQ(hio_write(c.channel->io(), "early", 5), 5);
  auto connected = c.connected.get_future();
  wait_value(connected);
  std::string got;
  EXPECT_TRUE(testing_support::eventually([&] {
    run_on(t, [&] { got = c.received; });
    return got == "echo:early";
  })) << got;
  run_on(t, [&] { c.channel.reset(); });
}

// A client that closes its TLS connection ends the stream with close-notify first.
TEST(HioTls, AClientCloseSendsCloseNotify) {
  Peer peer({"python3", testing_support::source_path("tests/evlib/tls_close_peer.py"), "server", cert("leaf.crt"),
             cert("leaf.key")});
  hv::EventLoopThread t;
  t.start(true);
  Client c;
  c.connect(t, peer.port, [&](hio_t* io) { use_test_ca(io, "localhost"); });
  auto connected = c.connected.get_future();
  wait_value(connected);
  // Write and close share one functor, so the loop gets no turn between them. The close has to let
  // the written bytes out first and then end the TLS stream, which is the order the peer reports.
  run_on(t, [&] {
    hio_write(c.channel->io(), "last words", 10);
    hio_close(c.channel->io());
  });
  EXPECT_EQ(peer.process.read_line(), "last words");
  EXPECT_EQ(peer.process.read_line(), "close_notify");
  run_on(t, [&] { c.channel.reset(); });
}

struct Served {
  // Set by `on_accepted`, so a test may let one connection at most complete its handshake; a
  // second would set the promise again and throw.
  std::promise<std::string> sni;
  std::vector<std::pair<int, int>> failures;  // error and peer port of failed handshakes
};

// Accept callback for the TLS listeners. The accepted io carries the listener's context pointer,
// which is how the `Served` of the running test is reached.
void on_accepted(hio_t* io) {
  auto* served = static_cast<Served*>(hio_context(io));
  const char* name = hssl_get_sni_hostname(hio_get_ssl(io));
  // The name is null when the client sent none, and a `std::string` can't be built from null.
  served->sni.set_value(name ? name : "");
  // The lambda captures nothing, so it converts to the plain function pointer a C callback needs.
  // The data comes with a length and isn't treated as NUL-terminated.
  hio_setcb_read(io, [](hio_t* conn, void* buf, int n) {
    std::string answer = "echo:" + std::string(static_cast<char*>(buf), static_cast<size_t>(n));
    hio_write(conn, answer.data(), answer.size());
  });
  hio_read_start(io);
}

TEST(HioTls, ServerAcceptsNodeClient) {
  hssl_ctx_t ctx = net_testing::leaf_server_ctx();
  ASSERT_NE(ctx, nullptr);
  int port = 0;
  int listen_fd = net_testing::listen_loopback(&port);
  hv::EventLoopThread t;
  t.start(true);
  Served served;
  run_on(t, [&] {
    hio_t* listener = hio_get(t.hloop(), listen_fd);
    hio_set_ssl_ctx(listener, ctx);
    hio_set_context(listener, &served);
    hio_setcb_accept(listener, on_accepted);
    EXPECT_EQ(hio_accept(listener), 0);
  });
  // Blocks the test thread until the Node client exits; the server side keeps running on the
  // loop's own thread meanwhile.
  auto result = testing_support::run_process(
      {"/usr/bin/env", "node", testing_support::source_path("tests/evlib/tls_peer.js"), "client",
       net_testing::cert_dir(), std::to_string(port)});
  EXPECT_EQ(result.out, "true echo:hello\n") << result.err;
  auto sni = served.sni.get_future();
  EXPECT_EQ(wait_value(sni), "localhost");
  // The loop is stopped before the context is freed, because the listener and its connections use
  // that context. Freeing it is the test's job.
  t.stop(true);
  hssl_ctx_free(ctx);
}

// Connections that fail their handshake reach the listener's failure callback (with the
// error and the peer) and never its accept callback; a connection that completes it, and the
// listener itself, never reach the failure callback, also when they close.
TEST(HioTls, FailedHandshakesReachTheListenersFailureCallback) {
  hssl_ctx_t ctx = net_testing::leaf_server_ctx();
  ASSERT_NE(ctx, nullptr);
  int port = 0;
  int listen_fd = net_testing::listen_loopback(&port);
  hv::EventLoopThread t;
  t.start(true);
  Served served;
  run_on(t, [&] {
    hio_t* listener = hio_get(t.hloop(), listen_fd);
    hio_set_ssl_ctx(listener, ctx);
    hio_set_context(listener, &served);
    hio_setcb_accept(listener, on_accepted);
    hio_setcb_accept_fail(listener, [](hio_t* io) {
      static_cast<Served*>(hio_context(io))->failures.emplace_back(hio_error(io), sockaddr_port(hio_peeraddr(io)));
    });
    EXPECT_EQ(hio_accept(listener), 0);
  });
  // `failures` grows on the loop thread, so each look takes a copy there.
  auto seen = [&] {
    std::vector<std::pair<int, int>> copy;
    run_on(t, [&] { copy = served.failures; });
    return copy;
  };

  // Plain bytes where a ClientHello belongs; the server gives up and closes.
  const int fd = net_testing::connect_loopback(port);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Gives the port the kernel picked for this client, which is the peer port the server should
  // report for the failed handshake.
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const std::string plain = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
  char buf[256];
  // Reads until the server hangs up, be it an orderly end (0) or a reset (-1). Closing `fd`
  // earlier would leave open which side ended the connection.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  ASSERT_TRUE(testing_support::eventually([&] { return !seen().empty(); }));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].first, ERR_SSL_HANDSHAKE);
  // `sin_port` is in network byte order, the recorded port in host order.
  EXPECT_EQ(seen()[0].second, ntohs(local.sin_port));

  // A good client is accepted, and its close is no failure.
  auto result = testing_support::run_process(
      {"/usr/bin/env", "node", testing_support::source_path("tests/evlib/tls_peer.js"), "client",
       net_testing::cert_dir(), std::to_string(port)});
  EXPECT_EQ(result.out, "true echo:hello\n") << result.err;
  auto sni = served.sni.get_future();
  EXPECT_EQ(wait_value(sni), "localhost");
  t.stop(true);
  // The loop has stopped, so the vector can be read directly. Still one entry: neither the good
  // client's close nor the listener's own added a failure.
  EXPECT_EQ(served.failures.size(), 1u);
  hssl_ctx_free(ctx);
}

// The peer ends its data: with half-open the io stays writable and says so once; without it
// the io closes.
TEST(HioHalfOpen, PeerEndKeepsTheConnectionWritable) {
  for (bool half_open : {true, false}) {
    SCOPED_TRACE(half_open);
    Peer peer = tcp_peer("halfclose");
    hv::EventLoopThread t;
    t.start(true);
    Client c;
    c.connect(t, peer.port, [&](hio_t* io) { hio_set_allow_half_open(io, half_open); });
    auto closed = c.closed.get_future();
    if (!half_open) {
      // Error 0 marks an orderly close. The "hi" sent before the end must have been delivered by
      // then, and `onend` must not have run.
      EXPECT_EQ(wait_value(closed), 0);
      run_on(t, [&] {
        EXPECT_EQ(c.received, "hi");
        EXPECT_EQ(c.ends, 0);
      });
      continue;
    }
    auto ended = c.ended.get_future();
    wait_value(ended);
    run_on(t, [&] {
      hio_t* io = c.channel->io();
      EXPECT_EQ(c.received, "hi");
      EXPECT_TRUE(hio_is_opened(io));
      EXPECT_EQ(hio_read_start(io), -1);  // the peer's data has ended
      EXPECT_EQ(hio_write(io, "after the end", 13), 13);
      EXPECT_EQ(hio_shutdown_write(io), 0);
    });
    EXPECT_EQ(peer.process.read_line(), "after the end");
    // Both directions have ended by now, yet the io must stay open until it is closed explicitly;
    // 100 ms without a close report is taken as proof.
    EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    run_on(t, [&] {
      EXPECT_EQ(c.ends, 1);
      c.channel->close();
    });
    EXPECT_EQ(wait_value(closed), 0);
    run_on(t, [&] { c.channel.reset(); });
  }
}

TEST(HioHalfOpen, ShutdownWriteFromAnotherThreadOnce) {
  Peer peer = tcp_peer("sink");
  hv::EventLoopThread t;
  t.start(true);
  Client c;
  c.connect(t, peer.port, [](hio_t*) {});
  auto connected = c.connected.get_future();
  wait_value(connected);
  hio_t* io = c.channel->io();
  EXPECT_EQ(hio_write(io, "abc", 3), 3);
  {
    // Both calls are in before the loop shuts the side, so the peer cannot hang up between them.
    net_testing::LoopHold hold(*t.loop());
    EXPECT_EQ(hio_shutdown_write_threadsafe(io), 0);
    EXPECT_EQ(hio_shutdown_write_threadsafe(io), 0);
  }
  run_on(t, [&] {
    // Done before (0), unless the sink's hang-up after the end came first and closed the io (-1).
    const int again = hio_shutdown_write(io);
    EXPECT_TRUE(again == 0 || again == -1) << again;
  });
  // The peer sees the end of the stream after the bytes written before it.
  EXPECT_EQ(peer.process.read_line().substr(0, 2), "3 ");
  EXPECT_EQ(hio_shutdown_write_threadsafe(nullptr), -1);
  run_on(t, [&] { c.channel.reset(); });
}

TEST(HioClose, ThreadsafeCloseDropsQueuedBytes) {
  Peer peer = tcp_peer("idle");
  hv::EventLoopThread t;
  t.start(true);
  Client c;
  // The small send buffer is set before the connect, so that most of the 4 MiB written below (4 <<
  // 20 = 4194304 bytes) has to wait in the queue.
  c.connect(t, peer.port, [](hio_t* io) {
    int sndbuf = 4096;
    setsockopt(hio_fd(io), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  });
  auto connected = c.connected.get_future();
  wait_value(connected);
  hio_t* io = c.channel->io();
  const std::string big(4 << 20, 'x');
  // The full size is returned although part of the data is still queued, as the next check shows.
  EXPECT_EQ(hio_write(io, big.data(), big.size()), static_cast<int>(big.size()));
  EXPECT_GT(hio_write_bufsize(io), 0u);
  auto closed = c.closed.get_future();
  EXPECT_EQ(hio_close_threadsafe(io), 0);
  // Dropping the queued bytes is reported as a plain close with error 0, not as a failure.
  EXPECT_EQ(wait_value(closed), 0);
  run_on(t, [&] { c.channel.reset(); });
}

}  // namespace

namespace {

// The server answers every message with an HTTP response and closes: enough for curl and
// for the Node client (which prints whatever comes first).
TEST(TcpServerTls, ServesCurlAndNodeOverTls) {
  // Kept in named strings because `opt` holds just pointers to their characters.
  const std::string crt = cert("leaf.crt"), key = cert("leaf.key");
  int port = 0;
  const int listen_fd = net_testing::listen_loopback(&port);
  hv::TcpServer server;
  server.listenfd = listen_fd;
  hssl_ctx_opt_t opt;
  opt.crt_file = crt.c_str();
  opt.key_file = key.c_str();
  opt.verify_peer = HSSL_VERIFY_NONE;
  ASSERT_EQ(server.withTLS(&opt), 0);
  std::atomic<int> opened{0}, closed{0};
  // Called for both the opening and the closing of a connection; `isConnected` tells which, and
  // picks the counter to raise. The counters are atomic because the test thread reads them while
  // the server runs.
  server.onConnection = [&](const std::shared_ptr<hv::SocketChannel>& ch) {
    ++(ch->isConnected() ? opened : closed);
  };
  server.onMessage = [](const std::shared_ptr<hv::SocketChannel>& ch, hv::Buffer*) {
    static const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    ch->write(response.data(), response.size());
    ch->close();
  };
  server.start();
  const std::string url = "https://localhost:" + std::to_string(port) + "/";
  auto curl = testing_support::run_process({"/usr/bin/curl", "-sS", "--max-time", "60", "--cacert", cert("ca.crt"),
                                            "--resolve", "localhost:" + std::to_string(port) + ":127.0.0.1", url});
  EXPECT_EQ(curl.out, "hello") << curl.err;
  auto node = testing_support::run_process({"/usr/bin/env", "node", testing_support::source_path("tests/evlib/tls_peer.js"),
                                            "client", net_testing::cert_dir(), std::to_string(port)});
  // 21 characters are "true " (5), "HTTP/1.0 200 OK" (15) and the carriage return (1). The rest is
  // left unchecked, since the client prints just what comes first.
  EXPECT_EQ(node.out.substr(0, 21), "true HTTP/1.0 200 OK\r") << node.err;
  // A client can exit before the server has handled its close, so the count is waited for.
  EXPECT_TRUE(testing_support::eventually([&] { return closed.load() >= 2; }));
  EXPECT_EQ(opened.load(), 2);
  EXPECT_EQ(closed.load(), 2);
  EXPECT_EQ(server.connectionNum(), 0u);
  server.stop(true);
}

}  // namespace

namespace {

// A client that sends "hi", ends its sending side and prints all it reads until the end: with
// half-open the server hears the end once and may still answer; without it the connection
// closes at the client's end.
TEST(TcpServerHalfOpen, ClientEndLeavesTheServerWritable) {
  for (bool half_open : {true, false}) {
    SCOPED_TRACE(half_open);
    int port = 0;
    const int listen_fd = net_testing::listen_loopback(&port);
    hv::TcpServer server;
    server.listenfd = listen_fd;
    server.allow_half_open = half_open;
    std::atomic<int> ends{0};
    std::string received;  // loop thread
    server.onMessage = [&](const std::shared_ptr<hv::SocketChannel>&, hv::Buffer* buf) {
      received.append(static_cast<const char*>(buf->data()), buf->size());
    };
    server.onEnd = [&](const std::shared_ptr<hv::SocketChannel>& ch) {
      ++ends;
      // The close follows at once, so the client gets these 13 bytes only because closing waits
      // for written data.
      ch->write("after the end", 13);
      ch->close();
    };
    server.start();
    // Prints "(nothing)" when no bytes came back, so an empty answer differs from a client that
    // failed before printing.
    const std::string client =
        "import socket,sys\n"
        "s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "))\n"
        "s.sendall(b'hi'); s.shutdown(socket.SHUT_WR); got=b''\n"
        "while True:\n"
        "  d=s.recv(4096)\n"
        "  if not d: break\n"
        "  got+=d\n"
        "sys.stdout.write(got.decode() or '(nothing)')\n";
    auto result = testing_support::run_process({"/usr/bin/python3", "-c", client});
    EXPECT_EQ(result.out, half_open ? "after the end" : "(nothing)") << result.err;
    // Stopping first ends the callbacks, after which the unsynchronized `received` can be read
    // from this thread.
    server.stop(true);
    EXPECT_EQ(received, "hi");
    EXPECT_EQ(ends.load(), half_open ? 1 : 0);
  }
}

}  // namespace
