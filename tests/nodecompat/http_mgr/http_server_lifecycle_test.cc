// Server lifecycle and connection timing: the listen steps and their failures, addresses,
// closing and listening again, and the head, request and keep-alive timeouts of the sweep.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "http_server_rig.h"
#include "nodecompat/http_mgr/http_mgr_registry.h"
#include "support/eventually.h"

namespace http_server_test {
namespace {

using NodeCompat::HttpListenOptions;
using NodeCompat::HttpListenResult;
using NodeCompat::HttpServerOptions;

// Takes one server through listening, closing and listening again, with a second server that never
// gets to listen, so that the results of ListenServer and CloseServer are checked against the
// state they are called in.
TEST(HttpServerLifecycle, ListenStatesAndAddress) {
  ServerOwner owner;
  const int32_t id = owner.listen();
  EXPECT_GT(owner.port(), 0);
  const auto address = HttpMgr::GetServerAddress(id);
  EXPECT_TRUE(address.ok);
  EXPECT_EQ(address.address, "127.0.0.1");
  EXPECT_EQ(address.family, "IPv4");
  EXPECT_EQ(HttpMgr::ListenServer(id, "127.0.0.1", 0, {}), HttpListenResult::AlreadyListening);
  EXPECT_EQ(HttpMgr::ListenServer(9999999, "", 0, {}), HttpListenResult::NotFound);
  // The second server exists but has not listened. The event count is taken after its creation, so
  // anything the two refused listens queued would show as growth.
  const int32_t other = HttpMgr::CreateServer(owner.owner(), {});
  const size_t events = owner.events.size();
  // 65536 is one past the largest port a 16-bit field can hold; the call below fails on a backlog
  // of -1 instead.
  EXPECT_EQ(HttpMgr::ListenServer(other, "", 65536, {}), HttpListenResult::Failed);
  EXPECT_EQ(HttpMgr::ListenServer(other, "", 0, HttpListenOptions{-1, false}), HttpListenResult::Failed);
  owner.pump_for(50);
  EXPECT_EQ(owner.events.size(), events) << "a bad port or backlog queues nothing";
  // The result depends on the state: 2 for a server that never listened, 0 for one that is
  // listening, 3 for one whose close has already begun.
  EXPECT_EQ(HttpMgr::CloseServer(other), 2u);

  // Closing does not finish within the call. Until ServerClose is taken further down, a second
  // close gives 3 and a new listen is turned away as Closing.
  EXPECT_EQ(HttpMgr::CloseServer(id), 0u);
  EXPECT_EQ(HttpMgr::CloseServer(id), 3u);
  EXPECT_EQ(HttpMgr::ListenServer(id, "", 0, {}), HttpListenResult::Closing);
  // Read before the server listens again, because the snapshot then shows the new generation.
  const uint64_t oldGeneration = HttpMgr::GetServerSnapshot(id).generation;
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerClose));

  // Listening again: a new generation, and events of the old listen are dropped.
  ASSERT_EQ(HttpMgr::ListenServer(id, "127.0.0.1", 0, {}), HttpListenResult::Ok);
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerListening));
  EXPECT_NE(HttpMgr::GetServerSnapshot(id).generation, oldGeneration);
  // One event is pushed twice: first under the old generation, which must be dropped, then under
  // generation 0 with the code "current", which must arrive.
  HttpEvent stale;
  stale.type = HttpEventType::ServerError;
  stale.serverId = id;
  stale.serverGeneration = oldGeneration;
  NodeCompat::push_http_event(stale);
  stale.serverGeneration = 0;
  stale.errorCode = "current";
  NodeCompat::push_http_event(stale);
  // Forgets events taken so far, so the count below covers only what the next pump brings. The two
  // pushed events are still queued, not yet in this list.
  owner.events.clear();
  owner.pump_for(50);
  ASSERT_EQ(owner.count(HttpEventType::ServerError), 1u);
  EXPECT_EQ(owner.last(HttpEventType::ServerError)->errorCode, "current");
}

// One way for a listen to fail: the host to listen on, and what the resulting ServerError event
// must carry.
struct ListenFailure {
  const char* name;
  std::string host;
  std::string code;
  std::string syscall;
  // The positive Linux errno. The event's errnoValue is expected to be its negative, so 98 is
  // reported there as -98.
  int nativeError;
};

