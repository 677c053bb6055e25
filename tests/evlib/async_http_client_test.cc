/*
 * Tests the asynchronous HTTP client and the C interface over it against local servers that replay
 * scripted answers. A test gives RawServer its replies, sends requests through fetch, send_async
 * or a local helper that blocks until the callback has run, and then compares the answer with the
 * requests and connections the server recorded. A null response stands for a failed request.
 * TestNames and LogCapture change resolver and logger settings of the whole process and put them
 * back when they go out of scope.
 */
#include "evlib/async_http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "evlib/hlog.h"
#include "evlib/hdns.h"
#include "evlib/http_client.h"
#include "evlib/http_client_rig.h"
#include "support/net/openssl_server.h"
#include "support/net/tls_test_support.h"
#include "support/temp_dir.h"

namespace {

using evlib_test::fetch;
using evlib_test::make_request;
using evlib_test::RawServer;

// The backslashes are doubled, so the string holds \r\n as visible characters and not as control
// bytes; turning them into line ends is left to the server side. The other replies are written the
// same way.
constexpr const char* kOk = "HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok";

// Log lines caught while a test runs (the library's logger is process-wide).
struct LogCapture {
  // The lines are cleared before the handler is set, while nothing can append to them yet. The
  // level goes down to INFO so that messages below a warning are caught too.
  LogCapture() {
    lines().clear();
    hlog_set_level(HLOG_LEVEL_INFO);
    // The handler captures nothing and reaches the shared lines through the static accessors. It
    // may run on a loop's thread, hence the lock, and it builds the string from the given length.
    hlog_set_handler([](int, const char* line, size_t len) {
      std::lock_guard lock(mutex());
      lines().emplace_back(line, len);
    });
  }
  ~LogCapture() {
    hlog_set_handler(nullptr);
    hlog_set_level(HLOG_LEVEL_WARN);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  // Takes the same lock as the handler, because a client's loop may still be logging while the
  // test reads.
  std::string all() {
    std::lock_guard lock(mutex());
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
};

// Names resolved by the loop's resolver from a hosts file of the test's own, with a DNS server
// that never answers for anything else.
struct TestNames {
  explicit TestNames(const std::string& hosts) {
    silent = std::make_unique<net_testing::PeerProcess>(std::vector<std::string>{
        "python3", testing_support::source_path("tests/evlib/dns_responder.py"), "silent",
        (dir / "count").string()});
    // Waits until the responder has printed its port, which the resolv.conf below needs.
    const std::string port = silent->read_line();
    hdns_set_config_paths(dir.write("resolv.conf", "nameserver 127.0.0.1:" + port + "\n").c_str(),
                          dir.write("hosts", hosts).c_str());
  }
  ~TestNames() { hdns_set_config_paths(nullptr, nullptr); }
  // Declared before the process, so the directory exists when the process gets a path in it and is
  // removed after the process object is gone.
  testing_support::TempDir dir;
  std::unique_ptr<net_testing::PeerProcess> silent;
};

TEST(AsyncHttpClientTest, KeepAliveConnectionsArePooledByRemoteEnd) {
  RawServer server({kOk});
  TestNames names("127.0.0.1 pooled.test\n");
  auto client = std::make_shared<hv::AsyncHttpClient>();
  // Each fetch waits for its answer, so the connection is idle again when the next request looks
  // for one.
  for (const char* path : {"/a", "/b"}) {
    auto resp = fetch(*client, make_request(server.url(path, "pooled.test")));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->body, "ok");
  }
  // A literal address with the same peer shares the pool: the key names the address.
  ASSERT_TRUE(fetch(*client, make_request(server.url("/c"))));
  server.collect(3);
  ASSERT_EQ(server.raw.size(), 3u);
  // Three requests over one connection: two by name and one by address.
  EXPECT_EQ(server.connections, 1);
  EXPECT_EQ(server.raw[0].rfind("GET /a HTTP/1.1\r\n", 0), 0u) << server.raw[0];
  // The Host header keeps the name from the URL, although the pool goes by address.
  EXPECT_NE(server.raw[0].find("Host: pooled.test:" + std::to_string(server.port) + "\r\n"), std::string::npos);
}

TEST(AsyncHttpClientTest, RedirectTable) {
  // One row is a whole exchange. The number of request_lines is the exact number of requests
  // expected, and an empty entry accepts any request line. With credentials_on_last, both
  // Authorization and Cookie must be on the final request; without it, neither may be.
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    int method;
    int final_status;
    std::vector<std::string> request_lines;  // the start of each request the server saw
    bool credentials_on_last;
  };
  // The first request goes to the server's own URL and this one to localhost with the same port.
  // The host name alone makes it another origin, while the same server still records both
  // requests.
  const std::string to_other_origin = "HTTP/1.1 302 Found\\r\\nLocation: http://localhost:{port}/moved\\r\\n"
                                      "Content-Length: 0\\r\\n\\r\\n";
  // A relative location replaces the last segment of the path: "next?x=1" seen from /dir/page
  // gives /dir/next?x=1. In the endless chain the one reply serves each request, so the server
  // sees the first request and ten followed hops, eleven in all, and the caller gets the last 302.
  const std::vector<Case> cases = {
      {"relative location, same origin",
       {"HTTP/1.1 301 Moved\\r\\nLocation: next?x=1\\r\\nContent-Length: 0\\r\\n\\r\\n", kOk},
       HTTP_GET_METHOD,
       200,
       {"GET /dir/page HTTP/1.1", "GET /dir/next?x=1 HTTP/1.1"},
       true},
      {"other origin drops credentials", {to_other_origin, kOk}, HTTP_GET_METHOD, 200,
       {"GET /dir/page HTTP/1.1", "GET /moved HTTP/1.1"}, false},
      {"303 turns a POST into a GET without body",
       {"HTTP/1.1 303 See Other\\r\\nLocation: /result\\r\\nContent-Length: 0\\r\\n\\r\\n", kOk},
       HTTP_POST_METHOD,
       200,
       {"POST /dir/page HTTP/1.1", "GET /result HTTP/1.1"},
       true},
      {"307 keeps method and body",
       {"HTTP/1.1 307 Temporary\\r\\nLocation: /again\\r\\nContent-Length: 0\\r\\n\\r\\n", kOk},
       HTTP_POST_METHOD,
       200,
       {"POST /dir/page HTTP/1.1", "POST /again HTTP/1.1"},
       true},
      {"no location: the redirect is the answer", {"HTTP/1.1 302 Found\\r\\nContent-Length: 0\\r\\n\\r\\n"},
       HTTP_GET_METHOD, 302, {"GET /dir/page HTTP/1.1"}, true},
      {"endless chain stops after ten hops",
       {"HTTP/1.1 302 Found\\r\\nLocation: /loop\\r\\nContent-Length: 0\\r\\n\\r\\n"},
       HTTP_GET_METHOD,
       302,
       std::vector<std::string>(11, ""),
       true},
  };
  TestNames names("127.0.0.1 localhost\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Server and client are new for each row, so no pooled connection or earlier request carries
    // over.
    RawServer server(c.replies);
    auto client = std::make_shared<hv::AsyncHttpClient>();
    auto req = make_request(server.url("/dir/page"), c.method);
    req->SetHeader("Authorization", "Bearer secret");
    req->SetHeader("Cookie", "session=1");
    if (c.method == HTTP_POST_METHOD) req->body = "payload";
    auto resp = fetch(*client, req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status_code, c.final_status);
    server.collect(c.request_lines.size());
    // Waiting for the expected number alone would miss a surplus request, so the server gets time
    // to record one before the count is compared.
    server.settle();
    ASSERT_EQ(server.raw.size(), c.request_lines.size());
    for (size_t i = 0; i < c.request_lines.size(); ++i) {
      if (c.request_lines[i].empty()) continue;
      EXPECT_EQ(server.raw[i].rfind(c.request_lines[i] + "\r\n", 0), 0u) << server.raw[i];
    }
    const std::string& last = server.raw.back();
    EXPECT_EQ(last.find("Authorization: Bearer secret") != std::string::npos, c.credentials_on_last) << last;
    EXPECT_EQ(last.find("Cookie: session=1") != std::string::npos, c.credentials_on_last) << last;
    if (c.method == HTTP_POST_METHOD) {
      const bool body_kept = last.size() >= 7 && last.compare(last.size() - 7, 7, "payload") == 0;
      // Both POST rows end in 200, so the last request's method decides. After the 303 it starts
      // with GET and the body must be gone; after the 307 it is still a POST and must end in
      // "payload".
      EXPECT_EQ(body_kept, c.final_status == 200 && last.rfind("POST", 0) == 0) << last;
    }
  }
}

TEST(AsyncHttpClientTest, EarlyCloseIsRetriedOnceAfterTheDelayEvenForPost) {
  // The first connection is closed without an answer and the second one gets the reply.
  RawServer server({"drop", kOk});
  auto client = std::make_shared<hv::AsyncHttpClient>();
  auto req = make_request(server.url("/events"), HTTP_POST_METHOD);
  req->body = "event";
  const auto started = std::chrono::steady_clock::now();
  auto resp = fetch(*client, req);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 200);
  // The retry waits a second, so an answer that came sooner would mean the delay was skipped.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  server.collect(2);
  EXPECT_EQ(server.connections, 2);

