// What the manager's servers put on the wire for the owner's answers: heads, framing,
// trailers, informational heads, holds, destroys, the per-socket request limit and closes.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "http_server_rig.h"
#include "support/eventually.h"

namespace http_server_test {
namespace {

using NodeCompat::HttpServerOptions;

const std::string kGet = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";

// Positions of the given lines in the head, which must appear in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    at = found + line.size();
  }
}

struct HeadCase {
  const char* name;
  std::string request;
  std::function<void(int32_t)> answer;
  std::vector<std::string> inOrder;  // expected in this order
  std::vector<std::string> absent;
  uint64_t maxRequests = 0;
};

TEST(HttpServerResponse, HeadsAndFraming) {
  using M = HttpMgr;
  const std::vector<HeadCase> cases = {
      {"script headers in last-set order, then Date, Keep-Alive, Connection; length framing",
       kGet,
       [](int32_t id) {
         M::SetResponseHeader(id, "X-B", "1");
         M::SetResponseHeader(id, "X-A", "2");
         M::SetResponseHeader(id, "x-b", "3");  // replaces X-B and moves to the end
         M::EndServerResponse(id, "hello");
       },
       {"HTTP/1.1 200 OK\r\n", "X-A: 2\r\n", "x-b: 3\r\n", "Date: ", "Keep-Alive: timeout=5\r\n",
        "Connection: keep-alive\r\n", "Content-Length: 5\r\n\r\nhello"},
       {"X-B: 1", "Transfer-Encoding", "Content-Type"}},
      {"max requests appear in Keep-Alive", kGet, [](int32_t id) { M::EndServerResponse(id, ""); },
       {"Keep-Alive: timeout=5, max=100\r\n", "Connection: keep-alive\r\n"}, {}, 100},
      {"a script Connection: close drops Keep-Alive", kGet,
       [](int32_t id) {
         M::SetResponseHeader(id, "Connection", "close");
         M::EndServerResponse(id, "");
       },
       {"Connection: close\r\n"}, {"Keep-Alive"}},
      {"writes without a length go chunked, trailers with the last chunk", kGet,
       [](int32_t id) {
         M::WriteServerResponseWithToken(id, "abc");
         M::AddResponseTrailer(id, "X-Sum", "42");
         M::SetResponseHeader(id, "X-Late", "refused");  // after the head: refused
         M::EndServerResponse(id, "de");
       },
       {"Transfer-Encoding: chunked\r\n", "\r\n3\r\nabc\r\n", "2\r\nde\r\n", "0\r\nX-Sum: 42\r\n\r\n"},
       {"X-Late", "Content-Length"}},
      {"a script Content-Length is sent as is, without chunks or trailers", kGet,
       [](int32_t id) {
         M::SetResponseHeader(id, "Content-Length", "4");
         M::WriteServerResponseWithToken(id, "ab");
         M::AddResponseTrailer(id, "X-Sum", "1");
         M::EndServerResponse(id, "cd");
       },
       {"Content-Length: 4\r\n", "\r\n\r\nabcd"}, {"Transfer-Encoding", "X-Sum"}},
      {"a script Content-Length with trailers and the whole body at the end: the length alone", kGet,
       [](int32_t id) {
         M::SetResponseHeader(id, "Content-Length", "4");
         M::AddResponseTrailer(id, "X-Sum", "1");
         M::EndServerResponse(id, "abcd");
       },
       {"Content-Length: 4\r\n", "\r\n\r\nabcd"}, {"Transfer-Encoding", "X-Sum"}},
      {"a script's own chunked Transfer-Encoding on an end in one piece gets no length made up", kGet,
       [](int32_t id) {
         M::SetResponseHeader(id, "Transfer-Encoding", "gzip, Chunked");
         M::EndServerResponse(id, "");
       },
       {"Transfer-Encoding: gzip, Chunked\r\n", "\r\n\r\n"}, {"Content-Length"}},
      {"trailers on a response whose head goes out with the end force chunks", kGet,
       [](int32_t id) {
         M::AddResponseTrailer(id, "X-T", "v");
         M::EndServerResponse(id, "body");
       },
       {"Transfer-Encoding: chunked\r\n", "4\r\nbody\r\n", "0\r\nX-T: v\r\n\r\n"}, {}},
      {"HEAD sends no body", "HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n",
       [](int32_t id) {
         M::WriteServerResponseWithToken(id, "never");
         M::EndServerResponse(id, "sent");
       },
       {"HTTP/1.1 200 OK\r\n"}, {"never", "sent", "Content-Length", "Transfer-Encoding"}},
      {"204 sends no body", kGet,
       [](int32_t id) {
         M::SetResponseStatus(id, 204, "");
         M::EndServerResponse(id, "dropped");
       },
       {"HTTP/1.1 204 No Content\r\n"}, {"dropped", "Content-Length"}},
      {"304 sends no body", kGet,
       [](int32_t id) {
         M::SetResponseStatus(id, 304, "");
         M::WriteServerResponseWithToken(id, "dropped");
         M::EndServerResponse(id, "");
       },
       {"HTTP/1.1 304 Not Modified\r\n"}, {"dropped", "Transfer-Encoding", "Content-Length"}},
      {"custom reason with CR LF blanked, no Date when switched off, two Set-Cookie lines", kGet,
       [](int32_t id) {
         M::SetResponseStatus(id, 299, "Fine\r\nX-Evil: 1");
         M::SetResponseSendDate(id, false);
         M::SetResponseHeaderValues(id, "Set-Cookie", {"a=1", "b=2"});
         M::EndServerResponse(id, "");
       },
       {"HTTP/1.1 299 Fine  X-Evil: 1\r\n", "Set-Cookie: a=1\r\n", "Set-Cookie: b=2\r\n"}, {"Date:", "\r\nX-Evil"}},
      {"1xx heads carry neither Date nor Content-Length; Expect reaches the owner, no 100 is sent",
       "POST /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
       [](int32_t id) {
         EXPECT_FALSE(M::WriteServerInformational(id, 200, {}));
         M::WriteServerInformational(id, 103, {{"Link", "</s.css>"}});
         M::EndServerResponse(id, "ok");
       },
       {"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
       {"100 Continue", "Content-Length: 0"}},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOwner owner;
    HttpServerOptions options;
    options.maxRequestsPerSocket = c.maxRequests;
    owner.onEvent = [&c](const HttpEvent& e) {
      if (e.type == HttpEventType::ServerRequestHead) c.answer(e.responseId);
    };
    owner.listen(options);
    RawClient client(owner.port());
    ASSERT_TRUE(client.send(c.request));
    std::string wire;
    ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerResponseFinish));
    wire = client.read_until("\r\n\r\n");
    wire += client.read_to_close(300);
    expect_in_order(wire, c.inOrder);
    for (const std::string& text : c.absent) EXPECT_EQ(wire.find(text), std::string::npos) << text << "\n" << wire;
  }
}

