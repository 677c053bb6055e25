// HttpMgr's registry and owner queues without any network: matching and dropping at the
// push, the wake per push, takes that empty the queue, ids that wrap past INT32_MAX without
// reaching 0 or a live id, the teardown of every owner, and where a client's last reference
// may end it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <string>

#include "support/eventually.h"
#include "support/net/loop_helpers.h"

#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/http_mgr/http_mgr_registry.h"
#include "nodecompat/core/wake_registry.h"

namespace {

using NodeCompat::HttpEvent;
using NodeCompat::HttpEventType;
using NodeCompat::HttpMgr;

JSContext* fake_owner(int n) { return reinterpret_cast<JSContext*>(static_cast<uintptr_t>(0x1000 * n)); }

class HttpMgrRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    NodeCompat::register_wake_callback(owner, [this] { ++wakes; });
  }
  void TearDown() override {
    NodeCompat::unregister_wake_callback(owner);
    HttpMgr::ReleaseOwner(nullptr);
  }
  JSContext* owner = fake_owner(1);
  std::atomic<int> wakes{0};
};

HttpEvent event_for(JSContext* owner, const char* message) {
  HttpEvent event;
  event.owner = owner;
  event.errorMessage = message;
  return event;
}

// The first event since the owner's last take wakes it; the ones queued behind it ride on
// that wake, and the first after the take wakes it again.
TEST_F(HttpMgrRegistry, PushQueuesInOrderWakesForTheFirstEventAndDropsUnmatchedEvents) {
  EXPECT_FALSE(HttpMgr::HasPendingEvents(owner));
  NodeCompat::push_http_event(event_for(owner, "a"));
  NodeCompat::push_http_event(event_for(owner, "b"));
  HttpEvent stale = event_for(owner, "no such request");
  stale.requestId = 12345;
  NodeCompat::push_http_event(stale);
  HttpEvent server = event_for(owner, "no such server");
  server.serverId = 5;
  server.serverGeneration = 7;
  NodeCompat::push_http_event(server);
  NodeCompat::push_http_event(event_for(nullptr, "no owner"));
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(HttpMgr::HasPendingEvents(owner));

  const auto events = HttpMgr::TakeEvents(owner);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].errorMessage, "a");
  EXPECT_EQ(events[1].errorMessage, "b");
  EXPECT_EQ(events[0].owner, owner);
  EXPECT_FALSE(HttpMgr::HasPendingEvents(owner));
  EXPECT_TRUE(HttpMgr::TakeEvents(owner).empty());

  NodeCompat::push_http_event(event_for(owner, "c"));
  EXPECT_EQ(wakes, 2);
  ASSERT_EQ(HttpMgr::TakeEvents(owner).size(), 1u);
}

// A turn takes a bounded share of a long queue, oldest first; the rest wait, in order, for
// the owner's next turn (which runs the timers that came due before it drains again).
TEST_F(HttpMgrRegistry, ATakeHandsOverABoundedShareInOrder) {
  const size_t queued = 2 * NodeCompat::kMaxEventsPerTake + 5;
  for (size_t i = 0; i < queued; ++i) NodeCompat::push_http_event(event_for(owner, std::to_string(i).c_str()));
  size_t next = 0;
  for (const size_t share : {NodeCompat::kMaxEventsPerTake, NodeCompat::kMaxEventsPerTake, size_t{5}}) {
    EXPECT_TRUE(HttpMgr::HasPendingEvents(owner));
    const auto events = HttpMgr::TakeEvents(owner);
    ASSERT_EQ(events.size(), share);
    for (const HttpEvent& e : events) ASSERT_EQ(e.errorMessage, std::to_string(next++));
  }
  EXPECT_FALSE(HttpMgr::HasPendingEvents(owner));
  EXPECT_EQ(wakes, 1) << "the events left behind ride on the owner's turns, not on new wakes";
}