// Checks that a failing bind reports the system's own error rather than one common code, with the
// failing step and the host that was asked for.
TEST(HttpServerLifecycle, ListenFailuresKeepTheirOwnCode) {
  ServerOwner holder;
  holder.listen();
  const std::vector<ListenFailure> cases = {
      {"port in use", "127.0.0.1", "EADDRINUSE", "bind", 98},
      {"address not on this machine", "192.0.2.1", "EADDRNOTAVAIL", "bind", 99},
  };
  // The call itself returns only Failed; the reason comes as an event, so the owner has to pump
  // before it can look at the code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOwner owner;
    const int32_t id = HttpMgr::CreateServer(owner.owner(), {});
    // Only the first case needs the port the holder occupies. The other passes 0, which leaves the
    // address as the sole cause of failure.
    const int port = c.code == "EADDRINUSE" ? holder.port() : 0;
    EXPECT_EQ(HttpMgr::ListenServer(id, c.host, port, {}), HttpListenResult::Failed);
    ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerError));
    const HttpEvent* e = owner.last(HttpEventType::ServerError);
    EXPECT_EQ(e->errorMessage, "HTTP server listen failed");
    EXPECT_EQ(e->errorCode, c.code);
    EXPECT_EQ(e->syscall, c.syscall);
    EXPECT_EQ(e->nativeError, c.nativeError);
    EXPECT_EQ(e->errnoValue, -c.nativeError);
    EXPECT_EQ(e->address, c.host);
    EXPECT_FALSE(e->detail.empty());
    EXPECT_FALSE(HttpMgr::GetServerSnapshot(id).listening);
  }
}

// Uses up the process's descriptors so that the listen already fails at creating its socket,
// before any bind.
TEST(HttpServerLifecycle, NoDescriptorLeftIsEmfileFromSocket) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's runtime is not run out of descriptors here";
#endif
  // The owner and its server are made while descriptors are still plentiful, so that the listen is
  // the step that meets the shortage.
  ServerOwner owner;
  const int32_t id = HttpMgr::CreateServer(owner.owner(), {});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  rlimit low = saved;
  // Only the soft limit goes down, which lets the process raise it again without privileges. It
  // also keeps the filling loop short: descriptor numbers must stay below 256.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Runs until open fails, at which point no descriptor is left for the listen.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  // The result is kept and checked later: the descriptors and the limit are given back first, so
  // that the checks, the pumping and later tests in the process do not run short.
  const HttpListenResult result = HttpMgr::ListenServer(id, "127.0.0.1", 0, {});
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(result, HttpListenResult::Failed);
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerError));
  const HttpEvent* e = owner.last(HttpEventType::ServerError);
  EXPECT_EQ(e->errorCode, "EMFILE");
  EXPECT_EQ(e->syscall, "socket");
  // The negative of EMFILE, which is 24 on Linux.
  EXPECT_EQ(e->errnoValue, -24);
}

// A server must be able to take its old port again at once, although a connection from its earlier
// run still lingers in the kernel.
TEST(HttpServerLifecycle, RestartedServerRebindsItsPort) {
  ServerOwner owner;
  answer_with(owner, "x");
  const int32_t id = owner.listen();
  const int port = owner.port();
  {
    // The client keeps its socket open until the block ends, after the server's close has been
    // reported. Were the client to close first, TIME_WAIT would fall on its side and the test
    // would show nothing.
    RawClient client(port);
    client.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerConnectionClose));
  }
  HttpMgr::CloseServer(id);
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerClose));
  // The server closed first, so its side of the connection waits in TIME_WAIT.
  EXPECT_EQ(HttpMgr::ListenServer(id, "127.0.0.1", port, {}), HttpListenResult::Ok);
  EXPECT_TRUE(owner.pump_until_type(HttpEventType::ServerListening));
}

// Creation options out of range are moved to the nearest allowed value, here 0 to 1 and -5 to 0,
// while a setter given a negative value returns false.
TEST(HttpServerLifecycle, SettersClampAndRefuse) {
  ServerOwner owner;
  HttpServerOptions options;
  options.connectionsCheckingInterval = 0;
  options.keepAliveTimeout = -5;
  const int32_t id = HttpMgr::CreateServer(owner.owner(), options);
  auto snap = HttpMgr::GetServerSnapshot(id);
  EXPECT_EQ(snap.options.connectionsCheckingInterval, 1);
  EXPECT_EQ(snap.options.keepAliveTimeout, 0);
  EXPECT_FALSE(HttpMgr::SetServerKeepAliveTimeout(id, -1));
  EXPECT_TRUE(HttpMgr::SetServerKeepAliveTimeout(id, 7000));
  EXPECT_FALSE(HttpMgr::SetServerTimeout(0, 1));
  EXPECT_EQ(HttpMgr::GetServerSnapshot(id).options.keepAliveTimeout, 7000);
}