// Ends given once the whole request was handed over: the response is written from the owner's
// thread when nothing of its connection waits for the loop and the owner answers soon after
// its take, else from the loop; both must keep the wire and the events exactly as the other.
TEST(HttpServerResponse, EndsAfterTheWholeRequestKeepWireAndEventOrder) {
  using M = HttpMgr;
  struct Case {
    const char* name;
    std::string request;
    std::function<void(int32_t)> answer;
    std::vector<std::string> inOrder;
    bool closes;
    size_t requests = 1;  // sent one after the other's response
  };
  const std::vector<Case> cases = {
      {"keep-alive, two requests on one connection", kGet, [](int32_t id) { M::EndServerResponse(id, "hello"); },
       {"HTTP/1.1 200 OK\r\n", "Connection: keep-alive\r\n", "\r\n\r\nhello", "HTTP/1.1 200 OK\r\n",
        "\r\n\r\nhello"},
       false, 2},
      {"a request asking to close gets Connection: close, then the close",
       "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](int32_t id) { M::EndServerResponse(id, "bye"); }, {"Connection: close\r\n", "\r\n\r\nbye"}, true},
      {"an informational head queued for the loop stays ahead of the final head", kGet,
       [](int32_t id) {
         M::WriteServerInformational(id, 103, {{"Link", "</s.css>"}});
         M::EndServerResponse(id, "ok");
       },
       {"HTTP/1.1 103 Early Hints\r\n", "HTTP/1.1 200 OK\r\n", "\r\n\r\nok"}, false},
  };
  // Every case twice: answered at once, then late in the owner's turn.
  for (size_t run = 0; run < 2 * cases.size(); ++run) {
    const bool late = run >= cases.size();
    const Case& c = cases[run % cases.size()];
    SCOPED_TRACE(std::string(c.name) + (late ? ", answered late in the owner's turn" : ""));
    ServerOwner owner;
    // The request event comes once the request was read whole and handed over.
    owner.onEvent = [&c, late](const HttpEvent& e) {
      if (e.type != HttpEventType::ServerRequest) return;
      if (late) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      c.answer(e.responseId);
    };
    owner.listen();
    RawClient client(owner.port());
    const size_t responses = c.requests;
    std::string wire;
    for (size_t i = 1; i <= responses; ++i) {
      ASSERT_TRUE(client.send(c.request));
      ASSERT_TRUE(owner.pump_until([&](const HttpEvent&) {
        return owner.count(HttpEventType::ServerResponseFinish) == i;
      }));
      wire += client.read_response();
    }
    bool closed = false;
    wire += client.read_to_close(c.closes ? 60000 : 200, &closed);
    expect_in_order(wire, c.inOrder);
    EXPECT_EQ(closed, c.closes) << wire;
    // Per response: head, end of the request, the request, then the finish.
    std::map<int32_t, std::vector<HttpEventType>> order;
    for (const HttpEvent& e : owner.events) {
      if (e.responseId != 0) order[e.responseId].push_back(e.type);
    }
    ASSERT_EQ(order.size(), responses);
    for (const auto& [id, types] : order) {
      EXPECT_EQ(types, (std::vector<HttpEventType>{HttpEventType::ServerRequestHead, HttpEventType::ServerRequestEnd,
                                                   HttpEventType::ServerRequest, HttpEventType::ServerResponseFinish}));
    }
  }
}

TEST(HttpServerResponse, ExpectHeaderStaysInTheHeadEvent) {
  ServerOwner owner;
  answer_with(owner, "");
  owner.listen();
  RawClient client(owner.port());
  client.send("POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n");
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerRequestHead));
  const HttpEvent* head = owner.last(HttpEventType::ServerRequestHead);
  bool found = false;
  for (const auto& [k, v] : head->rawHeaders) found |= k == "Expect" && v == "100-continue";
  EXPECT_TRUE(found);
  // Nothing is said to the client until the owner answers (it did, with an empty end).
  EXPECT_EQ(client.read_until("\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST(HttpServerResponse, RequestLimitClosesAfterTheLastAndAnswersAnExtraRequestWith503) {
  ServerOwner owner;
  HttpServerOptions options;
  options.maxRequestsPerSocket = 2;
  bool keepSecond = false;
  owner.onEvent = [&keepSecond](const HttpEvent& e) {
    if (e.type != HttpEventType::ServerRequestHead || e.requestSequence > 2) return;
    // A script may keep the connection open past the limit; the extra request is refused.
    if (e.requestSequence == 2 && keepSecond) HttpMgr::SetResponseHeader(e.responseId, "Connection", "keep-alive");
    HttpMgr::EndServerResponse(e.responseId, "ok");
  };
  owner.listen(options);
  auto exchange = [&owner](RawClient& client) {
    const size_t before = owner.count(HttpEventType::ServerResponseFinish);
    client.send(kGet);
    EXPECT_TRUE(owner.pump_until([&](const HttpEvent&) { return owner.count(HttpEventType::ServerResponseFinish) > before; }));
    return client.read_response();
  };
  {
    RawClient client(owner.port());
    EXPECT_NE(exchange(client).find("Keep-Alive: timeout=5, max=2\r\nConnection: keep-alive"), std::string::npos);
    const std::string second = exchange(client);
    EXPECT_NE(second.find("Connection: close"), std::string::npos) << second;
    EXPECT_EQ(second.find("Keep-Alive"), std::string::npos);
    bool closed = false;
    client.read_to_close(60000, &closed);
    EXPECT_TRUE(closed);
  }
  keepSecond = true;
  RawClient client(owner.port());
  exchange(client);
  exchange(client);
  client.send(kGet);
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerDropRequest));
  const std::string third = client.read_response();
  EXPECT_EQ(third.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << third;
  EXPECT_NE(third.find("Connection: close"), std::string::npos) << third;
  bool closed = false;
  client.read_to_close(60000, &closed);
  EXPECT_TRUE(closed);
}

