/*
 * Runs the WebSocket client against a Python peer process, or against a port that refuses
 * connections, and checks what reaches its callbacks. Tests that use a peer read the port from its
 * first output line, wire a ClientRun to the client, open the URL and then wait for a condition on
 * the recorded events. The callbacks run on the client's loop thread, and ClientRun's mutex and
 * condition variable carry their results to the test thread. URL parsing and the accept key are
 * checked without a connection.
 */
#include "evlib/websocket_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/net/peer_process.h"
#include "support/net/refused_port.h"
#include "support/net/tls_test_support.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;

// The interpreter and script path go in front, so the caller's words become the script's own
// arguments.
std::vector<std::string> peer_argv(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", testing_support::source_path("tests/evlib/websocket_peer.py")});
  return args;
}

// What a client reported, collected from its loop thread.
struct ClientRun {
  std::mutex mutex;
  std::condition_variable cv;
  bool opened = false;
  bool closed = false;
  int error = 0;
  std::vector<std::pair<int, std::string>> messages;
  std::vector<uint64_t> oversize;

  // Has to be called before open(), or early events could pass unrecorded. The handlers keep
  // references to both this record and the client.
  void wire(hv::WebSocketClient& c) {
    c.onopen = [this] { update([&] { opened = true; }); };
    // The opcode is taken from the channel during the callback, while it still belongs to the
    // message being delivered.
    c.onmessage = [this, &c](std::string& m) { update([&] { messages.emplace_back(c.channel->opcode(), std::move(m)); }); };
    c.onoversize = [this](uint64_t n) { update([&] { oversize.push_back(n); }); };
    c.onclose = [this, &c] {
      // The channel may be null when connecting fails early, so the connect step's error stands in
      // for it. If both exist, a nonzero connect step error wins over the channel's.
      const int e = c.channel ? c.channel->error() : c.connectStepError();
      update([&] {
        closed = true;
        error = c.connectStepError() != 0 ? c.connectStepError() : e;
      });
    };
  }
  template <class F>
  void update(F f) {
    // Changes are made under the mutex that wait() holds while testing its predicate, so a change
    // cannot slip in between that test and the sleep.
    std::lock_guard lock(mutex);
    f();
    cv.notify_all();
  }
  template <class P>
  bool wait(P pred, std::chrono::seconds limit = 1min) {
    std::unique_lock lock(mutex);
    // Gives the predicate's final value, so a time-out appears as false. The predicate is tested
    // before sleeping, so an event that has already happened is not missed.
    return cv.wait_for(lock, limit, pred);
  }
};

TEST(WebSocketClient, EchoesTextAndSplitBinaryThenClosesCleanly) {
  net_testing::PeerProcess peer(peer_argv({"echo"}));
  const std::string port = peer.read_line();
  hv::WebSocketClient client;
  ClientRun run;
  run.wire(client);
  // A result of 0 means only that the attempt was accepted; failure to connect is reported later
  // through onclose.
  ASSERT_EQ(client.open(("ws://localhost:" + port + "/path?q=1").c_str(), {{"Sec-WebSocket-Protocol", "chat"}}), 0);
  // Waiting for closed as well lets a failed handshake end the wait at once instead of using up
  // the full minute.
  ASSERT_TRUE(run.wait([&] { return run.opened || run.closed; }));
  ASSERT_TRUE(run.opened);
  EXPECT_EQ(client.http_resp_->status_code, 101);
  EXPECT_EQ(client.http_resp_->GetHeader("sec-websocket-protocol"), "chat");
  EXPECT_FALSE(client.http_req_->redirect());
  // 200000 bytes exceed the 65535 that a 16-bit length can hold, so the frame needs the 64-bit
  // form. The pattern repeats every 251 bytes, which lines up with no power-of-two block, so lost
  // or swapped blocks would show.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  EXPECT_GE(client.send("héllo"), 0);
  EXPECT_GE(client.send(big.data(), big.size(), hv::WS_OPCODE_BINARY), 0);
  EXPECT_GE(client.send("", 0, hv::WS_OPCODE_TEXT), 0);
  ASSERT_TRUE(run.wait([&] { return run.messages.size() == 3; }));
  EXPECT_EQ(run.messages[0], (std::pair<int, std::string>{1, "héllo"}));
  EXPECT_EQ(run.messages[1], (std::pair<int, std::string>{2, big}));
  EXPECT_EQ(run.messages[2], (std::pair<int, std::string>{1, ""}));
  // The first two bytes are the close code in network order, 0x03e8 = 1000, followed by the
  // reason. The literal is split because the b of "bye" would otherwise be read as another hex
  // digit. The 5 passed below leaves out the terminating zero.
  const char payload[] = "\x03\xe8" "bye";
  EXPECT_GE(client.send(payload, 5, hv::WS_OPCODE_CLOSE), 0);
  ASSERT_TRUE(run.wait([&] { return run.closed; }));
  EXPECT_EQ(run.error, 0);
}

