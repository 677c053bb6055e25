#include "nodecompat/net/websocket_mgr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/net/peer_process.h"
#include "support/net/refused_port.h"
#include "support/net/tls_test_support.h"
#include "support/subprocess.h"
#include "support/eventually.h"

namespace {

using NodeCompat::WebSocketClientOptions;
using NodeCompat::WebSocketEvent;
using NodeCompat::WebSocketEventKind;
using NodeCompat::WebSocketMgr;

// The process CA bundle is read once, so the test authority is named before any test runs.
class ExtraCaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { setenv("NODE_EXTRA_CA_CERTS", net_testing::cert("ca.crt").c_str(), 1); }
};
const auto* const extra_ca = ::testing::AddGlobalTestEnvironment(new ExtraCaEnvironment);

JSContext* owner() {
  static int key;
  return reinterpret_cast<JSContext*>(&key);
}

std::vector<std::string> peer_argv(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", testing_support::source_path("tests/evlib/websocket_peer.py")});
  return args;
}

// Events of one client, taken from the owner queue until `done` says enough.
template <class Done>
std::vector<WebSocketEvent> collect(int32_t id, std::vector<WebSocketEvent>& events, Done done, int seconds = 60) {
  testing_support::eventually(
      [&] {
        if (done(events)) return true;
        for (auto& e : WebSocketMgr::TakeEvents(owner())) {
          if (e.client_id == id && e.kind != WebSocketEventKind::BufferedAmount) events.push_back(std::move(e));
        }
        return false;
      },
      std::chrono::seconds(seconds));
  return {};
}

bool has_kind(const std::vector<WebSocketEvent>& events, WebSocketEventKind kind) {
  for (const auto& e : events) {
    if (e.kind == kind) return true;
  }
  return false;
}

const WebSocketEvent* find_kind(const std::vector<WebSocketEvent>& events, WebSocketEventKind kind) {
  for (const auto& e : events) {
    if (e.kind == kind) return &e;
  }
  return nullptr;
}

// Runs a client to its close event; the result starts with the events taken before.
std::vector<WebSocketEvent> run_to_close(int32_t id, std::vector<WebSocketEvent> events = {}, int seconds = 60) {
  collect(id, events, [](const auto& ev) { return has_kind(ev, WebSocketEventKind::Close); }, seconds);
  WebSocketMgr::DestroyClient(id);
  return events;
}

TEST(WebSocketMgr, EchoThenACleanCloseCarriesThePeersCodeAndReason) {
  net_testing::PeerProcess peer(peer_argv({"echo"}));
  WebSocketClientOptions options;
  options.url = "ws://localhost:" + peer.read_line() + "/";
  options.protocols = {"chat", "other"};
  const int32_t id = WebSocketMgr::CreateClient(options, owner());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(WebSocketMgr::GetGeneration(id, owner()).has_value());
  EXPECT_FALSE(WebSocketMgr::GetGeneration(id, nullptr).has_value());
  std::vector<WebSocketEvent> events;
  collect(id, events, [](const auto& ev) { return !ev.empty(); });
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].kind, WebSocketEventKind::Open);
  EXPECT_EQ(events[0].protocol, "chat");
  const std::string big(70000, 'q');
  EXPECT_TRUE(WebSocketMgr::Send(id, 1, "hi", 2));
  EXPECT_TRUE(WebSocketMgr::Send(id, 2, big.data(), big.size()));
  EXPECT_TRUE(WebSocketMgr::Send(id, 2, nullptr, 0));
  EXPECT_FALSE(WebSocketMgr::Send(id, 2, big.data(), (16u << 20) + 1));
  collect(id, events, [](const auto& ev) { return ev.size() == 4; });
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].data, "hi");
  EXPECT_EQ(events[1].opcode, 1);
  EXPECT_EQ(events[2].data, big);
  EXPECT_EQ(events[2].opcode, 2);
  EXPECT_EQ(events[3].data, "");
  for (int32_t code : {1004, 1005, 1006, 1015, 5000, 999}) EXPECT_FALSE(WebSocketMgr::CloseClient(id, code, ""));
  EXPECT_FALSE(WebSocketMgr::CloseClient(id, 1000, std::string(124, 'r')));
  EXPECT_FALSE(WebSocketMgr::CloseClient(id, 1000, "\xed\xa0\x80"));
  EXPECT_TRUE(WebSocketMgr::CloseClient(id, 3000, std::string(123, 'r')));
  EXPECT_FALSE(WebSocketMgr::Send(id, 1, "late", 4));
  EXPECT_TRUE(WebSocketMgr::CloseClient(id, 1000, ""));  // already closing
  events = run_to_close(id, std::move(events));
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[4].close_code, 3000);
  EXPECT_EQ(events[4].reason, std::string(123, 'r'));
  EXPECT_TRUE(events[4].was_clean);
  EXPECT_EQ(WebSocketMgr::BufferedAmount(id), 0u);
}