TEST(HttpServerResponse, HoldDefersWritesAndEndUntilReleased) {
  ServerOwner owner;
  owner.onEvent = [](const HttpEvent& e) {
    if (e.type != HttpEventType::ServerRequestHead) return;
    ASSERT_TRUE(HttpMgr::AcquireServerConnectionHold(e.serverId, e.connectionId, e.connectionGeneration));
    EXPECT_TRUE(HttpMgr::WriteServerResponseWithToken(e.responseId, "part1").accepted);
    EXPECT_TRUE(HttpMgr::EndServerResponse(e.responseId, "part2"));
    EXPECT_FALSE(HttpMgr::EndServerResponse(e.responseId, ""));  // a second end is refused
  };
  owner.listen();
  RawClient client(owner.port());
  client.send(kGet);
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerRequestHead));
  owner.pump_for(150);
  EXPECT_EQ(client.read_until("\r\n\r\n", 100), "");
  const HttpEvent* head = owner.last(HttpEventType::ServerRequestHead);
  HttpMgr::ReleaseServerConnectionHold(head->serverId, head->connectionId, head->connectionGeneration);
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerResponseFinish));
  const std::string wire = client.read_response();
  EXPECT_NE(wire.find("5\r\npart1\r\n5\r\npart2\r\n0\r\n\r\n"), std::string::npos) << wire;
  // The write was reported before the finish.
  ASSERT_EQ(owner.count(HttpEventType::ServerWriteDone), 1u);
  EXPECT_TRUE(owner.last(HttpEventType::ServerWriteDone)->ok);
}