  // A second early close after the one retry is a failure.
  RawServer failing({"drop"});
  EXPECT_EQ(fetch(*client, make_request(failing.url("/"))), nullptr);
  failing.collect(2);
  // Both attempts reached the server, the first and its one retry, before the caller got null.
  EXPECT_EQ(failing.raw.size(), 2u);
}

TEST(AsyncHttpClientTest, TimeOutCountsQueueingAndResolving) {
  RawServer server({kOk});
  TestNames names("");
  auto client = std::make_shared<hv::AsyncHttpClient>();
  // Queued behind a busy loop for longer than the request's time-out.
  client->loop()->queueInLoop([] { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); });
  auto queued = make_request(server.url("/"));
  // One second is less than the 1.2 seconds the loop sleeps, so the time-out has passed before the
  // loop can start on the request.
  queued->timeout = 1;
  EXPECT_EQ(fetch(*client, queued), nullptr);
  // A name that the silent resolver never answers.
  auto resolving = make_request("http://never.test:" + std::to_string(server.port) + "/");
  resolving->timeout = 1;
  resolving->connect_timeout = 1;
  EXPECT_EQ(fetch(*client, resolving), nullptr);
  server.settle();
  // Both requests ran out of time before a connection was opened, the first in the queue and the
  // second while resolving.
  EXPECT_EQ(server.connections, 0);
}

