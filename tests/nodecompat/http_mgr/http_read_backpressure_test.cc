// Read back-pressure: a paused connection or exchange delivers no more body bytes until it
// is resumed, and then delivers the rest, none lost.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "http_server_rig.h"
#include "support/eventually.h"

namespace http_server_test {
namespace {

uint64_t body_bytes(const std::vector<HttpEvent>& events) {
  uint64_t n = 0;
  for (const HttpEvent& e : events) n += e.type == HttpEventType::ServerRequestData ? e.data.size() : 0;
  return n;
}

constexpr size_t kBody = 32u << 20;  // far beyond what the kernel's buffers hold

// Sends one request with a kBody-byte body as fast as the connection takes it.
class Uploader {
 public:
  explicit Uploader(int port) : client_(port) {
    ok_ = client_.ok() &&
          client_.send("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
    if (!ok_) return;
    writer_ = std::thread([this] {
      const std::string block(1 << 16, 'u');
      while (sent < kBody && !stop_) {
        const ssize_t n = ::send(client_.fd(), block.data(), std::min(block.size(), kBody - sent),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<size_t>(n);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  ~Uploader() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
  }
  bool ok() const { return ok_; }
  // Reads what the server writes back, while the upload goes on.
  std::string read_until(const std::string& marker) { return client_.read_until(marker); }
  std::atomic<size_t> sent{0};

 private:
  RawClient client_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

TEST(HttpReadBackpressure, PausedServerConnectionReadsNothingUntilResumed) {
  ServerOwner owner;
  const int32_t server = owner.listen();
  Uploader upload(owner.port());
  ASSERT_TRUE(upload.ok());
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerRequestHead));
  const HttpEvent head = *owner.last(HttpEventType::ServerRequestHead);
  EXPECT_TRUE(HttpMgr::PauseServerConnectionRead(server, head.connectionId, head.connectionGeneration));
  // The pause runs on the connection's loop, and so does a 102 written after it: once the
  // client has the 102, the connection reads no more, and what it read is in the queue.
  EXPECT_TRUE(HttpMgr::WriteServerInformational(head.responseId, 102, {}));
  EXPECT_NE(upload.read_until("\r\n\r\n").find("HTTP/1.1 102 Processing"), std::string::npos);
  owner.pump_for(0);  // one take: what is queued now
  const uint64_t paused_at = body_bytes(owner.events);
  owner.pump_for(300);  // time for more to come, were the connection still reading
  EXPECT_EQ(body_bytes(owner.events), paused_at);
  EXPECT_LT(paused_at, kBody);

  EXPECT_TRUE(HttpMgr::ResumeServerConnectionRead(server, head.connectionId, head.connectionGeneration));
  EXPECT_TRUE(HttpMgr::ResumeServerConnectionRead(server, head.connectionId, head.connectionGeneration));
  EXPECT_TRUE(owner.pump_until_type(HttpEventType::ServerRequestEnd));
  EXPECT_EQ(body_bytes(owner.events), kBody);
  // A stale generation names no connection.
  EXPECT_FALSE(HttpMgr::PauseServerConnectionRead(server, head.connectionId, head.connectionGeneration + 1000));
}

// An owner slower than its peer never pauses anything: the connection stops by itself while
// a few megabytes wait in the owner's queue, and reads again once the owner takes them.
TEST(HttpReadBackpressure, AnOwnerThatTakesNothingStopsTheConnectionNearTheQueueLimit) {
  ServerOwner owner;
  owner.listen();
  Uploader upload(owner.port());
  ASSERT_TRUE(upload.ok());
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerRequestHead));
  for (int round = 0; round < 3; ++round) {
    const uint64_t before = body_bytes(owner.events);
    // Time for the queue to fill: a slower loop leaves less in it, never more.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The first take that brings body bytes.
    owner.pump_until_type(HttpEventType::ServerRequestData);
    const uint64_t queued = body_bytes(owner.events) - before;
    EXPECT_GT(queued, 0u) << "round " << round;
    EXPECT_LT(queued, 8u << 20) << "round " << round;
  }
  EXPECT_LT(upload.sent.load(), kBody);
  EXPECT_TRUE(owner.pump_until_type(HttpEventType::ServerRequestEnd));
  EXPECT_EQ(body_bytes(owner.events), kBody);
}

// A request pipelined behind one still being answered waits unparsed, with reading off, until
// that answer ends. The owner's pause, made meanwhile, outlives the end: what the peer sends
// next stays unread in the kernel until the owner resumes.
TEST(HttpReadBackpressure, AnOwnersPauseHoldsAcrossTheEndOfAPipelinedAnswer) {
  ServerOwner owner;
  const int32_t server = owner.listen();
  RawClient client(owner.port());
  ASSERT_TRUE(client.ok());
  const std::string body(1000, 'b');
  ASSERT_TRUE(client.send("POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\na"
                          "POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n"));
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerRequestEnd));
  const HttpEvent a = *owner.last(HttpEventType::ServerRequestEnd);
  ASSERT_TRUE(HttpMgr::PauseServerConnectionRead(server, a.connectionId, a.connectionGeneration));
  // The pause and a 102 run in order on the connection's loop: once the 102 is here, the
  // pause is in force.
  ASSERT_TRUE(HttpMgr::WriteServerInformational(a.responseId, 102, {}));
  EXPECT_NE(client.read_until("\r\n\r\n").find("102 Processing"), std::string::npos);
  ASSERT_TRUE(HttpMgr::EndServerResponse(a.responseId, "done"));
  EXPECT_NE(client.read_response().find("done"), std::string::npos);
  // The end lets the held request be parsed; its head is news to the owner.
  ASSERT_TRUE(owner.pump_until(
      [](const HttpEvent& e) { return e.type == HttpEventType::ServerRequestHead && e.url == "/b"; }));
  const HttpEvent b = *owner.last(HttpEventType::ServerRequestHead);

  const int fd = server_side_of(client);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(client.send(body));
  EXPECT_TRUE(testing_support::eventually([&] { return unread_bytes(fd) == static_cast<int>(body.size()); }));
  // Two more turns of the connection's loop, each marked by a 102 the peer reads: a loop
  // that were reading would have taken the bytes by now.
  for (int turn = 0; turn < 2; ++turn) {
    ASSERT_TRUE(HttpMgr::WriteServerInformational(b.responseId, 102, {}));
    EXPECT_NE(client.read_until("\r\n\r\n").find("102 Processing"), std::string::npos);
  }
  EXPECT_EQ(unread_bytes(fd), static_cast<int>(body.size()));
  owner.pump_for(0);
  EXPECT_EQ(body_bytes(owner.events), 1u);  // request a's one byte

  ASSERT_TRUE(HttpMgr::ResumeServerConnectionRead(server, b.connectionId, b.connectionGeneration));
  EXPECT_TRUE(owner.pump_until(
      [&](const HttpEvent& e) { return e.type == HttpEventType::ServerRequestEnd && e.responseId == b.responseId; }));
  EXPECT_EQ(body_bytes(owner.events), 1u + body.size());
}

}  // namespace
}  // namespace http_server_test
