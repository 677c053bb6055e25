#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "evlib/event_loop.h"
#include "evlib/http_hijack.h"
#include "evlib/http_server_rig.h"
#include "support/net/loop_helpers.h"
#include "support/net/openssl_server.h"
#include "support/net/peer_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

using evlib_test::HttpServerRig;
using net_testing::PeerProcess;

constexpr const char* kUpgradeHead = "send:GET /x HTTP/1.1\\r\\nHost: t\\r\\nConnection: Upgrade\\r\\nUpgrade: raw\\r\\n\\r\\n";

// What a raw channel received, collected on the loop thread and read by the test.
struct Inbox {
  std::mutex mutex;
  std::string bytes;
  std::atomic<int> closes{0};

  void add(const char* data, size_t len) {
    std::lock_guard lock(mutex);
    bytes.append(data, len);
  }
  std::string get() {
    std::lock_guard lock(mutex);
    return bytes;
  }
  // Waits until `pred(bytes)` holds; a minute is the bound against a hang.
  template <typename Pred>
  bool wait_for(Pred pred) {
    return testing_support::eventually([&] { return pred(get()); });
  }
};

struct HijackRig : HttpServerRig {
  HijackRig() {
    service.upgradeHandler = [this](const HttpRequestPtr& req, const hv::HttpUpgradeHandlePtr& handle) {
      request = req;
      loop = hv::tlsEventLoop();
      handles.set_value(handle);
    };
  }
  // A turn of the connection's loop: the channel's operations are posted there in order.
  void loop_turn() { net_testing::run_on(*loop, [] {}); }
  // Input already in the connection's socket has been read once this returns: the loop
  // polls it with the first turn's wake-up at the latest, and handles it before the second.
  void input_taken() {
    loop_turn();
    loop_turn();
  }
  hv::HttpUpgradeHandlePtr next_handle() {
    auto f = handles.get_future();
    // The client is a python3 process, slow to start on a busy machine: a bound against a hang.
    EXPECT_EQ(f.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    return f.get();
  }
  std::promise<hv::HttpUpgradeHandlePtr> handles;
  HttpRequestPtr request;
  hv::EventLoop* loop = nullptr;
};

PeerProcess raw_client(int port, std::vector<std::string> steps) {
  std::vector<std::string> argv = {"python3", testing_support::source_path("tests/evlib/http_raw_client.py"),
                                   std::to_string(port)};
  argv.insert(argv.end(), steps.begin(), steps.end());
  return PeerProcess(argv);
}

// The client's "recv" and "eof"/"open" lines.
evlib_test::RawReply finish(PeerProcess& client) {
  std::string out;
  for (std::string line; !(line = client.read_line()).empty();) {
    out += line + "\n";
    if (line == "eof" || line == "open") break;
  }
  return evlib_test::parse_raw_report(out);
}

TEST(HttpHijackTest, HeadBytesThenEarlierInputThenLiveInputInOrder) {
  HijackRig rig;
  ASSERT_TRUE(rig.start());
  testing_support::TempDir dir;
  const std::string head_taken = (dir / "head-taken").string();
  PeerProcess client = raw_client(rig.port, {std::string(kUpgradeHead) + "HEAD-BYTES", "until:" + head_taken,
                                             "send:LATER", "acked", "await:echo:LATER", "send:NEW", "read:1500"});
  auto handle = rig.next_handle();
  EXPECT_EQ(handle->head(), "HEAD-BYTES");
  EXPECT_EQ(rig.request->path, "/x");
  EXPECT_EQ(handle->channel()->write("early", 5), -1) << "nothing is written before acceptance";
  dir.write("head-taken", "");
  // "LATER" is taken in before the acceptance, as earlier input.
  ASSERT_EQ(client.read_line(), "acked");
  rig.input_taken();

  Inbox inbox;
  auto channel = handle->channel();
  channel->setDataCallback([&inbox, channel](const char* data, size_t len) {
    inbox.add(data, len);
    channel->write("echo:", 5);
    channel->write(data, len);
  });
  channel->setCloseCallback([&inbox] { ++inbox.closes; });
  EXPECT_EQ(handle->accept(), 0);
  EXPECT_EQ(handle->accept(), -1);
  EXPECT_TRUE(inbox.wait_for([](const std::string& s) { return s == "LATERNEW"; })) << inbox.get();
  EXPECT_EQ(channel->close(), 0);
  EXPECT_EQ(channel->close(), -1);
  const auto reply = finish(client);
  EXPECT_EQ(reply.bytes, "echo:LATERecho:NEW");
  EXPECT_TRUE(reply.closed);
  EXPECT_TRUE(inbox.wait_for([&](const std::string&) { return inbox.closes.load() == 1; }));
  EXPECT_EQ(channel->write("late", 4), -1);
  EXPECT_EQ(channel->startRead(), -1);
}

TEST(HttpHijackTest, CloseBeforeAcceptRunsTheCloseCallbackOnce) {
  HijackRig rig;
  ASSERT_TRUE(rig.start());
  PeerProcess client = raw_client(rig.port, {kUpgradeHead});
  auto handle = rig.next_handle();
  EXPECT_EQ(handle->close(), 0);
  EXPECT_EQ(handle->accept(), -1);
  const auto reply = finish(client);
  EXPECT_EQ(reply.bytes, "");
  EXPECT_TRUE(reply.closed);

  // Set after the close: it runs at once, on this thread, and only the first one runs.
  std::atomic<int> closes{0};
  EXPECT_TRUE(testing_support::eventually([&] {
    handle->channel()->setCloseCallback([&closes] { ++closes; });
    return closes.load() != 0;
  }));
  handle->channel()->setCloseCallback([&closes] { ++closes; });
  EXPECT_EQ(closes.load(), 1);
}

TEST(HttpHijackTest, WritesPausesAndResumesFromAnotherThread) {
  HijackRig rig;
  ASSERT_TRUE(rig.start());
  // The client sends its byte once "hello" came, written after the pause took hold.
  PeerProcess client = raw_client(rig.port, {kUpgradeHead, "await:hello", "send:x", "acked", "read:2500"});
  auto handle = rig.next_handle();
  auto channel = handle->channel();
  Inbox inbox;
  channel->setDataCallback([&inbox](const char* data, size_t len) { inbox.add(data, len); });
  EXPECT_EQ(channel->stopRead(), -1) << "not accepted yet";
  ASSERT_EQ(handle->accept(), 0);
  EXPECT_EQ(channel->stopRead(), 0);
  rig.loop_turn();
  EXPECT_EQ(channel->write("hello", 5), 5);
  EXPECT_EQ(channel->write(nullptr, 1), -1);
  EXPECT_EQ(channel->write("x", static_cast<size_t>(INT_MAX) + 1), -1);
  // The byte is in the socket: were the pause not in force, it would be delivered.
  ASSERT_EQ(client.read_line(), "acked");
  rig.input_taken();
  EXPECT_EQ(inbox.get(), "") << "paused";
  EXPECT_EQ(channel->startRead(), 0);
  EXPECT_TRUE(inbox.wait_for([](const std::string& s) { return s == "x"; }));
  channel->close();
  const auto reply = finish(client);
  EXPECT_EQ(reply.bytes, "hello");
  EXPECT_TRUE(reply.closed);
}

TEST(HttpHijackTest, InputWithoutADataCallbackStopsReadingAtTheCap) {
  HijackRig rig;
  ASSERT_TRUE(rig.start());
  constexpr size_t kTotal = 32u << 20;
  PeerProcess client = raw_client(rig.port, {kUpgradeHead, "push:" + std::to_string(kTotal)});
  auto handle = rig.next_handle();
  ASSERT_EQ(handle->accept(), 0);
  const std::string first = client.read_line();
  ASSERT_EQ(first.rfind("stalled ", 0), 0u) << first;
  EXPECT_LT(std::stoull(first.substr(8)), kTotal);

  // Whatever came in the head's read is the stream's start.
  std::mutex mutex;
  size_t count = 0;
  bool in_order = true;
  auto take = [&](const char* data, size_t len) {
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < len; ++i) {
      in_order &= static_cast<unsigned char>(data[i]) == (count + i) % 65536 % 251;
    }
    count += len;
  };
  take(handle->head().data(), handle->head().size());
  handle->channel()->setDataCallback(take);
  EXPECT_EQ(client.read_line(), "sent " + std::to_string(kTotal));
  EXPECT_TRUE(testing_support::eventually([&] {
    std::lock_guard lock(mutex);
    return count == kTotal;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(count, kTotal);
  EXPECT_TRUE(in_order);
  handle->close();
}

TEST(HttpHijackTest, TlsConnectionsAreHandedOverDecrypted) {
  hssl_ctx_t ctx = net_testing::leaf_server_ctx();
  ASSERT_NE(ctx, nullptr);
  {
    HijackRig rig;
    ASSERT_TRUE(rig.start(ctx));
    // Input that comes after the head, before the accept, waits and then arrives decrypted.
    PeerProcess client = raw_client(rig.port, {"tls=" + net_testing::cert("ca.crt"), kUpgradeHead, "send:DATA",
                                               "acked", "read:3000"});
    auto handle = rig.next_handle();
    ASSERT_EQ(client.read_line(), "acked");
    rig.input_taken();
    Inbox inbox;
    auto channel = handle->channel();
    channel->setDataCallback([&inbox](const char* data, size_t len) { inbox.add(data, len); });
    ASSERT_EQ(handle->accept(), 0);
    EXPECT_TRUE(inbox.wait_for([&](const std::string& s) { return handle->head() + s == "DATA"; }))
        << handle->head() << "|" << inbox.get();
    EXPECT_EQ(channel->write("over tls", 8), 8);
    channel->close();
    const auto reply = finish(client);
    EXPECT_EQ(reply.bytes, "over tls");
  }
  hssl_ctx_free(ctx);
}

// A CONNECT tunnel: the hijacked connection is joined to a TCP connection of its own.
TEST(HttpHijackTest, CurlTunnelsThroughAConnectHandler) {
  const net_testing::OpensslServer tls_server(
      {"-cert", net_testing::cert("leaf.crt"), "-key", net_testing::cert("leaf.key"), "-www"});
  ASSERT_GT(tls_server.port, 0);
  const int tls_port = tls_server.port;

  HttpServerRig rig;
  std::vector<std::thread> pumps;
  std::mutex pumps_mutex;
  std::atomic<int> connects{0};
  rig.service.upgradeHandler = [&](const HttpRequestPtr& req, const hv::HttpUpgradeHandlePtr& handle) {
    if (req->method != HTTP_CONNECT_METHOD) {
      handle->close();
      return;
    }
    ++connects;
    std::lock_guard lock(pumps_mutex);
    pumps.emplace_back([handle, tls_port] {
      const int up = net_testing::connect_loopback(tls_port);
      if (up < 0) {
        handle->close();
        return;
      }
      int flags = 0;
      ::ioctl(up, FIONBIO, &flags);  // blocking from here on
      auto channel = handle->channel();
      channel->setDataCallback([up](const char* data, size_t len) { ::send(up, data, len, MSG_NOSIGNAL); });
      channel->setCloseCallback([up] { ::shutdown(up, SHUT_RDWR); });
      handle->accept();
      channel->write("HTTP/1.1 200 Connection Established\r\n\r\n", 39);
      char buf[16384];
      for (ssize_t n; (n = ::recv(up, buf, sizeof buf, 0)) > 0;) channel->write(buf, static_cast<size_t>(n));
      channel->close();
      ::close(up);
    });
  };
  ASSERT_TRUE(rig.start());
  auto result = testing_support::run_process(
      {"/usr/bin/curl", "-sS", "-p", "-x", "http://127.0.0.1:" + std::to_string(rig.port), "--cacert",
       net_testing::cert("ca.crt"), "https://localhost:" + std::to_string(tls_port) + "/"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("s_server"), std::string::npos) << result.out;
  EXPECT_EQ(connects.load(), 1);
  http_server_stop(&rig.server);
  std::lock_guard lock(pumps_mutex);
  for (std::thread& t : pumps) t.join();
}

}  // namespace