TEST(AsyncHttpClientTest, CloseDelimitedResponseAndIdleClose) {
  // The first reply has no Content-Length, so its body ends where the connection closes. The
  // second answers normally and closes the connection once it is idle in the pool.
  RawServer server({"HTTP/1.1 200 OK\\r\\n\\r\\nuntil the end|close", "idle-close"});
  auto client = std::make_shared<hv::AsyncHttpClient>();
  std::promise<hv::HttpClientIdleCloseEvent> idle;
  // A promise can be set once, so a single event is expected: the close that ends the first body
  // must not be reported as an idle close.
  client->idle_close_cb = [&](const hv::HttpClientIdleCloseEvent& e) { idle.set_value(e); };
  auto resp = fetch(*client, make_request(server.url("/stream")));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "until the end");
  ASSERT_TRUE(fetch(*client, make_request(server.url("/idle"))));
  // The future may be taken after the event has fired, since the promise keeps the value.
  auto f = idle.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  const auto event = f.get();
  // The pool's key is the scheme and the peer's address with its port.
  EXPECT_EQ(event.key, "http|127.0.0.1:" + std::to_string(server.port));
  EXPECT_GT(event.fd, 0);
  EXPECT_EQ(event.error, 0);
}

// Plain HTTPS requests use the process's default client context, which trusts the system
// bundle; each test runs in a process of its own, so pointing the bundle at the test authority
// before the first TLS connection is enough.
void trust_test_authority() { setenv("SSL_CERT_FILE", net_testing::cert("ca.crt").c_str(), 1); }