TEST(WebSocketMgr, HeldSendsLeaveInOrderAtTheFlush) {
  net_testing::PeerProcess peer(peer_argv({"echo"}));
  WebSocketClientOptions options;
  options.url = "ws://127.0.0.1:" + peer.read_line();
  const int32_t id = WebSocketMgr::CreateClient(options, owner());
  std::vector<WebSocketEvent> events;
  collect(id, events, [](const auto& ev) { return !ev.empty(); });
  ASSERT_TRUE(has_kind(events, WebSocketEventKind::Open));
  const std::string big(70000, 'q');
  WebSocketMgr::HoldSends();
  EXPECT_TRUE(WebSocketMgr::Send(id, 1, "a", 1));
  EXPECT_TRUE(WebSocketMgr::Send(id, 1, "b", 1));
  EXPECT_TRUE(WebSocketMgr::Send(id, 2, big.data(), big.size()));  // too long to hold: leaves now, after a and b
  EXPECT_TRUE(WebSocketMgr::Send(id, 1, "c", 1));
  EXPECT_EQ(WebSocketMgr::BufferedAmount(id), big.size() + 3);
  collect(id, events, [](const auto& ev) { return ev.size() >= 4; });
  collect(id, events, [](const auto&) { return false; }, 1);  // c's echo would come within this second
  ASSERT_EQ(events.size(), 4u) << "c left before the flush";
  WebSocketMgr::FlushHeldSends();
  collect(id, events, [](const auto& ev) { return ev.size() == 5; });
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].data, "a");
  EXPECT_EQ(events[2].data, "b");
  EXPECT_EQ(events[3].data, big);
  EXPECT_EQ(events[4].data, "c");
  EXPECT_EQ(WebSocketMgr::BufferedAmount(id), 0u);
  // Sends held for a client that goes before the flush go with it.
  WebSocketMgr::HoldSends();
  EXPECT_TRUE(WebSocketMgr::Send(id, 1, "d", 1));
  WebSocketMgr::DestroyClient(id);
  WebSocketMgr::FlushHeldSends();
  EXPECT_EQ(WebSocketMgr::BufferedAmount(id), 0u);
}

TEST(WebSocketMgr, CloseWithoutCodeIsCleanWith1005) {
  net_testing::PeerProcess peer(peer_argv({"echo"}));
  WebSocketClientOptions options;
  options.url = "ws://127.0.0.1:" + peer.read_line();
  const int32_t id = WebSocketMgr::CreateClient(options, owner());
  std::vector<WebSocketEvent> events;
  collect(id, events, [](const auto& ev) { return !ev.empty(); });
  ASSERT_TRUE(has_kind(events, WebSocketEventKind::Open));
  ASSERT_TRUE(WebSocketMgr::CloseClient(id, -1, ""));
  events = run_to_close(id, std::move(events));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].close_code, 1005);
  EXPECT_EQ(events[1].reason, "");
  EXPECT_TRUE(events[1].was_clean);
}

struct Misbehaviour {
  const char* mode;
  std::vector<std::string> protocols;
  const char* message;
  const char* code;
  const char* syscall;
  int close_code;
  const char* reason;
  bool was_clean;
};