TEST(WebSocketClient, HeldMessagesLeaveInOneWriteAheadOfAnyLaterOne) {
  net_testing::PeerProcess peer(peer_argv({"echo"}));
  const std::string port = peer.read_line();
  hv::WebSocketClient client;
  ClientRun run;
  run.wire(client);
  std::atomic<int> writes{0};
  client.onWriteComplete = [&](const hv::WebSocketChannelPtr&, hv::Buffer*) { ++writes; };
  ASSERT_EQ(client.open(("ws://127.0.0.1:" + port).c_str()), 0);
  ASSERT_TRUE(run.wait([&] { return run.opened || run.closed; }));
  ASSERT_TRUE(run.opened);
  // The opening handshake may already have counted as writes, so the checks below compare against
  // this baseline.
  const int before = writes;
  // Returns whether the frame was kept back. sendHeld must give a positive result in either case,
  // so that result alone does not tell the two apart.
  auto hold = [&](const std::string& text) {
    bool held = false;
    EXPECT_GT(client.sendHeld(text.data(), text.size(), hv::WS_OPCODE_TEXT, &held), 0);
    return held;
  };
  EXPECT_TRUE(hold("one"));
  EXPECT_TRUE(hold("two"));
  EXPECT_EQ(writes, before);
  EXPECT_GT(client.flushHeld(), 0);
  EXPECT_EQ(writes, before + 1);
  // Nothing is left to write, which gives 0, unlike the -1 expected once the connection is closed.
  EXPECT_EQ(client.flushHeld(), 0);
  // A send without hold, or one too long to hold, takes the held frames along, first.
  EXPECT_TRUE(hold("three"));
  EXPECT_GE(client.send("four"), 0);
  EXPECT_TRUE(hold("five"));
  EXPECT_FALSE(hold(std::string(70000, 'x')));
  // Three writes in all: the flush of "one" and "two", then "three" with "four", then "five" with
  // the 70000-byte text.
  EXPECT_EQ(writes, before + 3);
  ASSERT_TRUE(run.wait([&] { return run.messages.size() == 6 || run.closed; }));
  std::vector<std::string> got;
  // The long text is shortened to a label so that a failed comparison stays readable; the order is
  // what matters here.
  for (const auto& m : run.messages) got.push_back(m.second.size() > 10 ? "long" : m.second);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "four", "five", "long"}));
  // Frames held when the connection ends are lost with it.
  EXPECT_TRUE(hold("six"));
  client.closesocket();
  ASSERT_TRUE(run.wait([&] { return run.closed; }));
  EXPECT_EQ(client.flushHeld(), -1);
}

TEST(WebSocketClient, FragmentsAndPingsFromARawServer) {
  net_testing::PeerProcess peer(peer_argv({"raw", "frames"}));
  const std::string port = peer.read_line();
  hv::WebSocketClient client;
  ClientRun run;
  run.wire(client);
  ASSERT_EQ(client.open(("ws://127.0.0.1:" + port).c_str()), 0);
  // The ping's pong comes back from the server as a text message.
  ASSERT_TRUE(run.wait([&] { return run.messages.size() == 2 || run.closed; }));
  ASSERT_EQ(run.messages.size(), 2u);
  // The pong's echo may overtake the rest of the fragmented message or not.
  std::vector<std::string> got{run.messages[0].second, run.messages[1].second};
  // Sorting removes the arrival order, which may differ from run to run, before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"hello", "pong:p!"}));
  client.send("", 0, hv::WS_OPCODE_CLOSE);
  ASSERT_TRUE(run.wait([&] { return run.closed; }));
}

TEST(WebSocketClient, RefusedHandshakesEndWithoutOpen) {
  for (const char* mode : {"non101", "badaccept"}) {
    SCOPED_TRACE(mode);
    net_testing::PeerProcess peer(peer_argv({"raw", mode}));
    const std::string port = peer.read_line();
    hv::WebSocketClient client;
    ClientRun run;
    run.wire(client);
    ASSERT_EQ(client.open(("ws://127.0.0.1:" + port).c_str()), 0);
    ASSERT_TRUE(run.wait([&] { return run.closed; }));
    EXPECT_FALSE(run.opened);
    // The TCP connection itself worked, so a refused handshake reaches onclose with error 0 and
    // without onopen.
    EXPECT_EQ(run.error, 0);
  }
}