// Turns the callback interface into a blocking call. The promise is shared because a std::function
// needs a copyable callable, and so that it still exists if the callback comes late. A return of 0
// says the request was taken on; failure arrives as a null response.
HttpResponsePtr send_async(http_client_t* cli, const HttpRequestPtr& req) {
  auto done = std::make_shared<std::promise<HttpResponsePtr>>();
  auto f = done->get_future();
  EXPECT_EQ(http_client_send_async(cli, req, [done](const HttpResponsePtr& r) { done->set_value(r); }), 0);
  return evlib_test::wait_response(f);
}

TEST(AsyncHttpClientTest, HttpsPoolsPerServerName) {
  trust_test_authority();
  // With a certificate and key the server speaks TLS.
  RawServer server({kOk}, {net_testing::cert("leaf.crt"), net_testing::cert("leaf.key")});
  TestNames names("127.0.0.1 localhost other.test\n");
  http_client_t* cli = http_client_new();
  auto url = [&](const std::string& host) { return "https://" + host + ":" + std::to_string(server.port) + "/"; };
  auto first = send_async(cli, make_request(url("localhost")));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status_code, 200);
  ASSERT_TRUE(send_async(cli, make_request(url("localhost"))));
  // Same address, but the certificate does not name other.test: the verified connection for
  // localhost must not carry it, and a fresh handshake fails.
  EXPECT_EQ(send_async(cli, make_request(url("other.test"))), nullptr);
  server.settle();
  // A lower bound, because the refused handshake may be tried again. Just the two localhost
  // requests reach the server as HTTP, so exactly two are recorded.
  EXPECT_GE(server.connections, 2);
  EXPECT_EQ(server.raw.size(), 2u);
  http_client_del(cli);
}

TEST(AsyncHttpClientTest, HttpsRedirectToPlainHttpIsDelivered) {
  trust_test_authority();
  RawServer server({"HTTP/1.1 302 Found\\r\\nLocation: http://localhost:{port}/plain\\r\\nContent-Length: 0\\r\\n\\r\\n"},
                   {net_testing::cert("leaf.crt"), net_testing::cert("leaf.key")});
  TestNames names("127.0.0.1 localhost\n");
  http_client_t* cli = http_client_new();
  auto resp = send_async(cli, make_request("https://localhost:" + std::to_string(server.port) + "/secure"));
  ASSERT_TRUE(resp);
  // The redirect itself is the answer. Its location names this same server, so a followed hop
  // would have shown up as more than the one recorded request.
  EXPECT_EQ(resp->status_code, 302);
  server.settle();
  EXPECT_EQ(server.raw.size(), 1u);
  http_client_del(cli);
}

TEST(AsyncHttpClientTest, HttpsAgainstOpensslServer) {
  // A TLS peer that is not built on the library under test; -www makes it answer a GET with a
  // status page.
  const net_testing::OpensslServer tls_server(
      {"-cert", net_testing::cert("leaf.crt"), "-key", net_testing::cert("leaf.key"), "-www"});
  ASSERT_GT(tls_server.port, 0);
  const int port = tls_server.port;
  TestNames names("127.0.0.1 localhost\n");
  hssl_ctx_opt_t opt;
  const std::string ca = net_testing::cert("ca.crt");
  opt.ca_file = ca.c_str();
  hssl_ctx_t ctx = hssl_ctx_new(&opt);
  http_client_t* cli = http_client_new();
  // This handle gets a context that trusts the test authority, so the test does not depend on the
  // process's default context.
  http_client_set_ssl_ctx(cli, ctx);
  auto done = std::make_shared<std::promise<HttpResponsePtr>>();
  auto f = done->get_future();
  hv::HttpClientExchangeCallbacks cbs;
  cbs.on_response = [done](const HttpResponsePtr& r) { done->set_value(r); };
  auto ex = http_client_exchange_open(cli, make_request("https://localhost:" + std::to_string(port) + "/"),
                                      std::move(cbs), {});
  // Opening the exchange does not finish the request; this call ends its sending side, after which
  // the response can be awaited.
  http_client_exchange_end(cli, ex, 1);
  auto resp = evlib_test::wait_response(f);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 200);
  http_client_del(cli);
  // The test owns the context and frees it after the client that uses it.
  hssl_ctx_free(ctx);
}