TEST(WebSocketMgr, MisbehavingServersEndInOneErrorAndOneClose) {
  const char* kNetwork = "Received network error or non-101 status code.";
  for (const Misbehaviour& m : std::vector<Misbehaviour>{
           {"non101", {}, "WebSocket opening handshake failed", "ERR_WEBSOCKET_HANDSHAKE", "connect", 1002, kNetwork, false},
           {"badaccept", {}, "WebSocket opening handshake failed", "ERR_WEBSOCKET_HANDSHAKE", "connect", 1002, kNetwork, false},
           {"extensions", {}, "Unsupported WebSocket extension", "ERR_WEBSOCKET_HANDSHAKE", "connect", 1002,
            "Unsupported WebSocket extension", false},
           {"protocase", {"chat"}, "Invalid WebSocket subprotocol response", "ERR_WEBSOCKET_HANDSHAKE", "connect", 1002,
            "Invalid WebSocket subprotocol response", false},
           {"badutf8", {}, "WebSocket text message is not valid UTF-8", "ERR_WEBSOCKET", "websocket", 1007,
            "Invalid UTF-8", true},
           {"big", {}, "WebSocket message exceeds payload limit", "ERR_WEBSOCKET", "websocket", 1009, "Message too big",
            true},
           {"drop", {}, "WebSocket transport closed unexpectedly", "ERR_WEBSOCKET", "websocket", 1006, "", false},
       }) {
    SCOPED_TRACE(m.mode);
    net_testing::PeerProcess peer(peer_argv({"raw", m.mode}));
    WebSocketClientOptions options;
    options.url = "ws://127.0.0.1:" + peer.read_line() + "/x";
    options.protocols = m.protocols;
    const int32_t id = WebSocketMgr::CreateClient(options, owner());
    auto events = run_to_close(id, {}, 60);
    ASSERT_FALSE(events.empty());
    const WebSocketEvent& close = events.back();
    ASSERT_EQ(close.kind, WebSocketEventKind::Close);
    const WebSocketEvent* error = find_kind(events, WebSocketEventKind::Error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, m.message);
    EXPECT_EQ(error->code, m.code);
    EXPECT_EQ(error->syscall, m.syscall);
    EXPECT_EQ(error->address, "127.0.0.1");
    EXPECT_EQ(close.close_code, m.close_code);
    EXPECT_EQ(close.reason, m.reason);
    EXPECT_EQ(close.was_clean, m.was_clean);
    if (std::string(m.mode) == "big") {
      // Exactly the limit is delivered before the oversized message.
      const WebSocketEvent* message = find_kind(events, WebSocketEventKind::Message);
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(message->data.size(), 16u << 20);
    }
  }
}

TEST(WebSocketMgr, HostileLengthAndSilentPeerEndByTheDeadline) {
  for (const char* mode : {"huge", "noclose"}) {
    SCOPED_TRACE(mode);
    net_testing::PeerProcess peer(peer_argv({"raw", mode}));
    WebSocketClientOptions options;
    options.url = "ws://127.0.0.1:" + peer.read_line();
    options.close_timeout_ms = 1000;
    const int32_t id = WebSocketMgr::CreateClient(options, owner());
    std::vector<WebSocketEvent> events;
    collect(id, events, [](const auto& ev) { return has_kind(ev, WebSocketEventKind::Open); });
    if (std::string(mode) == "noclose") {
      ASSERT_TRUE(WebSocketMgr::CloseClient(id, 1000, ""));
      EXPECT_LE(WebSocketMgr::NextTimeout(owner()), 1000);
    }
    events = run_to_close(id, std::move(events));
    const WebSocketEvent* error = find_kind(events, WebSocketEventKind::Error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, std::string(mode) == "huge" ? "WebSocket message exceeds payload limit"
                                                           : "WebSocket close handshake timed out");
    EXPECT_EQ(events.back().close_code, 1006);
    EXPECT_FALSE(events.back().was_clean);
  }
}