TEST(WebSocketClient, ConnectFailuresReachOnclose) {
  const int port = net_testing::kRefusedPort;
  {
    hv::WebSocketClient client;
    ClientRun run;
    run.wire(client);
    // The user info before the @ must not be taken for the host, or the attempt would not reach
    // the refusing port.
    ASSERT_EQ(client.open(("ws://u:p@127.0.0.1:" + std::to_string(port)).c_str()), 0);
    ASSERT_TRUE(run.wait([&] { return run.closed; }));
    EXPECT_EQ(run.error, ECONNREFUSED);
  }
  {
    // The TLS state cannot be made: the connect step fails before any handler is installed.
    hv::WebSocketClient client;
    ClientRun run;
    run.wire(client);
    hssl_ctx_opt_t opt;
    opt.ca_pem = "not a certificate";
    client.withTLS(&opt);
    ASSERT_EQ(client.open(("wss://127.0.0.1:" + std::to_string(port)).c_str()), 0);
    ASSERT_TRUE(run.wait([&] { return run.closed; }));
    EXPECT_EQ(run.error, ERR_NEW_SSL_CTX);
    EXPECT_FALSE(run.opened);
  }
}

TEST(WebSocketClient, VerifiedTlsByNameAndNeverByLiteral) {
  net_testing::PeerProcess peer(peer_argv({"echo", net_testing::cert("leaf.crt"), net_testing::cert("leaf.key")}));
  const std::string port = peer.read_line();
  // opt.ca_pem points into this string, which is declared outside the loop and so outlives each
  // client that uses it.
  const std::string ca = net_testing::read_text(net_testing::cert("ca.crt"));
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    hv::WebSocketClient client;
    ClientRun run;
    run.wire(client);
    hssl_ctx_opt_t opt;
    opt.ca_pem = ca.c_str();
    client.withTLS(&opt);
    ASSERT_EQ(client.open(("wss://" + host + ":" + port).c_str()), 0);
    ASSERT_TRUE(run.wait([&] { return run.opened || run.closed; }));
    // Both rounds use the same peer, certificate and CA, so only the host in the URL can make the
    // outcome differ.
    EXPECT_EQ(run.opened, host == "localhost");
    if (run.opened) {
      client.send("tls");
      ASSERT_TRUE(run.wait([&] { return !run.messages.empty(); }));
      EXPECT_EQ(run.messages[0].second, "tls");
    } else {
      EXPECT_EQ(run.error, ERR_SSL_HANDSHAKE);
    }
  }
}

TEST(WebSocketClient, OversizedMessagesAreSkippedAndTheConnectionGoesOn) {
  net_testing::PeerProcess peer(peer_argv({"raw", "big"}));
  const std::string port = peer.read_line();
  hv::WebSocketClient client;
  // The limit is 16777216 bytes. A message of exactly that size is delivered, one of 16777217 goes
  // to onoversize with its length, and "after" shows that the stream is still in step.
  client.setMaxPayload(16u << 20);
  ClientRun run;
  run.wire(client);
  ASSERT_EQ(client.open(("ws://127.0.0.1:" + port).c_str()), 0);
  ASSERT_TRUE(run.wait([&] { return run.messages.size() == 2 || run.closed; }, 60s));
  ASSERT_EQ(run.messages.size(), 2u);
  EXPECT_EQ(run.messages[0].second.size(), 16u << 20);
  EXPECT_EQ(run.messages[1].second, "after");
  EXPECT_EQ(run.oversize, (std::vector<uint64_t>{(16u << 20) + 1}));
}

TEST(WebSocketUrl, PartsOfTheUrl) {
  struct Case {
    const char* url;
    bool valid, tls;
    const char* host;
    int port;
    const char* path;
  };
  // The scheme ignores case, the port defaults to 80 for ws, and the fragment is dropped. In
  // user:p@ss@host the last @ ends the user info, and a query directly after the port gets a
  // leading slash, so ?x becomes /?x.
  for (const Case& c : std::vector<Case>{
           {"ws://example.test", true, false, "example.test", 80, "/"},
           {"WSS://[::1]:9443/a?b#frag", true, true, "::1", 9443, "/a?b"},
           {"ws://user:p@ss@host:81?x", true, false, "host", 81, "/?x"},
           {"ws://host:notaport/", false, false, "host", 80, "/"},
           {"http://host/", false, false, "", 0, "/"},
       }) {
    SCOPED_TRACE(c.url);
    const hv::WebSocketUrl u = hv::parse_ws_url(c.url);
    EXPECT_EQ(u.valid, c.valid);
    // For a refused URL only valid is compared; the other columns of those rows are not checked.
    if (!c.valid) continue;
    EXPECT_EQ(u.tls, c.tls);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
  }
  EXPECT_EQ(hv::ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
