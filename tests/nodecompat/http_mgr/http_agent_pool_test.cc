// Agents against loopback peers: connection reuse, the per-origin and total limits, lifo
// and fifo service, eviction and trimming of free sockets, the server's Keep-Alive hint,
// idle expiry through the take, and destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "nodecompat/http_mgr/http_mgr_client_rig.h"
#include "support/eventually.h"

namespace {

using namespace http_mgr_testing;
using NodeCompat::HttpAgentOptions;

class HttpAgentPool : public ::testing::Test {
 protected:
  void TearDown() override { HttpMgr::ReleaseOwner(nullptr); }
  int32_t agent(HttpAgentOptions options) { return HttpMgr::CreateAgent(options, owner); }
  static HttpAgentOptions keep_alive() {
    HttpAgentOptions options;
    options.keepAlive = true;
    return options;
  }
  NodeCompat::HttpAgentSnapshot snap(int32_t id) { return *HttpMgr::GetAgentSnapshot(id, owner); }
  // The agent once every finished request has handed its socket back: a response's end
  // reaches the owner before the client's loop puts its socket back in the pool.
  NodeCompat::HttpAgentSnapshot settled(int32_t id) {
    testing_support::eventually([&] { return snap(id).activeSockets == 0; });
    return snap(id);
  }
  // The order in which the requests' responses began.
  std::vector<int32_t> response_order() const {
    std::vector<int32_t> order;
    for (const HttpEvent& e : events.events) {
      if (e.type == HttpEventType::ClientResponse) order.push_back(e.requestId);
    }
    return order;
  }
  bool wait_all(std::initializer_list<int32_t> ids) {
    return events.wait([&](const auto& all) {
      for (int32_t id : ids) {
        if (!OwnerEvents::final_of(all, id)) return false;
      }
      return true;
    });
  }
  testing_support::TempDir dir;
  Peer peer{dir};
  JSContext* owner = fake_owner(1);
  OwnerEvents events{owner};
};

TEST_F(HttpAgentPool, KeepAliveAgentReusesOneConnection) {
  const int32_t pool = agent(keep_alive());
  const int32_t first = send(options_for(peer.url("/ok"), pool), owner);
  ASSERT_TRUE(events.wait_final(first));
  EXPECT_TRUE(OwnerEvents::final_of(events.events, first)->keepSocket);
  EXPECT_EQ(settled(pool).freeSockets, 1u);
  const int32_t second = send(options_for(peer.url("/ok"), pool), owner);
  ASSERT_TRUE(events.wait_final(second));
  EXPECT_EQ(OwnerEvents::final_of(events.events, second)->type, HttpEventType::ClientResponseEnd);
  EXPECT_FALSE(events.first(first, HttpEventType::ClientSocket)->reusedSocket);
  EXPECT_TRUE(events.first(second, HttpEventType::ClientSocket)->reusedSocket);
  EXPECT_EQ(peer.count("conn "), 1);
  EXPECT_EQ(peer.count("req "), 2);
  const auto s = settled(pool);
  EXPECT_EQ(s.totalSockets, 1u);
  EXPECT_EQ(s.activeSockets, 0u);
  ASSERT_EQ(s.origins.size(), 1u);
  EXPECT_EQ(s.origins[0].origin,
            "http://127.0.0.1:" + std::to_string(peer.process.port) + "0:|family=0|0:|local-port=0|0:|tls=0");
}

// A body of its declared length is the whole request on the wire: the peer may answer it
// before the script's end reaches the connection, and the connection still serves the next
// request.
TEST_F(HttpAgentPool, ABodyOfItsDeclaredLengthLetsTheConnectionServeAgainWhenTheEndComesLate) {
  const int32_t pool = agent(keep_alive());
  HttpRequestOptions options = options_for(peer.url("/echo"), pool);
  options.method = "POST";
  const int32_t first = HttpMgr::CreateRequest(options, owner);
  ASSERT_NE(first, 0);
  ASSERT_TRUE(HttpMgr::SetRequestHeader(first, "Content-Length", "3"));
  ASSERT_TRUE(HttpMgr::WriteRequest(first, "abc").accepted);
  EXPECT_TRUE(HttpMgr::RequestBodyWhole(first));
  ASSERT_TRUE(events.wait([&](const auto& all) {
    return std::any_of(all.begin(), all.end(), [&](const HttpEvent& e) {
      return e.requestId == first && e.type == HttpEventType::ClientResponse;
    });
  }));
  HttpMgr::EndRequest(first);
  ASSERT_TRUE(events.wait_final(first));
  const int32_t second = send(options_for(peer.url("/ok"), pool), owner);
  ASSERT_TRUE(events.wait_final(second));
  EXPECT_TRUE(events.first(second, HttpEventType::ClientSocket)->reusedSocket);
  EXPECT_EQ(peer.count("conn "), 1);
}

// A response's kept connection stays with its request until the owner has seen the end: a
// request waiting for the agent's only socket waits for that release; released as dropped
// (the script destroyed the request first), the connection serves nobody and the waiting
// request opens another.
TEST_F(HttpAgentPool, AKeptConnectionWaitsForTheOwnersEndAndADroppedOneServesNobody) {
  events.release_kept = false;
  for (const bool reusable : {true, false}) {
    HttpAgentOptions options = keep_alive();
    options.maxSockets = 1;
    const int32_t pool = agent(options);
    const int before = peer.count("conn ");
    const int32_t first = send(options_for(peer.url("/ok"), pool), owner);
    ASSERT_TRUE(events.wait_final(first));
    const HttpEvent end = *OwnerEvents::final_of(events.events, first);
    ASSERT_TRUE(end.keepSocket);
    const int32_t second = send(options_for(peer.url("/ok"), pool), owner);
    EXPECT_EQ(snap(pool).queuedRequests, 1u) << reusable;
    ASSERT_TRUE(HttpMgr::ReleaseHeldSocket(first, end.generation, reusable));
    EXPECT_FALSE(HttpMgr::ReleaseHeldSocket(first, end.generation, reusable));
    ASSERT_TRUE(events.wait_final(second));
    EXPECT_EQ(events.first(second, HttpEventType::ClientSocket)->reusedSocket, reusable);
    EXPECT_EQ(peer.count("conn ") - before, reusable ? 1 : 2);
    HttpMgr::DestroyAgent(pool, owner);
  }
}

TEST_F(HttpAgentPool, ConnectionHeaderFollowsTheAgent) {
  HttpAgentOptions limited;
  limited.maxSockets = 5;
  struct Case {
    int32_t agentId;
    const char* expected;
  } cases[] = {{0, "close"}, {agent({}), "close"}, {agent(limited), "keep-alive"}, {agent(keep_alive()), "keep-alive"}};
  // The lookup's answer is the peer, which answers late: the request is still there to be
  // read after its start, where a refused port would end it at once.
  const std::string url = "http://example.invalid:" + std::to_string(peer.process.port) + "/ok?delay=60000";
  for (const Case& c : cases) {
    HttpRequestOptions options = options_for(url, c.agentId);
    options.customLookup = true;
    const int32_t id = send(options, owner);
    // The start waits for the lookup; the header is fixed when the lookup completes.
    ASSERT_TRUE(HttpMgr::CompleteRequestLookup(id, "127.0.0.1", 4, "", ""));
    const auto info = HttpMgr::GetRequestInfo(id, owner);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->headers.at("Connection"), c.expected) << c.agentId;
    HttpMgr::DestroyRequest(id);
  }
}