// A client's queued messages past a few MiB stop its socket reading until the owner takes
// them: five 16 MiB messages come one per take, none dropped, and the client stays open.
TEST(WebSocketMgr, AQueuedMessageStopsTheClientReadingUntilTheOwnerTakesIt) {
  net_testing::PeerProcess peer(peer_argv({"raw", "flood"}));
  WebSocketClientOptions options;
  options.url = "ws://127.0.0.1:" + peer.read_line();
  options.close_timeout_ms = 500;
  const int32_t id = WebSocketMgr::CreateClient(options, owner());
  size_t messages = 0;
  size_t most_in_one_take = 0;
  bool error = false;
  testing_support::eventually(
      [&] {
        size_t in_take = 0;
        for (const auto& e : WebSocketMgr::TakeEvents(owner())) {
          if (e.client_id != id) continue;
          in_take += e.kind == WebSocketEventKind::Message && e.data.size() == (16u << 20);
          error = error || e.kind == WebSocketEventKind::Error || e.kind == WebSocketEventKind::Close;
        }
        messages += in_take;
        most_in_one_take = std::max(most_in_one_take, in_take);
        return messages == 5 || error;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(messages, 5u);
  EXPECT_EQ(most_in_one_take, 1u);
  EXPECT_FALSE(error);
  ASSERT_TRUE(WebSocketMgr::CloseClient(id, 1000, ""));
  auto events = run_to_close(id);
  EXPECT_EQ(events.back().kind, WebSocketEventKind::Close);
}

TEST(WebSocketMgr, RefusedConnectNamesTheErrnoAndNoCredentials) {
  const int port = net_testing::kRefusedPort;
  WebSocketClientOptions options;
  options.url = "ws://u:p@127.0.0.1:" + std::to_string(port) + "/";
  auto events = run_to_close(WebSocketMgr::CreateClient(options, owner()));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].code, "ECONNREFUSED");
  EXPECT_EQ(events[0].error_number, ECONNREFUSED);
  EXPECT_EQ(events[0].syscall, "connect");
  EXPECT_EQ(events[0].address, "127.0.0.1");
  EXPECT_EQ(events[0].port, port);
  EXPECT_EQ(events[1].close_code, 1006);
  EXPECT_EQ(events[1].reason, "Received network error or non-101 status code.");
}

TEST(WebSocketMgr, RefusalsAndReleaseLeaveNothingBehind) {
  WebSocketClientOptions options;
  EXPECT_EQ(WebSocketMgr::CreateClient(options, owner()), 0);
  options.url = "ws://127.0.0.1:1/";
  EXPECT_EQ(WebSocketMgr::CreateClient(options, nullptr), 0);
  options.max_payload_bytes = 0;
  EXPECT_EQ(WebSocketMgr::CreateClient(options, owner()), 0);
  net_testing::PeerProcess peer(peer_argv({"echo"}));
  options = {};
  options.url = "ws://127.0.0.1:" + peer.read_line();
  const int32_t id = WebSocketMgr::CreateClient(options, owner());
  WebSocketMgr::ReleaseOwner(owner());
  EXPECT_FALSE(WebSocketMgr::GetGeneration(id, owner()).has_value());
  EXPECT_FALSE(WebSocketMgr::HasPendingWork(owner()));
  EXPECT_EQ(WebSocketMgr::NextTimeout(owner()), INT64_MAX);
}

TEST(WebSocketMgr, VerifiedTlsThroughTheExtraCaBundle) {
  net_testing::PeerProcess peer(peer_argv({"echo", net_testing::cert("leaf.crt"), net_testing::cert("leaf.key")}));
  const std::string port = peer.read_line();
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    WebSocketClientOptions options;
    options.url = "wss://" + host + ":" + port;
    const int32_t id = WebSocketMgr::CreateClient(options, owner());
    std::vector<WebSocketEvent> events;
    collect(id, events, [](const auto& ev) { return !ev.empty(); });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, host == "localhost" ? WebSocketEventKind::Open : WebSocketEventKind::Error);
    WebSocketMgr::CloseClient(id, 1000, "");
    run_to_close(id, std::move(events));
  }
}

TEST(WebSocketMgr, UrlPartsAndUtf8) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    bool tls;
  };
  for (const Case& c : std::vector<Case>{{"wss://[::1]:9443/p", "::1", 9443, true},
                                         {"ws://host/p", "host", 80, false},
                                         {"ws://a:b:c/", "a:b:c", 80, false},
                                         {"wss://user:pass@host:444/", "host", 444, true},
                                         {"ws://h:x/", "h", 0, false},
                                         {"nourl", "", 0, false}}) {
    SCOPED_TRACE(c.url);
    const auto parts = NodeCompat::parse_websocket_url(c.url);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.tls, c.tls);
  }
  for (const char* ok : {"", "abc", "\xc3\xa9", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf"}) EXPECT_TRUE(NodeCompat::is_valid_utf8(ok)) << ok;
  for (const char* bad : {"\xc0\x80", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\x80", "\xf0\x8f\xbf\xbf"}) {
    EXPECT_FALSE(NodeCompat::is_valid_utf8(bad)) << bad;
  }
  EXPECT_EQ(NodeCompat::websocket_error_code(-ECONNREFUSED), "ECONNREFUSED");
  EXPECT_EQ(NodeCompat::websocket_error_code(1041), "ERR_WEBSOCKET");
}

}  // namespace
