// Client requests against a python peer on loopback: the events of one exchange, what goes
// on the wire, uploads with drain, interim heads, trailers, the head size limit, the
// script's lookup result, idle time-outs, and each way a request fails.
#include <gtest/gtest.h>

#include "nodecompat/http_mgr/http_mgr_client_rig.h"
#include "support/net/refused_port.h"

namespace {

using namespace http_mgr_testing;
using net_testing::kRefusedPort;

class HttpMgrExchange : public ::testing::Test {
 protected:
  void TearDown() override { HttpMgr::ReleaseOwner(nullptr); }
  testing_support::TempDir dir;
  Peer peer{dir};
  JSContext* owner = fake_owner(1);
  OwnerEvents events{owner};
};

TEST_F(HttpMgrExchange, OneRequestReportsSocketWritesResponseAndEndInOrder) {
  HttpRequestOptions options = options_for("http://user:secret@127.0.0.1:" + std::to_string(peer.process.port) + "/ok");
  options.rawHeaders = {{"Accept", "text/plain"}};
  const int32_t id = send(options, owner);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(events.wait_final(id));
  const std::vector<HttpEventType> expected = {
      HttpEventType::ClientSocket,   HttpEventType::ClientConnect,      HttpEventType::ClientEndWritten,
      HttpEventType::ClientResponse, HttpEventType::ClientResponseData, HttpEventType::ClientResponseEnd};
  EXPECT_EQ(events.types_of(id), expected);
  const HttpEvent* head = events.first(id, HttpEventType::ClientResponse);
  EXPECT_EQ(head->statusCode, 200);
  EXPECT_EQ(head->statusMessage, "OK");
  EXPECT_EQ(head->headers.at("Content-Length"), "5");
  EXPECT_EQ(events.first(id, HttpEventType::ClientResponseData)->data, "hello");
  const HttpEvent* connect = events.first(id, HttpEventType::ClientConnect);
  EXPECT_EQ(connect->remoteAddress, "127.0.0.1");
  EXPECT_EQ(connect->remotePort, peer.process.port);
  EXPECT_EQ(connect->family, 4);
  EXPECT_GT(events.wakes, 0);

  // Host and the script's Accept go out; no library User-Agent, and no credentials from the URL.
  const auto lines = peer.lines();
  ASSERT_EQ(peer.count("req "), 1);
  const std::string& request = lines.back();
  EXPECT_NE(request.find("host"), std::string::npos) << request;
  EXPECT_NE(request.find("accept"), std::string::npos) << request;
  EXPECT_EQ(request.find("user-agent"), std::string::npos) << request;
  EXPECT_EQ(request.find("authorization"), std::string::npos) << request;
}

TEST_F(HttpMgrExchange, ChunkedUploadDrainsBelowTheMarkAndArrivesWhole) {
  HttpRequestOptions options = options_for(peer.url("/echo"), 0);
  options.method = "POST";
  const int32_t id = HttpMgr::CreateRequest(options, owner);
  EXPECT_TRUE(HttpMgr::WriteRequest(id, std::string(40000, 'a')).writable);
  // The loop may send what it holds between two writes, so the test writes until one goes
  // over the mark; the peer reads while it can, so that comes within a few megabytes.
  size_t total = 40000;
  NodeCompat::HttpRequestWriteResult last;
  do {
    last = HttpMgr::WriteRequest(id, std::string(30000, 'b'));
    total += 30000;
  } while (last.writable && total < (size_t{64} << 20));
  ASSERT_FALSE(last.writable);
  ASSERT_TRUE(events.wait([&](const auto& all) {
    for (const HttpEvent& e : all) {
      if (e.type == HttpEventType::ClientDrain) return true;
    }
    return false;
  }));
  HttpMgr::EndRequest(id);
  ASSERT_TRUE(events.wait_final(id));
  EXPECT_EQ(events.first(id, HttpEventType::ClientResponseData)->data, "got " + std::to_string(total));
  EXPECT_EQ(peer.count("body " + std::to_string(total)), 1);
  // The drain follows the write that brought the buffer below the mark, and comes once.
  const auto types = events.types_of(id);
  const auto drain = std::find(types.begin(), types.end(), HttpEventType::ClientDrain);
  ASSERT_NE(drain, types.begin());
  EXPECT_EQ(*(drain - 1), HttpEventType::ClientChunkWritten);
  EXPECT_EQ(events.count(HttpEventType::ClientDrain), 1);
  EXPECT_LT(events.first(id, HttpEventType::ClientDrain)->byteCount, last.bufferedBytes);
}

TEST_F(HttpMgrExchange, InterimHeadThenResponseAndItsTrailers) {
  HttpRequestOptions options = options_for(peer.url("/continue"), 0);
  options.method = "PUT";
  options.headers = {{"Content-Length", "3"}};
  const int32_t cont = HttpMgr::CreateRequest(options, owner);
  HttpMgr::WriteRequest(cont, "abc");
  HttpMgr::EndRequest(cont);
  const int32_t trailers = send(options_for(peer.url("/trailers"), 0), owner);
  ASSERT_TRUE(events.wait_final(cont));
  ASSERT_TRUE(events.wait_final(trailers));

  const auto types = events.types_of(cont);
  const auto info = std::find(types.begin(), types.end(), HttpEventType::ClientInformation);
  const auto head = std::find(types.begin(), types.end(), HttpEventType::ClientResponse);
  ASSERT_NE(info, types.end());
  EXPECT_LT(info, head);
  EXPECT_EQ(events.first(cont, HttpEventType::ClientInformation)->statusCode, 100);
  EXPECT_EQ(std::count(types.begin(), types.end(), HttpEventType::ClientResponseEnd), 1);

  const HttpEvent* end = events.first(trailers, HttpEventType::ClientResponseEnd);
  // Every trailer is reported, one with a head's name and value too; the head keeps its own.
  EXPECT_EQ(end->headers.at("X-Same"), "1");
  EXPECT_EQ(end->headers.at("X-Trailer"), "yes");
  EXPECT_EQ(events.first(trailers, HttpEventType::ClientResponseData)->data, "hello");
}

TEST_F(HttpMgrExchange, HeadSizeLimitCountsTheEstimatedHead) {
  // "HTTP/1.1 200 OK", "Content-Length: 0", "X-Pad: <n>": 17 + 19 + (9 + n) + 2 = 47 + n.
  struct Case {
    int pad;
    bool overflow;
  } cases[] = {{53, false}, {54, true}};
  for (const Case& c : cases) {
    HttpRequestOptions options = options_for(peer.url("/head?pad=" + std::to_string(c.pad)), 0);
    options.maxHeaderSize = 100;
    const int32_t id = send(options, owner);
    ASSERT_TRUE(events.wait_final(id));
    const HttpEvent* final_event = OwnerEvents::final_of(events.events, id);
    if (!c.overflow) {
      EXPECT_EQ(final_event->type, HttpEventType::ClientResponseEnd) << c.pad;
      continue;
    }
    EXPECT_EQ(final_event->type, HttpEventType::ClientError);
    EXPECT_EQ(final_event->errorMessage, "Parse Error: Header overflow");
    EXPECT_EQ(final_event->errorCode, "HPE_HEADER_OVERFLOW");
    EXPECT_EQ(final_event->syscall, "parse");
    EXPECT_EQ(final_event->detail, "response headers exceed maxHeaderSize");
    EXPECT_EQ(events.first(id, HttpEventType::ClientResponse), nullptr);
  }
}

TEST_F(HttpMgrExchange, ScriptLookupResultIsWhereTheRequestConnects) {
  HttpRequestOptions options =
      options_for("http://service.invalid:" + std::to_string(peer.process.port) + "/ok", 0);
  options.customLookup = true;
  const int32_t id = send(options, owner);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  events.take();
  EXPECT_TRUE(events.types_of(id).empty());  // waits for the lookup
  ASSERT_TRUE(HttpMgr::CompleteRequestLookup(id, "127.0.0.1", 4, "", ""));
  ASSERT_TRUE(events.wait_final(id));
  EXPECT_EQ(OwnerEvents::final_of(events.events, id)->type, HttpEventType::ClientResponseEnd);
}

TEST_F(HttpMgrExchange, FailuresCarryTheirMessageCodeAndErrno) {
  struct Case {
    std::string url;
    const char* message;
    const char* code;
    const char* syscall;
    int32_t errnoValue;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(kRefusedPort) + "/", "HTTP request socket failed", "ERR_HTTP_SOCKET",
       "connect", -111},
      {peer.url("/cut"), "aborted", "ECONNRESET", "", 0},
      {peer.url("/hangup"), "socket hang up", "ECONNRESET", "", 0},
  };
  for (const Case& c : cases) {
    const int32_t id = send(options_for(c.url, 0), owner);
    ASSERT_TRUE(events.wait_final(id)) << c.url;
    const HttpEvent* error = OwnerEvents::final_of(events.events, id);
    ASSERT_EQ(error->type, HttpEventType::ClientError) << c.url;
    EXPECT_EQ(error->errorMessage, c.message) << c.url;
    EXPECT_EQ(error->errorCode, c.code) << c.url;
    EXPECT_EQ(error->syscall, c.syscall) << c.url;
    EXPECT_EQ(error->errnoValue, c.errnoValue) << c.url;
    if (c.errnoValue != 0) {
      EXPECT_EQ(error->address, "127.0.0.1");
      EXPECT_EQ(error->port, kRefusedPort);
    }
    EXPECT_FALSE(HttpMgr::GetRequestInfo(id, owner).has_value());
  }
}