TEST_F(HttpAgentPool, MaxSocketsOneQueuesTheSameOriginWhileAnotherProceeds) {
  Peer other(dir, "other");
  HttpAgentOptions options = keep_alive();
  options.maxSockets = 1;
  const int32_t pool = agent(options);
  const int32_t slow = send(options_for(peer.url("/ok?delay=400"), pool), owner);
  const int32_t queued = send(options_for(peer.url("/ok"), pool), owner);
  const int32_t elsewhere = send(options_for(other.url("/ok"), pool), owner);
  EXPECT_EQ(snap(pool).queuedRequests, 1u);
  ASSERT_TRUE(wait_all({slow, queued, elsewhere}));
  const auto order = response_order();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], elsewhere);
  EXPECT_EQ(order[1], slow);
  EXPECT_EQ(order[2], queued);
  EXPECT_EQ(peer.count("conn "), 1);
}

TEST_F(HttpAgentPool, LifoServesTheNewestWaitingRequestFirstAndFifoTheOldest) {
  for (int32_t scheduling : {1, 0}) {
    events.events.clear();
    HttpAgentOptions options = keep_alive();
    options.maxSockets = 1;
    options.scheduling = scheduling;
    const int32_t pool = agent(options);
    const int32_t busy = send(options_for(peer.url("/ok?delay=300"), pool), owner);
    const int32_t older = send(options_for(peer.url("/ok"), pool), owner);
    const int32_t newer = send(options_for(peer.url("/ok"), pool), owner);
    ASSERT_TRUE(wait_all({busy, older, newer}));
    const std::vector<int32_t> expected =
        scheduling == 1 ? std::vector<int32_t>{busy, newer, older} : std::vector<int32_t>{busy, older, newer};
    EXPECT_EQ(response_order(), expected) << "scheduling " << scheduling;
  }
}

