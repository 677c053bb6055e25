// Read back-pressure of a client exchange: paused, the response body stops arriving; resumed,
// the rest arrives whole and the connection still goes back to its pool. An owner that takes
// nothing stops it too, near the queue's limit.

#include <gtest/gtest.h>

#include <mutex>

#include "evlib/async_http_client.h"
#include "evlib/http_client.h"
#include "support/net/loop_helpers.h"
#include "http_mgr_client_rig.h"
#include "nodecompat/http_mgr/http_mgr_registry.h"

namespace http_mgr_testing {
namespace {

uint64_t response_bytes(const std::vector<HttpEvent>& events) {
  uint64_t n = 0;
  for (const HttpEvent& e : events) n += e.type == HttpEventType::ClientResponseData ? e.data.size() : 0;
  return n;
}

// Returns once the request's client loop has applied a pause or resume asked for before the
// call: the manager posts the change to that loop, which posts the exchange's part of it to
// itself once more, so two turns of the loop cover both.
void reading_applied(int32_t id) {
  std::shared_ptr<hv::HttpClient> client;
  {
    std::lock_guard lock(NodeCompat::http_registry().mutex);
    NodeCompat::RequestEntry* entry = NodeCompat::find_http_request_locked(id);
    ASSERT_NE(entry, nullptr);
    client = entry->client;
  }
  ASSERT_NE(client, nullptr);
  hv::EventLoop& loop = *http_client_get_async_client(client->handle())->loop();
  net_testing::run_on(loop, [] {});  // the manager's post has run and queued the exchange's
  net_testing::run_on(loop, [] {});
}

TEST(HttpRequestReadBackpressure, PausedExchangeStopsTheBodyUntilResumed) {
  testing_support::TempDir dir;
  Peer peer(dir);
  OwnerEvents owner(fake_owner(71));
  constexpr uint64_t kBody = 32u << 20;
  HttpRequestOptions options = options_for(peer.url("/big?n=" + std::to_string(kBody)));
  const int32_t agent = HttpMgr::CreateAgent([] {
    NodeCompat::HttpAgentOptions a;
    a.keepAlive = true;
    return a;
  }(), fake_owner(71));
  options.agentId = agent;
  const int32_t id = send(options, fake_owner(71));
  ASSERT_NE(id, 0);
  ASSERT_TRUE(owner.wait([](const auto& all) { return response_bytes(all) > 0; }));
  EXPECT_TRUE(HttpMgr::PauseRequestRead(id));
  reading_applied(id);
  owner.take();  // what was read before the pause took hold
  const uint64_t paused_at = response_bytes(owner.events);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for more, were it still reading
  owner.take();
  EXPECT_EQ(response_bytes(owner.events), paused_at);
  EXPECT_LT(paused_at, kBody);

  EXPECT_TRUE(HttpMgr::ResumeRequestRead(id));
  ASSERT_TRUE(owner.wait_final(id));
  const HttpEvent* end = owner.first(id, HttpEventType::ClientResponseEnd);
  ASSERT_NE(end, nullptr);
  EXPECT_TRUE(end->keepSocket);
  EXPECT_EQ(response_bytes(owner.events), kBody);
  HttpMgr::ReleaseOwner(fake_owner(71));
}

TEST(HttpRequestReadBackpressure, AnOwnerThatTakesNothingStopsTheExchangeNearTheQueueLimit) {
  testing_support::TempDir dir;
  Peer peer(dir);
  OwnerEvents owner(fake_owner(72));
  constexpr uint64_t kBody = 64u << 20;
  const int32_t id = send(options_for(peer.url("/big?n=" + std::to_string(kBody))), fake_owner(72));
  ASSERT_NE(id, 0);
  ASSERT_TRUE(owner.wait([](const auto& all) { return response_bytes(all) > 0; }));
  for (int round = 0; round < 3; ++round) {
    const uint64_t before = response_bytes(owner.events);
    // Time for the queue to fill: a slower loop leaves less in it, never more. Then the first
    // take that brings body bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    owner.wait([before](const auto& all) { return response_bytes(all) > before; });
    const uint64_t queued = response_bytes(owner.events) - before;
    EXPECT_GT(queued, 0u) << "round " << round;
    EXPECT_LT(queued, 8u << 20) << "round " << round;
  }
  ASSERT_TRUE(owner.wait_final(id));
  EXPECT_EQ(response_bytes(owner.events), kBody);
  HttpMgr::ReleaseOwner(fake_owner(72));
}

}  // namespace
}  // namespace http_mgr_testing