TEST_F(HttpMgrExchange, AnAnswerBeforeTheBodyLetsTheBodyGoOnUntilItIsOut) {
  // The first piece goes out with the head; the peer answers at once, and the rest is
  // written only after that answer ended, so the answer surely came first.
  HttpRequestOptions options = options_for(peer.url("/early"), 0);
  options.method = "POST";
  options.headers["Content-Length"] = "300000";
  const int32_t id = HttpMgr::CreateRequest(options, owner);
  HttpMgr::WriteRequest(id, std::string(100000, 'a'));
  ASSERT_TRUE(events.wait([&](const auto&) { return events.first(id, HttpEventType::ClientResponseEnd) != nullptr; }));
  EXPECT_TRUE(events.first(id, HttpEventType::ClientResponseEnd)->requestBodyPending);
  HttpMgr::WriteRequest(id, std::string(200000, 'b'));
  HttpMgr::EndRequest(id);
  // The connection's close is the request's last event, once the whole body went out.
  ASSERT_TRUE(events.wait([&](const auto&) { return events.first(id, HttpEventType::ClientSocketClose) != nullptr; }));
  EXPECT_EQ(events.types_of(id).back(), HttpEventType::ClientSocketClose);
  EXPECT_EQ(events.first(id, HttpEventType::ClientError), nullptr);
  EXPECT_FALSE(HttpMgr::GetRequestInfo(id, owner).has_value());
  ASSERT_TRUE(testing_support::eventually([&] { return peer.count("body 300000") == 1; }));
}

