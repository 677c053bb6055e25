/*
 * Checks the bookkeeping behind NetMgr: how ids are given out and forgotten, when timeouts and
 * wakes happen, which queued events reach an owner, and how long the shared event loop lives.
 * Sockets and servers are created under an Owner's key, and their events wait in that owner's
 * queue until a take or a wait moves them into owner.events, where the tests count them. The last
 * tests also look into the registry itself, under its mutex, to see its loop come and go.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net_test_support.h"
#include "nodecompat/net/net_registry.h"
#include "support/eventually.h"

namespace net_test {
namespace {

using NodeCompat::NetMgr;
namespace detail = NodeCompat::net_detail;

TEST(NetRegistry, IdsRiseAndAreNeverReused) {
  Owner owner;
  const int32_t a = NetMgr::CreateSocket(owner.key(), {});
  NetMgr::ReleaseSocket(a);
  // Created after the release on purpose: if a was 7, a registry that handed freed ids out again
  // would return 7 here, not 8.
  const int32_t b = NetMgr::CreateSocket(owner.key(), {});
  EXPECT_GT(a, 0);
  EXPECT_EQ(b, a + 1);
  EXPECT_FALSE(NetMgr::Snapshot(a).found);
  EXPECT_TRUE(NetMgr::Snapshot(b).found);
  const int32_t s1 = NetMgr::CreateServer(owner.key(), {});
  const int32_t s2 = NetMgr::CreateServer(owner.key(), {});
  EXPECT_GT(s1, 0);
  EXPECT_EQ(s2, s1 + 1);
}

TEST(NetRegistry, UnknownIdsGetTheFixedAnswers) {
  // Ids rise one by one, so a value 15 below INT32_MAX is far from those in use.
  const int32_t missing = 0x7ffffff0;
  EXPECT_FALSE(NetMgr::Snapshot(missing).found);
  EXPECT_FALSE(NetMgr::ServerSnapshot(missing).found);
  EXPECT_FALSE(NetMgr::ServerAddress(missing).has_value());
  EXPECT_EQ(NetMgr::Connect(missing, {}, {}), 1);
  EXPECT_EQ(NetMgr::Listen(missing, {}), 1);
  EXPECT_EQ(NetMgr::CloseServer(missing), 1);
  EXPECT_FALSE(NetMgr::SetMaxConnections(missing, 1));
  EXPECT_FALSE(NetMgr::Write(missing, "x").accepted);
  // End answers 0 when there is nothing to end, while Connect, Listen and CloseServer keep 0 for
  // success and give 1 for an unknown id.
  EXPECT_EQ(NetMgr::End(missing), 0);
  EXPECT_FALSE(NetMgr::Pause(missing));
  EXPECT_FALSE(NetMgr::Resume(missing));
  EXPECT_FALSE(NetMgr::SetNoDelay(missing, true));
  EXPECT_FALSE(NetMgr::SetKeepAlive(missing, true, 0));
  NetMgr::Destroy(missing);
  NetMgr::ReleaseSocket(missing);
}

TEST(NetRegistry, IdleTimeoutFiresOncePerIdlePeriodOnLiveSocketsOnly) {
  Peer peer("sink");
  Owner owner;
  const int32_t idle = NetMgr::CreateSocket(owner.key(), {});
  // Shorter than the live socket's 60, so a timer armed for this never connected socket would show
  // in NextTimeout and fire first.
  NetMgr::SetTimeout(idle, 30);
  const int32_t live = connect_to(owner, peer.port);
  EXPECT_EQ(NetMgr::NextTimeout(owner.key()), INT64_MAX);
  NetMgr::SetTimeout(live, 60);
  // The answer is the time left, not a clock reading, hence the range from 1 to 60; INT64_MAX
  // stands for no timeout armed.
  const int64_t next = NetMgr::NextTimeout(owner.key());
  EXPECT_GT(next, 0);
  EXPECT_LE(next, 60);

  owner.wait_event(NetEventKind::Timeout, live);
  owner.take();
  auto count = [&] {
    // Matches on the kind alone, so a timeout of the idle socket would be counted too. The list is
    // not cleared in this test, which is why the second period brings the count to 2.
    return std::count_if(owner.events.begin(), owner.events.end(),
                         [](const NetEvent& ev) { return ev.kind == NetEventKind::Timeout; });
  };
  // None for the idle socket, one per period for the live one: once it fired, no time-out is
  // armed until the socket is active again, so none can follow.
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(NetMgr::NextTimeout(owner.key()), INT64_MAX);
  EXPECT_FALSE(NetMgr::Snapshot(live).destroyed);  // a timeout only reports

  // Activity starts a new period, and it too reports once.
  NetMgr::Write(live, "x");
  ASSERT_TRUE(owner.wait_for([&](const std::vector<NetEvent>&) { return count() >= 2; }));
  owner.take();
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(NetMgr::NextTimeout(owner.key()), INT64_MAX);
  NetMgr::SetTimeout(live, 0);
  EXPECT_EQ(NetMgr::NextTimeout(owner.key()), INT64_MAX);
}

TEST(NetRegistry, EventsOfAnEarlierGenerationAreDropped) {
  Owner owner;
  const int32_t id = NetMgr::CreateSocket(owner.key(), {});
  NodeCompat::NetConnectOptions options;
  options.host = "127.0.0.1";
  options.port = refused_port();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(NetMgr::Connect(id, options, {}), 0);
    owner.wait_event(NetEventKind::Close, id);
    // A wait also accepts events collected earlier, so without this the second round could return
    // on the first round's Close.
    owner.events.clear();
  }
  ASSERT_EQ(NetMgr::Snapshot(id).generation, 2u);

  NetEvent stale;
  stale.kind = NetEventKind::End;
  stale.socketId = id;
  // Two connects made the current generation 2, so an event stamped 1 is dropped, while one
  // stamped 0 passes unchecked. Neither names an owner here; queueing has to fill it in.
  stale.generation = 1;
  detail::queue_net_event(stale);
  NetEvent unstamped = stale;
  unstamped.generation = 0;
  detail::queue_net_event(unstamped);
  owner.take();
  ASSERT_EQ(owner.events.size(), 1u);
  EXPECT_EQ(owner.events[0].generation, 0u);
  EXPECT_EQ(owner.events[0].owner, owner.key());
}

// The owner is woken when its queue gets a first event; what joins the queue before the
// owner takes it rides on that wake, and the first event after the take wakes it again.
TEST(NetRegistry, OneWakePerQueueFillAndAgainAfterEachTake) {
  Owner owner;
  const int32_t server = listen_on(owner, "127.0.0.1", 0);
  const int32_t client = connect_to(owner, NetMgr::ServerAddress(server)->port);
  const int32_t accepted = owner.wait_event(NetEventKind::Connection).socketId;
  owner.take();
  ASSERT_FALSE(NetMgr::HasPendingWork(owner.key()));
  auto read_by_server = [&](uint64_t bytes) {
    // Polls the snapshot instead of taking events, since a take would empty the queue and change
    // the number of wakes under test.
    testing_support::eventually([&] { return NetMgr::Snapshot(accepted).bytesRead >= bytes; });
    return NetMgr::Snapshot(accepted).bytesRead == bytes;
  };
  const int before = owner.wakes();

  // The server's data of two writes (done within their calls, they give no events).
  NetMgr::Write(client, "a");
  NetMgr::Write(client, "b");
  ASSERT_TRUE(read_by_server(2));
  EXPECT_EQ(owner.wakes(), before + 1);
  owner.events.clear();
  owner.take();
  EXPECT_EQ(kinds_of(owner.events, client), (std::vector<NetEventKind>{}));
  std::string data;
  for (const NetEvent& ev : owner.events) data += ev.socketId == accepted ? ev.data : "";
  EXPECT_EQ(data, "ab");

  NetMgr::Write(client, "c");
  ASSERT_TRUE(read_by_server(3));
  EXPECT_EQ(owner.wakes(), before + 2);
}

TEST(NetRegistry, ReleaseSocketErasesClosedAtOnceAndLiveAfterItsClose) {
  Peer peer("sink");
  Owner owner;
  const int32_t closed = NetMgr::CreateSocket(owner.key(), {});
  NetMgr::Destroy(closed);
  NetMgr::ReleaseSocket(closed);
  EXPECT_FALSE(NetMgr::Snapshot(closed).found);

  const int32_t live = connect_to(owner, peer.port);
  // Starts the close but keeps the record, which is found until the Close event has been taken.
  NetMgr::ReleaseSocket(live);
  EXPECT_TRUE(NetMgr::Snapshot(live).found);
  NetEvent close = owner.wait_event(NetEventKind::Close, live);
  EXPECT_EQ(close.hadError, 0);
  owner.take();
  EXPECT_FALSE(NetMgr::Snapshot(live).found);
  EXPECT_EQ(peer.process.read_line(), "0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(NetRegistry, TeardownStopsTheLoopAndANewOneStartsAfterIt) {
  hv::EventLoopPtr first;
  {
    Peer peer("sink");
    Owner owner;
    const int32_t id = connect_to(owner, peer.port);
    NetMgr::Write(id, "queued");
    // Declared after owner, so it unlocks before the owner's destructor starts its teardown.
    std::lock_guard lock(detail::registry().mutex);
    first = detail::registry().loop;
  }
  // The owner's teardown queued nothing and left no record behind.
  {
    std::lock_guard lock(detail::registry().mutex);
    EXPECT_EQ(detail::registry().loop, nullptr);
  }
  // Not polled: the loop must have stopped by the time the owner's destructor returned. Holding
  // first also keeps its address from being reused, so comparing it with the new loop below is
  // meaningful.
  EXPECT_FALSE(first->isRunning());

  Peer peer("sink");
  Owner owner;
  connect_to(owner, peer.port);
  std::lock_guard lock(detail::registry().mutex);
  ASSERT_NE(detail::registry().loop, nullptr);
  EXPECT_NE(detail::registry().loop, first);
  EXPECT_TRUE(detail::registry().loop->isRunning());
}

TEST(NetRegistry, ReleaseOwnerOnTheLoopThreadNeitherWaitsNorJoins) {
  Peer peer("sink");
  auto owner = std::make_unique<Owner>();
  connect_to(*owner, peer.port);
  hv::EventLoopPtr loop;
  {
    std::lock_guard lock(detail::registry().mutex);
    loop = detail::registry().loop;
  }
  std::promise<void> done;
  JSContext* key = owner->key();
  loop->queueInLoop([&] {
    NetMgr::ReleaseOwner(key);
    done.set_value();
  });
  // Bounded, so a release that waited for the loop from the loop's own thread shows up as a failed
  // wait.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_FALSE(NetMgr::HasPendingWork(key));
  // A thread cannot join itself, so here the loop may stop a little after ReleaseOwner returns and
  // has to be polled for.
  EXPECT_TRUE(testing_support::eventually([&] { return !loop->isRunning(); }));
  owner.reset();
}

}  // namespace
}  // namespace net_test
