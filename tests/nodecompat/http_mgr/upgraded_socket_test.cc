// Connections handed over as raw byte streams after CONNECT or an upgrade request.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "http_server_rig.h"

namespace http_server_test {
namespace {

std::string data_of(const ServerOwner& owner) {
  std::string out;
  for (const auto& e : owner.events) {
    if (e.type == HttpEventType::UpgradedSocketData) out += e.data;
  }
  return out;
}

TEST(UpgradedSocket, ConnectCarriesBytesBothWaysPausesAndCloses) {
  ServerOwner owner;
  owner.listen();
  RawClient client(owner.port());
  client.send("CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\nearly");
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerConnect));
  const HttpEvent connect = *owner.last(HttpEventType::ServerConnect);
  EXPECT_EQ(connect.method, "CONNECT");
  EXPECT_EQ(connect.url, "example.test:443");
  EXPECT_EQ(connect.data, "early");
  EXPECT_EQ(owner.count(HttpEventType::ServerRequestHead), 0u);
  const int32_t id = connect.responseId;

  ASSERT_TRUE(HttpMgr::WriteUpgradedSocket(id, "HTTP/1.1 200 Connection Established\r\n\r\n"));
  EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  client.send("ping");
  ASSERT_TRUE(owner.pump_until([](const HttpEvent& e) { return e.type == HttpEventType::UpgradedSocketData; }));
  EXPECT_EQ(data_of(owner), "ping");

  EXPECT_TRUE(HttpMgr::PauseUpgradedSocket(id));
  EXPECT_TRUE(HttpMgr::PauseUpgradedSocket(id));
  owner.events.clear();
  client.send("one,");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.send("two");
  owner.pump_for(200);
  EXPECT_EQ(owner.count(HttpEventType::UpgradedSocketData), 0u);
  EXPECT_TRUE(HttpMgr::ResumeUpgradedSocket(id));
  EXPECT_TRUE(HttpMgr::ResumeUpgradedSocket(id));
  client.send(",three");
  ASSERT_TRUE(owner.pump_until([&](const HttpEvent&) { return data_of(owner) == "one,two,three"; }))
      << data_of(owner);
  // Everything that came while paused arrives first, as one piece.
  for (const auto& e : owner.events) {
    if (e.type == HttpEventType::UpgradedSocketData) {
      EXPECT_EQ(e.data.rfind("one,", 0), 0u) << e.data;
      break;
    }
  }

  EXPECT_TRUE(HttpMgr::DestroyUpgradedSocket(id));
  EXPECT_FALSE(HttpMgr::DestroyUpgradedSocket(id));
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::UpgradedSocketClose));
  EXPECT_FALSE(HttpMgr::DestroyUpgradedSocket(id));
  EXPECT_FALSE(HttpMgr::WriteUpgradedSocket(id, "late"));
  bool closed = false;
  client.read_to_close(60000, &closed);
  EXPECT_TRUE(closed);
}

TEST(UpgradedSocket, UpgradeTakesThePlaceOfTheResponse) {
  ServerOwner owner;
  // The owner listens for upgrades, as a script with an 'upgrade' listener does; without one
  // the request would be an ordinary request.
  ASSERT_TRUE(HttpMgr::SetServerUpgradeListened(owner.listen(), true));
  RawClient client(owner.port());
  client.send("GET /chat HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: plimproto\r\n\r\n");
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerUpgrade));
  const HttpEvent up = *owner.last(HttpEventType::ServerUpgrade);
  EXPECT_EQ(up.url, "/chat");
  EXPECT_EQ(up.headers.at("Upgrade"), "plimproto");
  // The response id now names the socket: response operations find nothing.
  EXPECT_FALSE(HttpMgr::SetResponseStatus(up.responseId, 101, ""));
  EXPECT_FALSE(HttpMgr::EndServerResponse(up.responseId, ""));
  EXPECT_EQ(HttpMgr::GetServerSnapshot(up.serverId).upgradedConnections, 1u);
  ASSERT_TRUE(HttpMgr::WriteUpgradedSocket(up.responseId, "HTTP/1.1 101 Switching Protocols\r\n\r\nhi"));
  EXPECT_EQ(client.read_until("\r\n\r\nhi"), "HTTP/1.1 101 Switching Protocols\r\n\r\nhi");
  // The peer's end leaves the socket open for the owner's answer, as a half-open socket; the
  // owner's destroy then closes it and its connection.
  ::shutdown(client.fd(), SHUT_RDWR);
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::UpgradedSocketEnd));
  EXPECT_EQ(owner.count(HttpEventType::UpgradedSocketClose), 0u);
  EXPECT_TRUE(HttpMgr::DestroyUpgradedSocket(up.responseId));
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::UpgradedSocketClose));
  ASSERT_TRUE(owner.count(HttpEventType::ServerConnectionClose) > 0 ||
              owner.pump_until_type(HttpEventType::ServerConnectionClose));
  EXPECT_FALSE(HttpMgr::ResumeUpgradedSocket(up.responseId));
}

}  // namespace
}  // namespace http_server_test