// ---------------------------------------------------------------------------------------------
// The C interface

TEST(HttpClientInterfaceTest, RequestCompletionTable) {
  http_client_t* cli = http_client_new();
  auto req = std::make_shared<HttpRequest>();
  // Completing an empty request fills in scheme, host, port and the Connection header.
  ASSERT_EQ(http_client_make_request(cli, req.get()), 0);
  EXPECT_EQ(req->scheme, "http");
  EXPECT_EQ(req->host, "127.0.0.1");
  EXPECT_EQ(req->port, 80);
  EXPECT_EQ(req->GetHeader("Connection"), "keep-alive");
  EXPECT_FALSE(req->proxy());

  auto own = std::make_shared<HttpRequest>();
  // Header names match in any case, so the caller's lower-case "connection" counts and the
  // keep-alive default does not replace it.
  own->SetHeader("connection", "close");
  http_client_make_request(cli, own.get());
  EXPECT_EQ(own->GetHeader("Connection"), "close");

  struct ProxyCase {
    const char* url;
    bool proxied;
  };
  http_client_set_http_proxy(cli, "proxy.test", 3128);
  http_client_add_no_proxy(cli, "direct.test");
  for (const ProxyCase& c : {ProxyCase{"http://far.test/x", true}, ProxyCase{"http://localhost/x", false},
                             ProxyCase{"http://127.0.0.1/x", false}, ProxyCase{"http://direct.test/x", false},
                             ProxyCase{"http://DIRECT.test/x", true}}) {
    auto r = make_request(c.url);
    http_client_make_request(cli, r.get());
    EXPECT_EQ(r->proxy(), c.proxied) << c.url;
    // For a proxied request the host and port become those of the proxy.
    EXPECT_EQ(r->host == "proxy.test" && r->port == 3128, c.proxied) << c.url;
  }

  auto timed = make_request("http://a.test/");
  // Zero means the request has no time-out of its own and takes the handle's, which is 60 until it
  // is changed. Once the handle's is 0 as well, the request stays at 0.
  timed->timeout = 0;
  http_client_make_request(cli, timed.get());
  EXPECT_EQ(timed->timeout, 60);
  http_client_set_timeout(cli, 0);
  auto untimed = make_request("http://a.test/");
  untimed->timeout = 0;
  http_client_make_request(cli, untimed.get());
  EXPECT_EQ(untimed->timeout, 0);

  // A missing handle or request is reported by the return value, and the callback must not run.
  EXPECT_EQ(http_client_send_async(nullptr, req, [](const HttpResponsePtr&) { ADD_FAILURE(); }), 1002);
  EXPECT_EQ(http_client_send_async(cli, nullptr, [](const HttpResponsePtr&) { ADD_FAILURE(); }), 1002);
  EXPECT_FALSE(http_client_exchange_open(nullptr, req, {}, {}));
  EXPECT_FALSE(http_client_exchange_write(nullptr, nullptr, 1, "x", 1).accepted);
  http_client_del(cli);
}

