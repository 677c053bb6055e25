#include "evlib/http_client_exchange.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "evlib/hio.h"
#include "evlib/http_client.h"
#include "evlib/http_client_rig.h"
#include "support/net/loop_helpers.h"
#include "support/eventually.h"

namespace {

using evlib_test::make_request;
using evlib_test::RawServer;
using net_testing::int_option;
using net_testing::LoopHold;

constexpr const char* kOk = "HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok";

// One exchange through the C interface, with every event it reports.
struct Exchange {
  Exchange(http_client_t* cli, HttpRequestPtr req, hv::HttpClientExchangeOptions options = {}) : cli(cli) {
    hv::HttpClientExchangeCallbacks cbs;
    cbs.on_response = [this](const HttpResponsePtr& r) {
      std::lock_guard lock(mutex);
      ++responses;
      response.set_value(r);
    };
    cbs.on_write = [this](const hv::HttpClientExchangeWriteEvent& e) {
      std::lock_guard lock(mutex);
      writes.push_back(e);
    };
    cbs.on_socket = [this](const hv::HttpClientExchangeSocketEvent& e) {
      std::lock_guard lock(mutex);
      sockets.push_back(e);
      if (e.io) fd = hio_fd(e.io);
    };
    ex = http_client_exchange_open(cli, std::move(req), std::move(cbs), options);
  }
  hv::HttpClientExchangeWriteResult write(const std::string& data, uint64_t token) {
    return http_client_exchange_write(cli, ex, token, data.data(), data.size());
  }
  hv::HttpClientExchangeWriteResult end(uint64_t token) { return http_client_exchange_end(cli, ex, token); }
  HttpResponsePtr wait() {
    auto f = response.get_future();
    return evlib_test::wait_response(f);
  }
  // The write events once `at_least` came (a minute at most), and any that follow the
  // response within 100 ms more.
  std::vector<hv::HttpClientExchangeWriteEvent> write_events(size_t at_least = 0) {
    testing_support::eventually([&] {
      std::lock_guard lock(mutex);
      return writes.size() >= at_least;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(mutex);
    return writes;
  }

  http_client_t* cli;
  hv::HttpClientExchangePtr ex;
  std::mutex mutex;
  std::promise<HttpResponsePtr> response;
  int responses = 0;
  std::vector<hv::HttpClientExchangeWriteEvent> writes;
  std::vector<hv::HttpClientExchangeSocketEvent> sockets;
  int fd = -1;  // the connection's socket, from its events
};

hv::EventLoop& client_loop(http_client_t* cli) { return *http_client_get_async_client(cli)->loop(); }

// A turn of the client's loop. A response is delivered from the loop step that then puts its
// connection back in the pool, so after a response and a turn the connection is there for the
// next exchange.
void loop_turn(http_client_t* cli) { net_testing::run_on(client_loop(cli), [] {}); }

std::string body_of(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

TEST(HttpClientExchangeTest, FramingTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string initial_body;
    std::vector<std::string> writes;
    std::string wire_body;
    std::string framing_line;  // a head line that must be present ("" for none)
  };
  const std::vector<Case> cases = {
      {"chunked by default", {}, "hello", {"abc"}, "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", "Transfer-Encoding: chunked"},
      {"fixed length", {{"Content-Length", "3"}}, "", {"ab", "c"}, "abc", "Content-Length: 3"},
      {"no body, no framing", {}, "", {}, "", ""},
      {"explicit chunked", {{"transfer-encoding", "Chunked"}}, "", {"", "xy"}, "2\r\nxy\r\n0\r\n\r\n",
       "transfer-encoding: Chunked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({kOk});
    http_client_t* cli = http_client_new("127.0.0.1", server.port, 0);
    auto req = make_request("/upload", HTTP_POST_METHOD);
    for (const auto& [k, v] : c.headers) req->SetHeader(k, v);
    req->SetHeader("X-Note", "line\nbreak");
    req->body = c.initial_body;
    Exchange ex(cli, req);
    ASSERT_TRUE(ex.ex);
    uint64_t token = 10;
    for (const std::string& w : c.writes) EXPECT_TRUE(ex.write(w, ++token).accepted);
    EXPECT_TRUE(ex.end(99).accepted);
    EXPECT_FALSE(ex.end(100).accepted);
    auto resp = ex.wait();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "ok");
    server.collect(1);
    ASSERT_EQ(server.raw.size(), 1u);
    const std::string& raw = server.raw[0];
    EXPECT_EQ(raw.rfind("POST /upload HTTP/1.1\r\n", 0), 0u) << raw;
    EXPECT_EQ(body_of(raw), c.wire_body);
    EXPECT_NE(raw.find("X-Note: line\\nbreak\r\n"), std::string::npos) << raw;
    if (c.framing_line.empty()) {
      EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos) << raw;
      EXPECT_EQ(raw.find("Content-Length"), std::string::npos) << raw;
    } else {
      EXPECT_NE(raw.find(c.framing_line + "\r\n"), std::string::npos) << raw;
    }
    // One event per caller item, in order, all written; none for the initial body.
    const auto events = ex.write_events(c.writes.size() + 1);
    ASSERT_EQ(events.size(), c.writes.size() + 1);
    for (size_t i = 0; i < c.writes.size(); ++i) {
      EXPECT_EQ(events[i].token, 11 + i);
      EXPECT_EQ(events[i].kind, 1);
      EXPECT_EQ(events[i].bytes, c.writes[i].size());
      EXPECT_EQ(events[i].error, 0);
    }
    EXPECT_EQ(events.back().kind, 2);
    EXPECT_EQ(events.back().token, 99u);
    EXPECT_EQ(events.back().error, 0);
    EXPECT_EQ(events.back().queued_bytes, 0u);
    // Closed: later operations are refused.
    EXPECT_FALSE(ex.write("late", 1).accepted);
    EXPECT_FALSE(http_client_exchange_abort(cli, ex.ex));
    http_client_del(cli);
  }
}

TEST(HttpClientExchangeTest, ErrorCodeTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> writes;
    bool end;
    int failing_item;  // index of the first failing item (writes, then end)
    int code;
  };
  const std::vector<Case> cases = {
      {"over the declared length", {{"Content-Length", "3"}}, {"abcd", "e"}, true, 0, 1022},
      {"under the declared length", {{"Content-Length", "3"}}, {"ab"}, true, 1, 1023},
      {"transfer coding other than chunked", {{"Transfer-Encoding", "gzip"}}, {"a"}, true, 0, 1018},
      {"both framing headers", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "1"}}, {"a"}, true, 0, 1011},
      {"negative length", {{"Content-Length", "-1"}}, {"a"}, true, 0, 1011},
      {"length with trailing text", {{"Content-Length", "1x"}}, {"a"}, true, 0, 1021},
      {"length out of range", {{"Content-Length", "99999999999999999999999"}}, {"a"}, true, 0, 1021},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({kOk});
    http_client_t* cli = http_client_new("127.0.0.1", server.port, 0);
    auto req = make_request("/", HTTP_PUT_METHOD);
    for (const auto& [k, v] : c.headers) req->SetHeader(k, v);
    // Every item is in before the loop takes the first: a failing one closes the exchange,
    // and an item offered after that would be refused rather than reported.
    LoopHold hold(client_loop(cli));
    Exchange ex(cli, req);
    uint64_t token = 0;
    for (const std::string& w : c.writes) EXPECT_TRUE(ex.write(w, ++token).accepted);
    if (c.end) EXPECT_TRUE(ex.end(++token).accepted);
    hold.release();
    EXPECT_EQ(ex.wait(), nullptr);
    const auto events = ex.write_events(token);
    ASSERT_EQ(events.size(), token);
    for (size_t i = 0; i < events.size(); ++i) {
      if (static_cast<int>(i) < c.failing_item) {
        EXPECT_EQ(events[i].error, 0) << i;
      } else if (static_cast<int>(i) == c.failing_item) {
        EXPECT_EQ(events[i].error, c.code) << i;
      } else {
        EXPECT_TRUE(events[i].error == c.code || events[i].error == 1400) << events[i].error;
      }
    }
    EXPECT_EQ(events.back().queued_bytes, 0u);
    EXPECT_EQ(ex.responses, 1);
    http_client_del(cli);
  }
}