TEST_F(HttpAgentPool, FullPoolEvictsTheLeastRecentlyFreedSocket) {
  Peer other(dir, "other");
  HttpAgentOptions options = keep_alive();
  options.maxTotalSockets = 2;
  const int32_t pool = agent(options);
  const int32_t a1 = send(options_for(peer.url("/ok?delay=100"), pool), owner);
  const int32_t a2 = send(options_for(peer.url("/ok?delay=200"), pool), owner);
  ASSERT_TRUE(wait_all({a1, a2}));
  ASSERT_EQ(settled(pool).freeSockets, 2u);
  const std::string origin_a = snap(pool).origins[0].origin;
  const int32_t b = send(options_for(other.url("/ok"), pool), owner);
  ASSERT_TRUE(events.wait_final(b));
  const auto s = settled(pool);
  events.take();
  ASSERT_EQ(events.count(HttpEventType::AgentSocketRetired), 1);
  for (const HttpEvent& e : events.events) {
    if (e.type != HttpEventType::AgentSocketRetired) continue;
    EXPECT_EQ(e.url, origin_a);
    EXPECT_EQ(e.agentId, pool);
    EXPECT_EQ(e.generation, s.generation);
  }
  EXPECT_EQ(s.totalSockets, 2u);
  EXPECT_EQ(s.originCount, 2u);
}

TEST_F(HttpAgentPool, FreeSocketsAboveTheLimitAreRetiredOldestFirst) {
  struct Case {
    bool keepAlive;
    int64_t maxSockets;
    int64_t maxFreeSockets;
    uint64_t keptFree;
    int retired;
  } cases[] = {
      {true, -1, 1, 1, 1},    // one kept, the one freed first retired
      {true, -1, -1, 2, 0},   // Infinity keeps every free socket
      {false, 5, 256, 0, 2},  // without keep-alive nothing stays free
  };
  for (const Case& c : cases) {
    events.events.clear();
    HttpAgentOptions options;
    options.keepAlive = c.keepAlive;
    options.maxSockets = c.maxSockets;
    options.maxFreeSockets = c.maxFreeSockets;
    const int32_t pool = agent(options);
    const int32_t first = send(options_for(peer.url("/ok?delay=100"), pool), owner);
    const int32_t second = send(options_for(peer.url("/ok?delay=300"), pool), owner);
    ASSERT_TRUE(wait_all({first, second}));
    const auto s = settled(pool);
    events.take();
    EXPECT_EQ(s.freeSockets, c.keptFree) << c.maxFreeSockets;
    EXPECT_EQ(events.count(HttpEventType::AgentSocketRetired), c.retired) << c.maxFreeSockets;
  }
}

TEST_F(HttpAgentPool, KeepAliveHintShortensOrRefusesTheIdleTime) {
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* hint;
    int32_t agentTimeout;
    uint64_t pooled;
    int64_t idle;  // the idle time chosen: ms left on the owner's deadline when the socket was pooled
  } cases[] = {
      {"timeout=1", 0, 0, kNone},
      // Idle times of a minute and more: a socket that a busy machine is slow to look at is
      // still pooled when the test does.
      {"timeout=65", 60000, 1, 60000},
      {"timeout=65", 120000, 1, 64000},
      {"timeout=65", 0, 1, kNone},
  };
  for (const Case& c : cases) {
    HttpMgr::ReleaseOwner(owner);
    events.events.clear();
    HttpAgentOptions options = keep_alive();
    options.timeout = c.agentTimeout;
    const int32_t pool = agent(options);
    const auto sent = std::chrono::steady_clock::now();
    const int32_t id = send(options_for(peer.url(std::string("/ok?ka=") + c.hint), pool), owner);
    ASSERT_TRUE(events.wait_final(id));
    const auto s = settled(pool);
    events.take();
    EXPECT_EQ(s.freeSockets, c.pooled) << c.hint << " " << c.agentTimeout;
    EXPECT_EQ(events.count(HttpEventType::AgentSocketRetired), 0);
    // The socket was pooled after the send: what is left, plus the time since, covers the
    // idle time chosen, however slowly the machine got here.
    const int64_t left = HttpMgr::NextTimeoutMs(owner);
    const int64_t since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent)
                              .count();
    if (c.idle == kNone) {
      EXPECT_EQ(left, kNone) << c.hint << " " << c.agentTimeout;
    } else {
      EXPECT_LE(left, c.idle) << c.hint << " " << c.agentTimeout;
      EXPECT_GE(left + since, c.idle) << c.hint << " " << c.agentTimeout;
    }
  }
}