TEST_F(HttpMgrRegistry, AnOwnerWithNothingHasNoDeadlineAndNoEvents) {
  EXPECT_EQ(HttpMgr::NextTimeoutMs(owner), std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(HttpMgr::TakeEvents(fake_owner(9)).empty());
  HttpMgr::ReleaseOwner(fake_owner(9));
}

TEST_F(HttpMgrRegistry, ReleaseDiscardsQueuedEventsOfOneOwnerOrOfAll) {
  JSContext* other = fake_owner(2);
  NodeCompat::push_http_event(event_for(owner, "mine"));
  NodeCompat::push_http_event(event_for(other, "theirs"));
  const int32_t agent = HttpMgr::CreateAgent({}, other);
  HttpMgr::ReleaseOwner(owner);
  EXPECT_FALSE(HttpMgr::HasPendingEvents(owner));
  EXPECT_TRUE(HttpMgr::HasPendingEvents(other));
  EXPECT_TRUE(HttpMgr::GetAgentSnapshot(agent, other).has_value());

  HttpMgr::ReleaseOwner(nullptr);
  EXPECT_FALSE(HttpMgr::HasPendingEvents(other));
  EXPECT_FALSE(HttpMgr::GetAgentSnapshot(agent, other).has_value());
}

TEST_F(HttpMgrRegistry, IdsWrapToOneSkippingLiveIdsAndWriteIdsNeverReachZero) {
  NodeCompat::set_http_id_counters_for_testing(std::numeric_limits<int32_t>::max() - 1);
  const int32_t a = HttpMgr::CreateAgent({}, owner);
  const int32_t b = HttpMgr::CreateAgent({}, owner);
  EXPECT_EQ(a, std::numeric_limits<int32_t>::max() - 1);
  EXPECT_EQ(b, std::numeric_limits<int32_t>::max());
  const int32_t c = HttpMgr::CreateAgent({}, owner);
  EXPECT_GE(c, 1);

  // A lap that comes back to live ids steps over them.
  NodeCompat::set_http_id_counters_for_testing(a);
  const int32_t d = HttpMgr::CreateAgent({}, owner);
  EXPECT_NE(d, a);
  EXPECT_NE(d, b);
  EXPECT_GE(d, 1);

  NodeCompat::set_http_id_counters_for_testing(std::numeric_limits<int32_t>::max());
  EXPECT_EQ(NodeCompat::next_write_id(), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(NodeCompat::next_write_id(), 1);
}

TEST_F(HttpMgrRegistry, DefaultAgentIsMadeOnDemandWithItsOwnValues) {
  EXPECT_FALSE(HttpMgr::DestroyAgent(-1, owner));
  const auto snap = HttpMgr::GetAgentSnapshot(-1, owner);
  ASSERT_TRUE(snap.has_value());
  EXPECT_TRUE(snap->keepAlive);
  EXPECT_EQ(snap->maxFreeSockets, 256);
  EXPECT_EQ(snap->scheduling, 1);
  EXPECT_EQ(snap->keepAliveMsecs, 1000);
  EXPECT_EQ(snap->timeout, 0);
  EXPECT_EQ(HttpMgr::GetAgentSnapshot(-1, owner)->id, snap->id);
  EXPECT_FALSE(HttpMgr::GetAgentSnapshot(snap->id, fake_owner(3)).has_value());
  EXPECT_TRUE(HttpMgr::DestroyAgent(-1, owner));
  EXPECT_FALSE(HttpMgr::DestroyAgent(snap->id, owner));
  EXPECT_TRUE(HttpMgr::GetAgentSnapshot(snap->id, owner)->destroyed);
  EXPECT_NE(HttpMgr::GetAgentSnapshot(-1, owner)->id, snap->id);
}

// A client must not end on an event-loop thread (under its own handler, its loop thread left
// detached) nor under the registry's mutex (joining a loop that may wait for it): a last
// reference let go there leaves the client running until its owner's next take ends it.
TEST_F(HttpMgrRegistry, ALastClientReferenceOnItsLoopOrUnderTheMutexEndsAtTheOwnersNextTake) {
  using Drop = std::function<void(std::shared_ptr<hv::HttpClient>&, hv::EventLoop&)>;
  const struct {
    const char* where;
    Drop drop;
    bool endsAtOnce;
  } cases[] = {
      {"the owner's thread", [](auto& client, hv::EventLoop&) { client.reset(); }, true},
      {"the client's loop thread", [](auto& client, hv::EventLoop& loop) {
         net_testing::run_on(loop, [&client] { client.reset(); });
       }, false},
      {"under the registry's mutex", [](auto& client, hv::EventLoop&) {
         std::lock_guard lock(NodeCompat::http_registry().mutex);
         client.reset();
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    auto client = NodeCompat::make_owned_http_client("127.0.0.1", 80, false, owner);
    const hv::EventLoopPtr loop = http_client_get_async_client(client->handle())->loop();
    ASSERT_EQ(loop->status(), hv::Status::kRunning);
    c.drop(client, *loop);
    EXPECT_EQ(loop->status() == hv::Status::kRunning, !c.endsAtOnce);
    HttpMgr::TakeEvents(owner);
    EXPECT_EQ(loop->status(), hv::Status::kStopped);
  }
}

// An owner released while one of its clients was still held on that client's loop takes
// nothing again: the last reference let go there afterwards still ends the client (its loop
// stops), where it once stayed parked until static destruction.
TEST_F(HttpMgrRegistry, AClientOfAReleasedOwnerEndsWhenItsLoopLetsItGo) {
  auto client = NodeCompat::make_owned_http_client("127.0.0.1", 80, false, owner);
  const hv::EventLoopPtr loop = http_client_get_async_client(client->handle())->loop();
  std::mutex hold;
  std::unique_lock held(hold);
  // The loop takes a reference and keeps it until the test lets the hold go.
  loop->runInLoop([client, &hold]() mutable {
    std::lock_guard wait(hold);
    client.reset();
  });
  client.reset();
  HttpMgr::ReleaseOwner(owner);
  EXPECT_EQ(loop->status(), hv::Status::kRunning);
  held.unlock();
  EXPECT_TRUE(testing_support::eventually([&] { return loop->status() == hv::Status::kStopped; }));
}

}  // namespace