TEST(HttpClientExchangeTest, UnparsableResponseFailsWith1024) {
  RawServer server({"NOT HTTP AT ALL\\r\\n\\r\\n"});
  http_client_t* cli = http_client_new("127.0.0.1", server.port, 0);
  LoopHold hold(client_loop(cli));  // the end is in before the answer can close the exchange
  Exchange ex(cli, make_request("/", HTTP_POST_METHOD));
  EXPECT_TRUE(http_client_exchange_flush_headers(cli, ex.ex, 5).accepted);
  EXPECT_TRUE(http_client_exchange_flush_headers(cli, ex.ex, 6).accepted);  // only reported
  EXPECT_TRUE(ex.end(7).accepted);
  hold.release();
  EXPECT_EQ(ex.wait(), nullptr);
  const auto events = ex.write_events(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, 0);
  EXPECT_EQ(events[0].error, 0);
  EXPECT_EQ(events[1].error, 0);
  EXPECT_EQ(events[2].kind, 2);
  http_client_del(cli);
}

TEST(HttpClientExchangeTest, HighWaterMarkSequence) {
  RawServer server({"hang"});
  http_client_t* cli = http_client_new("127.0.0.1", server.port, 0);
  hv::HttpClientExchangeOptions options;
  options.high_water_mark = 10;
  LoopHold hold(client_loop(cli));  // the first write is still queued at the second
  Exchange ex(cli, make_request("/", HTTP_POST_METHOD), options);
  const auto first = ex.write("123456", 1);
  EXPECT_TRUE(first.accepted);
  EXPECT_TRUE(first.below_high_water);
  EXPECT_EQ(first.queued_bytes, 6u);
  const auto second = ex.write("123456", 2);
  EXPECT_TRUE(second.accepted);
  EXPECT_FALSE(second.below_high_water);
  EXPECT_EQ(second.queued_bytes, 12u);
  hold.release();
  const auto events = ex.write_events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].queued_bytes, 6u);
  EXPECT_EQ(events[1].queued_bytes, 0u);
  // TCP settings of the live connection; a negative delay is refused.
  EXPECT_TRUE(http_client_exchange_set_nodelay(cli, ex.ex, true));
  EXPECT_TRUE(http_client_exchange_set_keepalive(cli, ex.ex, true, 1500));
  EXPECT_FALSE(http_client_exchange_set_keepalive(cli, ex.ex, true, -1));
  EXPECT_TRUE(http_client_exchange_abort(cli, ex.ex));
  EXPECT_FALSE(http_client_exchange_abort(cli, ex.ex));
  EXPECT_FALSE(http_client_exchange_set_nodelay(cli, ex.ex, false));
  EXPECT_EQ(ex.wait(), nullptr);
  {
    std::lock_guard lock(ex.mutex);
    for (const auto& e : ex.sockets) EXPECT_NE(e.type, 3) << e.error;  // the settings applied
    ASSERT_FALSE(ex.sockets.empty());
    EXPECT_EQ(ex.sockets.back().type, 2);
  }
  http_client_del(cli);
}