TEST(HttpServerResponse, DestroyFailsPendingWritesAndCloses) {
  ServerOwner owner;
  owner.onEvent = [](const HttpEvent& e) {
    if (e.type != HttpEventType::ServerRequestHead) return;
    HttpMgr::AcquireServerConnectionHold(e.serverId, e.connectionId, e.connectionGeneration);
    HttpMgr::WriteServerResponseWithToken(e.responseId, "a");
    HttpMgr::WriteServerResponseWithToken(e.responseId, "b");
    EXPECT_TRUE(HttpMgr::DestroyServerResponse(e.responseId));
    EXPECT_FALSE(HttpMgr::DestroyServerResponse(e.responseId));
    EXPECT_FALSE(HttpMgr::EndServerResponse(e.responseId, ""));
  };
  owner.listen();
  RawClient client(owner.port());
  client.send(kGet);
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerConnectionClose));
  ASSERT_EQ(owner.count(HttpEventType::ServerWriteDone), 2u);
  for (const auto& e : owner.events) {
    if (e.type == HttpEventType::ServerWriteDone) {
      EXPECT_FALSE(e.ok);
      EXPECT_EQ(e.nativeError, -1);
      EXPECT_EQ(e.errorCode, "ERR_HTTP_WRITE_FAILED");
    }
  }
  bool closed = false;
  EXPECT_EQ(client.read_to_close(60000, &closed), "");
  EXPECT_TRUE(closed);
}

TEST(HttpServerResponse, CloseAfterWaitsForTheRestOfTheBody) {
  ServerOwner owner;
  owner.onEvent = [](const HttpEvent& e) {
    if (e.type != HttpEventType::ServerRequestHead) return;
    HttpMgr::SetResponseHeader(e.responseId, "Connection", "close");
    HttpMgr::EndServerResponse(e.responseId, "early");
  };
  owner.listen();
  RawClient client(owner.port());
  client.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n12345");
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerResponseFinish));
  const std::string wire = client.read_response();
  EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos) << wire;
  bool closed = false;
  client.read_to_close(300, &closed);
  EXPECT_FALSE(closed) << "closed before the body was read";
  client.send("67890");
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerRequestEnd));
  client.read_to_close(60000, &closed);
  EXPECT_TRUE(closed);
  std::string body;
  for (const auto& e : owner.events) {
    if (e.type == HttpEventType::ServerRequestData) body += e.data;
  }
  EXPECT_EQ(body, "1234567890");
}

