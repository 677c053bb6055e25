// Client request operations that act before any traffic: refusals, header rules, write
// accounting and drain marks, head flushes and ends, the script's own lookup and its
// failure, destruction. A request with a custom lookup never starts on its own, so these
// run without a peer.
#include <gtest/gtest.h>

#include <limits>

#include "nodecompat/http_mgr/http_mgr_client_rig.h"
#include "nodecompat/http_mgr/http_mgr_registry.h"

namespace {

using namespace http_mgr_testing;

class HttpMgrRequests : public ::testing::Test {
 protected:
  void TearDown() override { HttpMgr::ReleaseOwner(nullptr); }
  int32_t held(HttpRequestOptions options = options_for("http://example.invalid:8080/p")) {
    options.customLookup = true;
    return HttpMgr::CreateRequest(options, owner);
  }
  JSContext* owner = fake_owner(1);
  OwnerEvents events{owner};
};

TEST_F(HttpMgrRequests, RefusedOptionsGiveIdZero) {
  const int32_t foreign = HttpMgr::CreateAgent({}, fake_owner(2));
  const int32_t destroyed = HttpMgr::CreateAgent({}, owner);
  ASSERT_TRUE(HttpMgr::DestroyAgent(destroyed, owner));
  struct Case {
    const char* what;
    std::function<void(HttpRequestOptions&)> change;
  } cases[] = {
      {"empty url", [](auto& o) { o.url.clear(); }},
      {"family 5", [](auto& o) { o.family = 5; }},
      {"local port 70000", [](auto& o) { o.localPort = 70000; }},
      {"local port -1", [](auto& o) { o.localPort = -1; }},
      {"negative keep-alive delay", [](auto& o) { o.keepAliveInitialDelay = -1; }},
      {"no such agent", [](auto& o) { o.agentId = 999999; }},
      {"agent of another owner", [&](auto& o) { o.agentId = foreign; }},
      {"destroyed agent", [&](auto& o) { o.agentId = destroyed; }},
      {"unknown method", [](auto& o) { o.method = "NOT A METHOD"; }},
  };
  for (const Case& c : cases) {
    HttpRequestOptions options = options_for("http://127.0.0.1:1/");
    c.change(options);
    EXPECT_EQ(HttpMgr::CreateRequest(options, owner), 0) << c.what;
  }
  EXPECT_GT(HttpMgr::CreateRequest(options_for("http://127.0.0.1:1/"), owner), 0);
}

TEST_F(HttpMgrRequests, UserInformationOfTheUrlIsNotKept) {
  const int32_t id = held(options_for("http://user:secret@example.invalid:8080/p?q=1"));
  EXPECT_EQ(HttpMgr::GetRequestInfo(id, owner)->url, "http://example.invalid:8080/p?q=1");
}

TEST_F(HttpMgrRequests, HeaderMapAndRawListFollowTheirRules) {
  HttpRequestOptions options = options_for("http://example.invalid/");
  options.rawHeaders = {{"X-Twice", "a"}, {"x-twice", "b"}, {"X-Once", "1"}, {"User-Agent", "mine"}};
  options.headers = {{"X-TWICE", "map"}, {"x-once", "map1"}, {"X-New", "n"}};
  const int32_t id = held(options);
  ASSERT_GT(id, 0);
  auto info = HttpMgr::GetRequestInfo(id, owner);
  ASSERT_TRUE(info.has_value());
  const NodeCompat::HttpHeaderPairs expected = {
      {"X-Twice", "a"}, {"x-twice", "b"}, {"X-Once", "map1"}, {"User-Agent", "mine"}, {"X-New", "n"}};
  EXPECT_EQ(info->rawHeaders, expected);
  EXPECT_EQ(info->headers.at("X-Twice"), "map");
  EXPECT_EQ(info->headers.at("User-Agent"), "mine");  // the script's own is kept
  EXPECT_EQ(info->headers.count("Accept"), 0u);       // the library's default never is

  EXPECT_TRUE(HttpMgr::SetRequestHeaderValues(id, "x-list", {"1", "2"}));
  EXPECT_TRUE(HttpMgr::RemoveRequestHeader(id, "x-TWICE"));
  info = HttpMgr::GetRequestInfo(id, owner);
  EXPECT_EQ(info->headers.at("x-list"), "1, 2");
  EXPECT_EQ(info->headers.count("X-Twice"), 0u);
  const NodeCompat::HttpHeaderPairs after = {
      {"X-Once", "map1"}, {"User-Agent", "mine"}, {"X-New", "n"}, {"x-list", "1"}, {"x-list", "2"}};
  EXPECT_EQ(info->rawHeaders, after);

  ASSERT_TRUE(HttpMgr::WriteRequest(id, "x").accepted);
  EXPECT_FALSE(HttpMgr::SetRequestHeader(id, "X-Late", "1"));
  EXPECT_FALSE(HttpMgr::SetRequestHeaderValues(id, "X-Late", {"1"}));
  EXPECT_FALSE(HttpMgr::RemoveRequestHeader(id, "X-Once"));
  EXPECT_EQ(HttpMgr::GetRequestInfo(id, owner)->rawHeaders, after);
  EXPECT_FALSE(HttpMgr::GetRequestInfo(id, fake_owner(2)).has_value());
}

TEST_F(HttpMgrRequests, WritesCountTowardTheDrainMarkAndEndsAndFlushesQueueOnce) {
  const int32_t full = held();
  const auto at_mark = HttpMgr::WriteRequest(full, std::string(65536, 'a'));
  EXPECT_TRUE(at_mark.accepted);
  EXPECT_FALSE(at_mark.writable);
  EXPECT_EQ(at_mark.bufferedBytes, 65536u);
  EXPECT_TRUE(HttpMgr::GetRequestInfo(full, owner)->needDrain);

  const int32_t below = held();
  const auto first = HttpMgr::WriteRequest(below, std::string(65535, 'a'));
  EXPECT_TRUE(first.writable);
  const auto second = HttpMgr::WriteRequest(below, "b");
  EXPECT_GT(second.writeId, 0);
  EXPECT_NE(second.writeId, first.writeId);
  EXPECT_FALSE(second.writable);

  EXPECT_TRUE(HttpMgr::FlushRequestHeaders(below));
  EXPECT_TRUE(HttpMgr::FlushRequestHeaders(below));
  HttpMgr::EndRequest(below);
  HttpMgr::EndRequest(below);
  EXPECT_FALSE(HttpMgr::FlushRequestHeaders(below));
  EXPECT_FALSE(HttpMgr::WriteRequest(below, "late").accepted);
  EXPECT_TRUE(HttpMgr::GetRequestInfo(below, owner)->ended);

  // The lookup failure reports every queued item: one head, two data, one end.
  ASSERT_TRUE(HttpMgr::CompleteRequestLookup(below, "", 0, "ENOTFOUND", ""));
  EXPECT_EQ(events.types_of(below).size(), 0u);
  events.take();
  const std::vector<HttpEventType> expected = {HttpEventType::ClientHeadWritten, HttpEventType::ClientChunkWritten,
                                               HttpEventType::ClientChunkWritten, HttpEventType::ClientEndWritten,
                                               HttpEventType::ClientError};
  EXPECT_EQ(events.types_of(below), expected);
  const HttpEvent* error = events.first(below, HttpEventType::ClientError);
  EXPECT_EQ(error->errorMessage, "getaddrinfo failed");
  EXPECT_EQ(error->errorCode, "ENOTFOUND");
  EXPECT_EQ(error->syscall, "getaddrinfo");
  EXPECT_EQ(error->address, "example.invalid");
  EXPECT_FALSE(HttpMgr::GetRequestInfo(below, owner).has_value());
}

TEST_F(HttpMgrRequests, LookupCompletionChecksItsInputAndTheRequestsState) {
  const int32_t id = held();
  EXPECT_FALSE(HttpMgr::CompleteRequestLookup(id, "127.0.0.1", 5, "", ""));
  EXPECT_FALSE(HttpMgr::CompleteRequestLookup(id, "", 4, "", ""));
  EXPECT_TRUE(HttpMgr::GetRequestInfo(id, owner)->customLookup);
  EXPECT_FALSE(HttpMgr::CompleteRequestLookup(0, "127.0.0.1", 4, "", ""));
  EXPECT_TRUE(HttpMgr::CompleteRequestLookup(id, "127.0.0.1", 4, "", ""));
  EXPECT_FALSE(HttpMgr::GetRequestInfo(id, owner)->customLookup);
  EXPECT_EQ(HttpMgr::GetRequestInfo(id, owner)->connectAddress, "127.0.0.1");
  EXPECT_FALSE(HttpMgr::CompleteRequestLookup(id, "127.0.0.1", 4, "", ""));  // no longer waiting
}

TEST_F(HttpMgrRequests, DestroyPurgesTheRequestsQueuedEventsOnly) {
  const int32_t doomed = held();
  const int32_t kept = held();
  for (int32_t id : {doomed, kept, doomed}) {
    HttpEvent event;
    event.type = HttpEventType::ClientResponseData;
    event.requestId = id;
    event.generation = HttpMgr::GetRequestInfo(id, owner)->generation;
    NodeCompat::push_http_event(event);
  }
  HttpMgr::DestroyRequest(doomed);
  HttpMgr::DestroyRequest(doomed);
  HttpMgr::DestroyRequest(0);
  EXPECT_FALSE(HttpMgr::GetRequestInfo(doomed, owner).has_value());
  events.take();
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].requestId, kept);

  // A later event of the destroyed request finds nothing and is dropped.
  HttpEvent late;
  late.requestId = doomed;
  NodeCompat::push_http_event(late);
  EXPECT_FALSE(HttpMgr::HasPendingEvents(owner));
}

TEST_F(HttpMgrRequests, RequestIdsWrapPastInt32Max) {
  NodeCompat::set_http_id_counters_for_testing(std::numeric_limits<int32_t>::max());
  const int32_t last = held();
  const int32_t wrapped = held();
  EXPECT_EQ(last, std::numeric_limits<int32_t>::max());
  EXPECT_GE(wrapped, 1);
  EXPECT_TRUE(HttpMgr::WriteRequest(wrapped, "x").writeId >= 1);
}

}  // namespace