TEST_F(HttpMgrExchange, IdleTimeoutFiresOncePerIdlePeriodAndSetsTheDeadline) {
  {
    // The deadline of a request still waiting: its time-out is far longer than the check takes,
    // and the peer holds the answer longer still.
    HttpRequestOptions options = options_for(peer.url("/ok?delay=60000"), 0);
    options.timeout = 30000;
    const int32_t id = send(options, owner);
    ASSERT_TRUE(events.wait([&](const auto&) { return HttpMgr::GetRequestInfo(id, owner)->submitted; }));
    const int64_t left = HttpMgr::NextTimeoutMs(owner);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 30000);
    HttpMgr::DestroyRequest(id);
  }
  HttpRequestOptions options = options_for(peer.url("/ok?delay=900"), 0);
  options.timeout = 300;
  const int32_t id = send(options, owner);
  ASSERT_TRUE(events.wait([&](const auto&) { return events.first(id, HttpEventType::ClientTimeout) != nullptr; }));
  EXPECT_EQ(events.first(id, HttpEventType::ClientTimeout)->errorMessage, "request timeout");
  EXPECT_EQ(HttpMgr::NextTimeoutMs(owner), std::numeric_limits<int64_t>::max());
  // The request is not stopped by its time-out, and its idle period ends with the answer: a
  // second time-out would come before the answer's end, twice the period later.
  ASSERT_TRUE(events.wait_final(id));
  EXPECT_EQ(OwnerEvents::final_of(events.events, id)->type, HttpEventType::ClientResponseEnd);
  int timeouts = 0;
  for (const HttpEvent& e : events.events) timeouts += e.requestId == id && e.type == HttpEventType::ClientTimeout;
  EXPECT_EQ(timeouts, 1);
}

}  // namespace