// A client error, named by its cause, leaves the connection to its owner, which may answer it
// with its own bytes before closing it (or close it unanswered); more input from the peer is
// dropped.
TEST(HttpServerResponse, MalformedRequestIsAClientErrorTheOwnerAnswers) {
  ServerOwner owner;
  owner.listen();
  RawClient live(owner.port());
  live.send("GET / HTTP/1.1\r\nHost: a\r\n");  // its head not yet whole
  RawClient client(owner.port());
  client.send("GARBAGE\x01 / NOPE\r\n\r\n");
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerClientError));
  const HttpEvent e = *owner.last(HttpEventType::ServerClientError);
  EXPECT_EQ(e.errorCode, "HPE_INVALID_METHOD");
  EXPECT_EQ(e.syscall, "parse");
  client.send("GET /after HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(HttpMgr::WriteServerConnection(e.serverId, e.connectionId, e.connectionGeneration,
                                           "HTTP/1.1 400 Bad Request\r\n\r\n", true),
            HttpMgr::RawWrite::Queued);
  bool closed = false;
  EXPECT_EQ(client.read_to_close(60000, &closed), "HTTP/1.1 400 Bad Request\r\n\r\n");
  EXPECT_TRUE(closed);
  EXPECT_EQ(owner.count(HttpEventType::ServerRequestHead), 0u);
  // Once it is gone, its bytes go nowhere.
  ASSERT_TRUE(testing_support::eventually([&] {
    owner.pump_for(10);
    return HttpMgr::WriteServerConnection(e.serverId, e.connectionId, e.connectionGeneration, "x", false) ==
           HttpMgr::RawWrite::Gone;
  }));
  // A connection that still speaks HTTP takes the owner's own bytes too, and their end
  // half-closes it: the peer reads them and the end, and what it sends next is still read.
  const HttpEvent* other = nullptr;
  for (const auto& c : owner.events) {
    if (c.type == HttpEventType::ServerConnection && c.connectionId != e.connectionId) other = &c;
  }
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(HttpMgr::WriteServerConnection(other->serverId, other->connectionId, other->connectionGeneration, "raw",
                                           true),
            HttpMgr::RawWrite::Queued);
  EXPECT_EQ(live.read_to_close(60000, &closed), "raw");
  EXPECT_TRUE(closed);
  live.send("\r\n");
  EXPECT_TRUE(owner.pump_until_type(HttpEventType::ServerRequestHead));
  // Operations on ids that name nothing change nothing.
  EXPECT_FALSE(HttpMgr::EndServerResponse(0, "x"));
  EXPECT_FALSE(HttpMgr::WriteServerResponseWithToken(0, "x").accepted);
  EXPECT_FALSE(HttpMgr::SetResponseStatus(0, 200, ""));
}

TEST(HttpServerResponse, LargeUploadTakenPieceByPieceIsNotAccumulated) {
  SKIP_UNDER_SANITIZERS();
  auto rss_kib = [] {
    FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    long kib = 0;
    while (f && std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    }
    if (f) std::fclose(f);
    return kib;
  };
  ServerOwner owner;
  constexpr size_t kTotal = 64u << 20;
  size_t received = 0;
  owner.onEvent = [&received](const HttpEvent& e) {
    if (e.type == HttpEventType::ServerRequestData) received += e.data.size();
    if (e.type == HttpEventType::ServerRequestEnd) HttpMgr::EndServerResponse(e.responseId, "done");
  };
  owner.listen();
  const long before = rss_kib();
  RawClient client(owner.port());
  std::thread sender([&client] {
    client.send("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    const std::string piece(1 << 20, 'u');
    for (size_t sent = 0; sent < kTotal; sent += piece.size()) client.send(piece);
  });
  long peak = before;
  ASSERT_TRUE(owner.pump_until([&](const HttpEvent& e) {
    peak = std::max(peak, rss_kib());
    const bool done = e.type == HttpEventType::ServerRequest;
    owner.events.clear();
    return done;
  }, 60000));
  sender.join();
  EXPECT_EQ(received, kTotal);
  EXPECT_LT(peak - before, 32 * 1024) << "RSS grew by " << (peak - before) << " KiB";
}

}  // namespace
}  // namespace http_server_test