// Three connections each meet a different limit: one sends nothing, one never completes its body,
// and one idles after an answered request. The limits are checked by a sweep every 100 ms, so a
// close may come late and only lower bounds are tested.
TEST(HttpServerTimeouts, HeadRequestAndKeepAliveTimeouts) {
  ServerOwner owner;
  HttpServerOptions options;
  options.headersTimeout = 300;
  options.requestTimeout = 600;
  options.keepAliveTimeout = 300;
  options.keepAliveTimeoutBuffer = 200;
  options.connectionsCheckingInterval = 100;
  // Runs inside the pump. Only the GET is answered; the POST stays open so that its time can run
  // out.
  owner.onEvent = [](const HttpEvent& e) {
    if (e.type == HttpEventType::ServerRequestHead && e.method == "GET") HttpMgr::EndServerResponse(e.responseId, "ok");
    // What a script without a 'clientError' listener does: a time-out closes with a 408.
    if (e.type == HttpEventType::ServerClientError) {
      HttpMgr::CloseServerConnection(e.serverId, e.connectionId, true, e.connectionGeneration);
    }
  };
  const int32_t id = owner.listen(options);
  // With no connection yet there is nothing to time, which INT64_MAX stands for.
  EXPECT_EQ(HttpMgr::NextTimeoutMs(owner.owner()), INT64_MAX);

  RawClient silent(owner.port());
  RawClient slowBody(owner.port());
  RawClient kept(owner.port());
  // A complete head with 3 of the 100 promised bytes: the head timeout no longer applies, and the
  // request cannot finish.
  slowBody.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc");
  kept.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // Taken after the connections were made, so their clocks started slightly earlier. The lower
  // bounds below, 290 and 590 for limits of 300 and 600, allow 10 ms for that.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerResponseFinish));
  // Once connections exist, the owner is due again within one checking interval.
  EXPECT_LE(HttpMgr::NextTimeoutMs(owner.owner()), 100);
  EXPECT_EQ(kept.read_response().rfind("HTTP/1.1 200", 0), 0u);

  std::string silentText, slowText, keptText;
  bool silentClosed = false, slowClosed = false, keptClosed = false;
  std::chrono::steady_clock::duration silentAt{}, slowAt{};
  // The reads block until the server closes, yet the 408s need onEvent to run, so the reading is
  // done on a worker while this thread pumps. Separate threads keep one slow close from delaying
  // another's measured time.
  owner.pump_while([&] {
    std::thread a([&] {
      silentText = silent.read_to_close(60000, &silentClosed);
      silentAt = std::chrono::steady_clock::now() - start;
    });
    std::thread b([&] {
      slowText = slowBody.read_to_close(60000, &slowClosed);
      slowAt = std::chrono::steady_clock::now() - start;
    });
    keptText = kept.read_to_close(60000, &keptClosed);
    a.join();
    b.join();
  });
  EXPECT_TRUE(silentClosed);
  EXPECT_EQ(silentText.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << silentText;
  EXPECT_NE(silentText.find("Connection: close"), std::string::npos);
  EXPECT_GE(silentAt, std::chrono::milliseconds(290));
  // The body is still arriving when the head timeout would have passed: only the request
  // timeout ends it.
  EXPECT_TRUE(slowClosed);
  EXPECT_EQ(slowText.rfind("HTTP/1.1 408", 0), 0u) << slowText;
  EXPECT_GE(slowAt, std::chrono::milliseconds(590));
  EXPECT_TRUE(keptClosed);
  EXPECT_EQ(keptText, "") << "an idle kept-alive connection closes without a 408";

  // Both 408s reach the owner as client errors, however late; then a while for any other.
  const auto reported = [&] { return owner.count(HttpEventType::ServerClientError) >= 2; };
  // The count is tried first because pump_until tests its predicate only on newly taken events:
  // with both errors already taken, it would wait out its time and return false.
  EXPECT_TRUE(reported() || owner.pump_until([&](const HttpEvent&) { return reported(); }));
  owner.pump_for(100);
  size_t timeouts = 0;
  for (const auto& e : owner.events) {
    if (e.type == HttpEventType::ServerClientError) {
      EXPECT_EQ(e.errorCode, "ERR_HTTP_REQUEST_TIMEOUT");
      EXPECT_EQ(e.errorMessage, "Request timeout");
      ++timeouts;
    }
  }
  EXPECT_EQ(timeouts, 2u);
  // The count is polled, since a peer may see its connection close before the server has stopped
  // counting it.
  EXPECT_TRUE(testing_support::eventually([&] { return HttpMgr::GetServerConnectionCount(id) == 0u; }));
}

// With no onEvent hook the request is never answered, so the connection falls idle while a
// response is still owed, and the event must name that response.
TEST(HttpServerTimeouts, SocketTimeoutReportsWithoutClosing) {
  ServerOwner owner;
  HttpServerOptions options;
  options.timeout = 200;
  const int32_t id = owner.listen(options);
  RawClient client(owner.port());
  client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerSocketTimeout));
  const HttpEvent* e = owner.last(HttpEventType::ServerSocketTimeout);
  EXPECT_EQ(e->responseId, owner.last(HttpEventType::ServerRequestHead)->responseId);
  // 300 ms is longer than another 200 ms period, so a timer that repeated would have reported a
  // second time.
  owner.pump_for(300);
  EXPECT_EQ(owner.count(HttpEventType::ServerSocketTimeout), 1u) << "once per idle period";
  EXPECT_EQ(HttpMgr::GetServerConnectionCount(id), 1u);
}

}  // namespace
}  // namespace http_server_test