TEST(HttpClientInterfaceTest, UnsafeRequestsFailWithoutAConnection) {
  RawServer server({kOk});
  LogCapture log;
  http_client_t* cli = http_client_new("127.0.0.1", server.port, 0);
  // The proxy is the same server as the direct host, so a connection made either way would be
  // counted.
  http_client_set_https_proxy(cli, "127.0.0.1", server.port);
  auto send = [&](const HttpRequestPtr& req) {
    auto done = std::make_shared<std::promise<HttpResponsePtr>>();
    auto f = done->get_future();
    // Even a request that is refused is taken on with 0; the refusal comes through the callback as
    // null.
    EXPECT_EQ(http_client_send_async(cli, req, [done](const HttpResponsePtr& r) { done->set_value(r); }), 0);
    return evlib_test::wait_response(f);
  };
  // A line break in the path would end the request line and start a header of its own, and a space
  // would split the request line. Both are refused before a connection is made.
  EXPECT_EQ(send(make_request("/a\r\nX-Injected: 1")), nullptr);
  EXPECT_EQ(send(make_request("/a b")), nullptr);
  // HTTPS would reach the proxy in clear text.
  EXPECT_EQ(send(make_request("https://far.test/")), nullptr);
  EXPECT_NE(log.all().find("proxy in clear text"), std::string::npos) << log.all();
  server.settle();
  EXPECT_EQ(server.connections, 0);
  http_client_del(cli);
}

TEST(HttpClientInterfaceTest, TwoThreadsOnAFreshHandleMakeOneClient) {
  http_client_t* cli = http_client_new();
  std::shared_ptr<hv::AsyncHttpClient> a, b;
  // The client is made on first use, so both threads may find none and race to create it.
  std::thread t1([&] { a = http_client_get_async_client(cli); });
  std::thread t2([&] { b = http_client_get_async_client(cli); });
  t1.join();
  t2.join();
  // Without this check two null pointers would pass as equal.
  EXPECT_TRUE(a);
  EXPECT_EQ(a, b);
  // Gives up the test's own references first, so that deleting the handle does not leave the
  // client held here.
  a.reset();
  b.reset();
  http_client_del(cli);
}

TEST(HttpClientInterfaceTest, HandleDeletedInsideItsOwnCallback) {
  RawServer server({kOk});
  http_client_t* cli = http_client_new("127.0.0.1", server.port, 0);
  std::promise<int> done;
  // Capturing by reference works because the test waits for the promise before its locals go away.
  ASSERT_EQ(http_client_send_async(cli, make_request("/"),
                                   [&](const HttpResponsePtr& resp) {
                                     http_client_del(cli);  // the last reference, on the loop thread
                                     // The response is read after the handle is gone, so it may
                                     // not depend on the client.
                                     done.set_value(resp ? resp->status_code : -1);
                                   }),
            0);
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(f.get(), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the detached loop ends
}

TEST(HttpClientInterfaceTest, AnalyticsPostKeepsItsSecretOutOfTheLog) {
  trust_test_authority();
  // An early close first, so that the retry's log line names the URL too.
  RawServer server({"drop", kOk}, {net_testing::cert("leaf.crt"), net_testing::cert("leaf.key")});
  TestNames names("127.0.0.1 localhost\n");
  LogCapture log;
  http_client_t* cli = http_client_new();
  auto req = make_request("https://localhost:" + std::to_string(server.port) +
                              "/mp/collect?measurement_id=G-1&api_secret=TOPSECRET",
                          HTTP_POST_METHOD);
  req->body = R"({"events":[]})";
  req->SetHeader("Content-Type", "application/json");
  auto resp = send_async(cli, req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 200);
  server.collect(2);
  ASSERT_EQ(server.raw.size(), 2u);
  // The second recorded request is the retry. The secret has to reach the server unchanged while
  // staying out of the log.
  EXPECT_NE(server.raw[1].find("POST /mp/collect?measurement_id=G-1&api_secret=TOPSECRET HTTP/1.1"), std::string::npos);
  // Proves that the URL was logged at all; without it, the check for the missing secret would also
  // pass on an empty log.
  EXPECT_NE(log.all().find("retry POST https://localhost:"), std::string::npos) << log.all();
  EXPECT_EQ(log.all().find("TOPSECRET"), std::string::npos) << log.all();
  http_client_del(cli);
}

}  // namespace
