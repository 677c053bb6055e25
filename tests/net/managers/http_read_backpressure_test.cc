// Read back-pressure: a paused connection or exchange delivers no more body bytes until it
// is resumed, and then delivers the rest, none lost.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "http_server_rig.h"

namespace http_server_test {
namespace {

uint64_t body_bytes(const std::vector<HttpEvent>& events) {
  uint64_t n = 0;
  for (const HttpEvent& e : events) n += e.type == HttpEventType::ServerRequestData ? e.data.size() : 0;
  return n;
}

TEST(HttpReadBackpressure, PausedServerConnectionReadsNothingUntilResumed) {
  ServerOwner owner;
  const int32_t server = owner.listen();
  RawClient client(owner.port());
  ASSERT_TRUE(client.ok());
  constexpr size_t kBody = 32u << 20;  // far beyond what the kernel's buffers hold
  ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n"));
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::thread writer([&] {
    const std::string block(1 << 16, 'u');
    while (sent < kBody && !stop) {
      const ssize_t n = ::send(client.fd(), block.data(), std::min(block.size(), kBody - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerRequestHead));
  const HttpEvent head = *owner.last(HttpEventType::ServerRequestHead);
  EXPECT_TRUE(HttpMgr::PauseServerConnectionRead(server, head.connectionId, head.connectionGeneration));
  owner.pump_for(300);  // what was read before the pause took hold
  const uint64_t paused_at = body_bytes(owner.events);
  owner.pump_for(300);
  EXPECT_EQ(body_bytes(owner.events), paused_at);
  EXPECT_LT(paused_at, kBody);

  EXPECT_TRUE(HttpMgr::ResumeServerConnectionRead(server, head.connectionId, head.connectionGeneration));
  EXPECT_TRUE(HttpMgr::ResumeServerConnectionRead(server, head.connectionId, head.connectionGeneration));
  EXPECT_TRUE(owner.pump_until_type(HttpEventType::ServerRequestEnd, 20000));
  stop = true;
  writer.join();
  EXPECT_EQ(body_bytes(owner.events), kBody);
  // A stale generation names no connection.
  EXPECT_FALSE(HttpMgr::PauseServerConnectionRead(server, head.connectionId, head.connectionGeneration + 1000));
}

}  // namespace
}  // namespace http_server_test