TEST_F(HttpAgentPool, IdleSocketExpiresThroughTheTake) {
  HttpAgentOptions options = keep_alive();
  options.timeout = 200;
  const int32_t pool = agent(options);
  const int32_t id = send(options_for(peer.url("/ok"), pool), owner);
  ASSERT_TRUE(events.wait_final(id));
  EXPECT_EQ(settled(pool).freeSockets, 1u);
  EXPECT_LE(HttpMgr::NextTimeoutMs(owner), 200);
  ASSERT_TRUE(events.wait([&](const auto&) { return events.count(HttpEventType::AgentSocketRetired) == 1; }));
  EXPECT_EQ(snap(pool).totalSockets, 0u);
  EXPECT_EQ(HttpMgr::NextTimeoutMs(owner), std::numeric_limits<int64_t>::max());
}

TEST_F(HttpAgentPool, DestroyFailsEveryRunningAndQueuedRequestOnce) {
  HttpAgentOptions options = keep_alive();
  options.maxSockets = 1;
  const int32_t pool = agent(options);
  const int32_t running = send(options_for(peer.url("/ok?delay=500"), pool), owner);
  const int32_t queued = send(options_for(peer.url("/ok"), pool), owner);
  ASSERT_TRUE(events.wait([&](const auto&) { return events.first(running, HttpEventType::ClientConnect) != nullptr; }));
  EXPECT_TRUE(HttpMgr::DestroyAgent(pool, owner));
  EXPECT_FALSE(HttpMgr::DestroyAgent(pool, owner));
  ASSERT_TRUE(wait_all({running, queued}));
  // Past the running request's answer, were it still to come, and any second error.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  events.take();
  for (int32_t id : {running, queued}) {
    int errors = 0;
    for (const HttpEvent& e : events.events) {
      if (e.requestId != id || e.type != HttpEventType::ClientError) continue;
      ++errors;
      EXPECT_EQ(e.errorMessage, "HTTP Agent was destroyed");
      EXPECT_EQ(e.errorCode, "ERR_HTTP_AGENT_DESTROYED");
    }
    EXPECT_EQ(errors, 1) << id;
    EXPECT_EQ(events.first(id, HttpEventType::ClientResponseEnd), nullptr);
  }
  EXPECT_EQ(HttpMgr::CreateRequest(options_for(peer.url("/ok"), pool), owner), 0);
}

TEST_F(HttpAgentPool, TwoOwnerThreadsCreateWriteAndDestroyPooledRequestsAtOnce) {
  auto run_owner = [&](JSContext* who, std::atomic<int>& finished) {
    OwnerEvents mine(who);
    std::vector<int32_t> kept;
    for (int i = 0; i < 20; ++i) {
      HttpRequestOptions options = options_for(peer.url("/echo"));
      options.method = "POST";
      const int32_t id = HttpMgr::CreateRequest(options, who);
      HttpMgr::WriteRequest(id, std::string(1000, 'x'));
      if (i % 4 == 3) {
        HttpMgr::DestroyRequest(id);
        continue;
      }
      HttpMgr::EndRequest(id);
      kept.push_back(id);
    }
    for (int32_t id : kept) {
      if (mine.wait_final(id) && OwnerEvents::final_of(mine.events, id)->type == HttpEventType::ClientResponseEnd) {
        ++finished;
      }
    }
    HttpMgr::ReleaseOwner(who);
  };
  std::atomic<int> finishedA{0};
  std::atomic<int> finishedB{0};
  std::thread a(run_owner, fake_owner(5), std::ref(finishedA));
  std::thread b(run_owner, fake_owner(6), std::ref(finishedB));
  a.join();
  b.join();
  EXPECT_EQ(finishedA, 15);
  EXPECT_EQ(finishedB, 15);
}

}  // namespace