TEST(HttpClientExchangeTest, AbortBeforeTheConnection) {
  // The loop is held up until the abort is in, so the abort comes before the task starts.
  http_client_t* cli = http_client_new("127.0.0.1", 9, 0);
  LoopHold hold(client_loop(cli));
  Exchange ex(cli, make_request("/", HTTP_POST_METHOD));
  EXPECT_TRUE(ex.write("abc", 1).accepted);
  EXPECT_TRUE(ex.end(2).accepted);
  EXPECT_TRUE(http_client_exchange_abort(cli, ex.ex));
  EXPECT_FALSE(ex.write("late", 3).accepted);
  hold.release();
  EXPECT_EQ(ex.wait(), nullptr);
  const auto events = ex.write_events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].error, 1400);
  EXPECT_EQ(events[1].error, 1400);
  EXPECT_EQ(events[1].queued_bytes, 0u);
  EXPECT_EQ(ex.responses, 1);
  EXPECT_TRUE(ex.sockets.empty());
  http_client_del(cli);
}

// An abort made from the exchange's first socket event, on a pooled connection: the loop is
// between taking the connection and starting the exchange on it. The start finds the abort and
// closes the connection, and the loop goes on.
TEST(HttpClientExchangeTest, AnAbortFromTheSocketEventClosesThePooledConnectionAndTheLoopGoesOn) {
  RawServer server({kOk});
  http_client_t* cli = http_client_new("127.0.0.1", server.port, 0);
  {
    Exchange first(cli, make_request("/", HTTP_GET_METHOD));
    first.end(1);
    ASSERT_TRUE(first.wait());
    loop_turn(cli);
  }
  LoopHold hold(client_loop(cli));  // until the exchange below is stored
  hv::HttpClientExchangePtr ex;
  std::promise<HttpResponsePtr> response;
  hv::HttpClientExchangeCallbacks cbs;
  cbs.on_socket = [&](const hv::HttpClientExchangeSocketEvent& e) {
    if (e.type == 0) {
      EXPECT_TRUE(http_client_exchange_abort(cli, ex));
    }
  };
  cbs.on_response = [&](const HttpResponsePtr& r) { response.set_value(r); };
  ex = http_client_exchange_open(cli, make_request("/", HTTP_GET_METHOD), std::move(cbs), {});
  http_client_exchange_end(cli, ex, 1);
  hold.release();
  auto answered = response.get_future();
  ASSERT_EQ(answered.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "the loop is stuck";
  EXPECT_EQ(answered.get(), nullptr);
  loop_turn(cli);
  http_client_del(cli);
}

TEST(HttpClientExchangeTest, SocketEventsOfNewAndPooledConnections) {
  RawServer server({kOk});
  http_client_t* cli = http_client_new("127.0.0.1", server.port, 0);
  for (bool reused : {false, true}) {
    SCOPED_TRACE(reused);
    Exchange ex(cli, make_request("/", HTTP_GET_METHOD));
    ex.end(1);
    ASSERT_TRUE(ex.wait());
    loop_turn(cli);
    std::lock_guard lock(ex.mutex);
    ASSERT_GE(ex.sockets.size(), 2u);
    EXPECT_EQ(ex.sockets[0].type, 0);
    EXPECT_EQ(ex.sockets[0].reused, reused);
    EXPECT_EQ(ex.sockets[1].type, 1);
    EXPECT_EQ(ex.sockets[1].remote_address, "127.0.0.1");
    EXPECT_EQ(ex.sockets[1].remote_port, server.port);
    EXPECT_EQ(ex.sockets[1].family, 4);
    EXPECT_GT(ex.sockets[1].local_port, 0);
  }
  // A plain request to the same address never takes the exchange's pooled connection.
  auto done = std::make_shared<std::promise<HttpResponsePtr>>();
  auto f = done->get_future();
  http_client_send_async(cli, make_request("/plain"), [done](const HttpResponsePtr& r) { done->set_value(r); });
  ASSERT_TRUE(evlib_test::wait_response(f));
  server.collect(3);
  EXPECT_EQ(server.connections, 2);
  http_client_del(cli);
}

// Each exchange on one pooled connection gets its own socket options, whatever the one
// before it asked; the connection's local address stays what it was.
TEST(HttpClientExchangeTest, PooledConnectionTakesEachExchangesSocketOptions) {
  RawServer server({kOk});
  http_client_t* cli = http_client_new("127.0.0.1", server.port, 0);
  struct Case {
    bool no_delay;
    bool keep_alive;
    int delay_ms;
  };
  const Case cases[] = {{true, true, 5000}, {false, false, 0}, {false, false, 0}, {true, true, 3000}, {true, true, 3000},
                        {false, true, 0}};
  int fd = -1;
  int local_port = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.no_delay << " " << c.keep_alive << " " << c.delay_ms);
    hv::HttpClientExchangeOptions options;
    options.no_delay = c.no_delay;
    options.keep_alive = c.keep_alive;
    options.keep_alive_delay_ms = c.delay_ms;
    Exchange ex(cli, make_request("/", HTTP_GET_METHOD), options);
    ex.end(1);
    ASSERT_TRUE(ex.wait());
    loop_turn(cli);
    std::lock_guard lock(ex.mutex);
    ASSERT_GE(ex.sockets.size(), 2u);
    if (fd == -1) {
      fd = ex.fd;
      local_port = ex.sockets[1].local_port;
    } else {
      EXPECT_TRUE(ex.sockets[0].reused);
      EXPECT_EQ(ex.sockets[0].local_port, local_port);
    }
    EXPECT_EQ(ex.fd, fd);
    EXPECT_EQ(ex.sockets[1].local_port, local_port);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY) != 0, c.no_delay);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE) != 0, c.keep_alive);
    if (c.delay_ms > 0) {
      EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.delay_ms / 1000);
    }
  }
  http_client_del(cli);
}

}  // namespace
