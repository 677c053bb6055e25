#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "evlib/hlog.h"
#include "evlib/http_handler.h"
#include "evlib/http_response_writer.h"
#include "evlib/http_server_rig.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace {

using evlib_test::HttpServerRig;
using evlib_test::raw_exchange;

// Reads until the peer ends the connection; false when it is still open after 10 s (a
// bound against a hang only).
bool closed_by_server(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// Sends a request on a connection and returns what came back before the server closed it.
std::string ask(int fd, std::string_view request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos || got.find("ok") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The first 3 bytes of a TLS record header, and then nothing: a handshake that stalls.
int stalled_tls_peer(int port) {
  const int fd = net_testing::connect_loopback(port);
  if (fd >= 0) ::send(fd, "\x16\x03\x01", 3, MSG_NOSIGNAL);
  return fd;
}

constexpr const char* kCloseRequest = "send:GET /h HTTP/1.1\\r\\nHost: t\\r\\nConnection: close\\r\\n\\r\\n";

TEST(HttpServerTest, ResponseHeadsCarryWhatTheHandlerSetAndNothingUnsafe) {
  HttpServerRig rig;
  rig.service.processor.sync_handler = [](HttpRequest*, HttpResponse* resp) {
    resp->set_ordered_headers(true);
    resp->set_suppress_date(true);
    resp->SetStatusText("Made\r\nIt");
    resp->AddHeader("Set-Cookie", "a=1");
    resp->AddHeader("X-Order", "first");
    resp->AddHeader("Set-Cookie", "b=2");
    resp->AddHeader("X-Gone", "1");
    resp->SetHeader("x-order", "again");
    resp->DelHeader("X-GONE");
    resp->AddHeader("X-Split", "v\r\nInjected: 1");
    resp->AddHeader("X-Bad\r\nInjected", "2");
    HttpCookie c;
    c.name = "k";
    c.value = "v\nInjected: 3";
    resp->cookies.push_back(c);
    resp->body = "ok";
    return 201;
  };
  ASSERT_TRUE(rig.start());
  const auto reply = raw_exchange(rig.port, {kCloseRequest});
  EXPECT_EQ(reply.bytes,
            "HTTP/1.1 201 Made  It\r\n"
            "Set-Cookie: a=1\r\n"
            "x-order: again\r\n"
            "Set-Cookie: b=2\r\n"
            "X-Split: v\\r\\nInjected: 1\r\n"
            "Connection: close\r\n"
            "Content-Length: 2\r\n"
            "Content-Type: text/plain\r\n"
            "Set-Cookie: k=v\\nInjected: 3\r\n"
            "\r\n"
            "ok");
  EXPECT_TRUE(reply.closed);
}

TEST(HttpServerTest, ChunkedResponsesEndWithTrailers) {
  struct Case {
    http_headers trailers;
    const char* tail;
  };
  const Case cases[] = {{{}, "3\r\nabc\r\n0\r\n\r\n"}, {{{"X-Sum", "7"}}, "3\r\nabc\r\n0\r\nX-Sum: 7\r\n\r\n"}};
  for (const Case& c : cases) {
    HttpServerRig rig;
    std::atomic<int> ended_twice{0};
    rig.service.processor.async_handler = [&](const HttpRequestPtr&, const hv::HttpResponseWriterPtr& writer) {
      // Answered from another thread, as an asynchronous owner does.
      std::thread([writer, &c, &ended_twice] {
        writer->response->set_suppress_date(true);
        writer->WriteChunked("abc", 3);
        writer->EndChunkedWithTrailers(c.trailers);
        ended_twice = writer->EndChunkedWithTrailers(c.trailers);
        writer->End();
      }).detach();
    };
    ASSERT_TRUE(rig.start());
    const auto reply = raw_exchange(rig.port, {kCloseRequest});
    EXPECT_EQ(reply.bytes, std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n") + c.tail);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(ended_twice.load(), -1) << "the chunked end goes out once";
  }

  HttpResponsePtr deferred = std::make_shared<HttpResponse>();
  hv::HttpResponseWriter writer(nullptr, deferred);
  writer.end_handler = [](const HttpResponsePtr&) {};
  EXPECT_EQ(writer.EndChunkedWithTrailers({}), -1) << "nothing to end in the deferred mode";
}

TEST(HttpServerTest, KeepAliveHeadChunkedUploadAndParserStages) {
  HttpServerRig rig;
  testing_support::TempDir dir;
  // The client sends the second chunk once the server has parsed the first, so the body
  // comes in two reads.
  const std::string first_chunk_parsed = (dir / "first-chunk-parsed").string();
  std::mutex mutex;
  std::string stages;
  std::vector<bool> connections;
  bool told = false;
  rig.service.httpStateHandler = [&](hio_t*, const hv::HttpContextPtr& ctx, http_parser_state state, const char*,
                                     size_t) {
    std::lock_guard lock(mutex);
    if (state == HP_CHUNK_COMPLETE && !told) {
      dir.write("first-chunk-parsed", "");
      told = true;
    }
    if (state == HP_HEADERS_COMPLETE) {
      EXPECT_TRUE(ctx->request && ctx->writer);
      // Taken away at head complete, put back at message complete: only the latter counts.
      ctx->request->DelHeader("X-Late");
    }
    if (state == HP_MESSAGE_COMPLETE) ctx->request->SetHeader("X-Late", "back");
    // A body piece split on the way reports its stage once per piece.
    if (state == HP_BODY && stages.size() >= 2 && stages.compare(stages.size() - 2, 2, "8,") == 0) return;
    stages += std::to_string(static_cast<int>(state)) + (state == HP_MESSAGE_COMPLETE ? " " : ",");
  };
  rig.service.connectionHandler = [&](hio_t*, bool opened) {
    std::lock_guard lock(mutex);
    connections.push_back(opened);
  };
  rig.service.processor.sync_handler = [](HttpRequest* req, HttpResponse* resp) {
    resp->set_suppress_date(true);
    resp->body = req->path + " headers=" + std::to_string(req->header_list.size()) +
                 " ua=" + std::to_string(req->headers.count("User-Agent")) + " late=" + req->GetHeader("X-Late") +
                 " body=" + req->body;
    return 200;
  };
  ASSERT_TRUE(rig.start());
  const auto reply = raw_exchange(
      rig.port, {"send:GET /one HTTP/1.1\\r\\nHost: t\\r\\nX-Late: sent\\r\\n\\r\\n", "read:300",
                 "send:HEAD /two HTTP/1.1\\r\\nHost: t\\r\\n\\r\\n", "read:300",
                 "send:POST /three HTTP/1.1\\r\\nHost: t\\r\\nTransfer-Encoding: chunked\\r\\nConnection: "
                 "close\\r\\n\\r\\n4\\r\\nup-l\\r\\n",
                 "until:" + first_chunk_parsed, "send:4\\r\\noad!\\r\\n0\\r\\n\\r\\n"});
  EXPECT_EQ(reply.bytes,
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 35\r\nContent-Type: text/plain\r\n\r\n"
            "/one headers=1 ua=0 late=back body="
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 35\r\nContent-Type: text/plain\r\n\r\n"
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 45\r\nContent-Type: text/plain\r\n\r\n"
            "/three headers=3 ua=0 late=back body=up-load!");
  EXPECT_TRUE(reply.closed);
  // The connection closes on the worker after the client saw the end.
  EXPECT_TRUE(testing_support::eventually([&] {
    std::lock_guard lock(mutex);
    return connections.size() == 2;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(stages, "1,6,10 1,6,10 1,6,7,8,9,7,8,9,7,9,10 ");
  EXPECT_EQ(connections, (std::vector<bool>{true, false}));
}

TEST(HttpServerTest, BadInputEndsTheConnection) {
  HttpServerRig rig;
  std::atomic<bool> saw_error{false};
  rig.service.httpStateHandler = [&](hio_t*, const hv::HttpContextPtr&, http_parser_state state, const char*, size_t) {
    if (state == HP_ERROR) saw_error = true;
  };
  ASSERT_TRUE(rig.start());
  auto refused = raw_exchange(rig.port, {"send:GET / HTTP/1.1\\r\\nBad Header\\r\\n\\r\\n"});
  EXPECT_EQ(refused.bytes, "");
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(saw_error.load());
}

// Requests that arrive while an asynchronous response is still owed wait, unparsed, until it
// ends: the handler sees each only after answering the one before, and the peer gets the
// answers in order. A peer that half-closes after its requests still gets them all.
TEST(HttpServerTest, PipelinedAndHalfClosedRequestsAreAnsweredInOrder) {
  HttpServerRig rig;
  std::mutex mutex;
  std::vector<std::pair<std::string, hv::HttpResponseWriterPtr>> pending;
  rig.service.processor.async_handler = [&](const HttpRequestPtr& req, const hv::HttpResponseWriterPtr& writer) {
    std::lock_guard lock(mutex);
    pending.emplace_back(req->path, writer);
  };
  ASSERT_TRUE(rig.start());
  // Answers from this thread, as a script's owner thread would, each once it alone is waiting.
  auto answer_in_turn = [&](size_t count) {
    std::string order;
    for (size_t answered = 0; answered < count; ++answered) {
      hv::HttpResponseWriterPtr writer;
      const bool alone = testing_support::eventually([&] {
        std::lock_guard lock(mutex);
        if (pending.size() != 1) return false;
        order += pending.front().first;
        writer = pending.front().second;
        pending.clear();
        return true;
      });
      if (!alone) {
        ADD_FAILURE() << "no request waits alone after " << order;
        break;
      }
      writer->response->set_suppress_date(true);
      writer->End(order.c_str());
    }
    return order;
  };
  auto answer = [](const char* connection, const std::string& body) {
    return std::string("HTTP/1.1 200 OK\r\nConnection: ") + connection +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nContent-Type: text/plain\r\n\r\n" + body;
  };
  const std::string two = "GET /a HTTP/1.1\\r\\nHost: t\\r\\n\\r\\nGET /b HTTP/1.1\\r\\nHost: t\\r\\n\\r\\n";
  // The last request asks for the close, or the peer half-closes after it.
  for (const bool half_close : {false, true}) {
    std::vector<std::string> steps = {"send:" + two + "GET /c HTTP/1.1\\r\\nHost: t\\r\\n" +
                                      (half_close ? "" : "Connection: close\\r\\n") + "\\r\\n"};
    if (half_close) steps.push_back("shut");
    auto reply = std::async(std::launch::async, [&] { return raw_exchange(rig.port, steps); });
    EXPECT_EQ(answer_in_turn(3), "/a/b/c");
    const auto got = reply.get();
    EXPECT_EQ(got.bytes, answer("keep-alive", "/a") + answer("keep-alive", "/a/b") +
                             answer(half_close ? "keep-alive" : "close", "/a/b/c"))
        << "half-close " << half_close;
    EXPECT_TRUE(got.closed);
  }
}

TEST(HttpServerTest, IdleConnectionsCloseAfterTheKeepAliveTimeout) {
  HttpServerRig rig;
  rig.service.keepalive_timeout = 1500;
  std::atomic<int> opened{0};
  std::atomic<bool> worker_started{false};
  rig.service.connectionHandler = [&](hio_t*, bool open) { opened += open ? 1 : 0; };
  rig.server.onWorkerStart = [&] { worker_started = hv::tlsEventLoop() != nullptr; };
  ASSERT_TRUE(rig.start());
  EXPECT_TRUE(testing_support::eventually([&] { return worker_started.load(); })) << "the hook runs on the worker loop";
  // The client sends nothing and reads until the server closes (10 s only against a hang).
  EXPECT_TRUE(raw_exchange(rig.port, {}).closed);
  EXPECT_EQ(opened.load(), 1);
}

TEST(HttpServerTest, AConnectionOverTheLimitIsClosed) {
  HttpServerRig rig;
  rig.service.keepalive_timeout = 600000;  // the first connection stays until the test closes it
  rig.server.worker_connections = 1;
  std::atomic<int> opened{0};
  rig.service.connectionHandler = [&](hio_t*, bool open) { opened += open ? 1 : 0; };
  ASSERT_TRUE(rig.start());
  const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(rig.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(testing_support::eventually([&] { return opened.load() != 0; }));
  ASSERT_EQ(opened.load(), 1);
  EXPECT_TRUE(raw_exchange(rig.port, {}).closed);
  EXPECT_EQ(opened.load(), 1) << "the second connection is never served";
  ::close(first);
}

TEST(HttpServerTest, CurlOverPlainAndTls) {
  HttpServerRig plain;
  plain.service.processor.sync_handler = [](HttpRequest* req, HttpResponse* resp) {
    resp->body = "ordinary " + req->GetHeader("Upgrade");
    return 200;
  };
  ASSERT_TRUE(plain.start());
  const std::string url = "http://127.0.0.1:" + std::to_string(plain.port) + "/";
  auto upgrade = testing_support::run_process(
      {"/usr/bin/curl", "-sS", "--raw", "-H", "Connection: Upgrade", "-H", "Upgrade: x", url});
  EXPECT_EQ(upgrade.exit_code, 0) << upgrade.err;
  EXPECT_EQ(upgrade.out, "ordinary x");

  hssl_ctx_t ctx = net_testing::leaf_server_ctx();
  ASSERT_NE(ctx, nullptr);
  {
    HttpServerRig tls;
    std::atomic<int> opened{0};
    tls.service.connectionHandler = [&](hio_t*, bool open) { opened += open ? 1 : 0; };
    tls.service.processor.sync_handler = [](HttpRequest* req, HttpResponse* resp) {
      resp->body = "secure " + req->path;
      return 200;
    };
    ASSERT_TRUE(tls.start(ctx));
    auto https = testing_support::run_process(
        {"/usr/bin/curl", "-sS", "-v", "--raw", "--cacert", net_testing::cert("ca.crt"),
         "https://localhost:" + std::to_string(tls.port) + "/s"});
    EXPECT_EQ(https.exit_code, 0) << https.err;
    EXPECT_EQ(https.out, "secure /s");
    EXPECT_EQ(opened.load(), 1);
  }
  hssl_ctx_free(ctx);

  http_server_t no_ctx;
  hv::HttpService service;
  no_ctx.service = &service;
  int port = 0;
  no_ctx.listenfd[1] = net_testing::listen_loopback(&port);
  EXPECT_NE(http_server_run(&no_ctx, 0), 0) << "a TLS listener without a context";
  ::close(no_ctx.listenfd[1]);
}

// An owner that pauses stops the parse within one slice of the read that was being parsed:
// the input behind it waits unparsed, and is all parsed once the owner lets it go on.
TEST(HttpServerTest, AnOwnersPauseStopsTheParseWithinASlice) {
  constexpr int kChunks = 60000;  // "1\r\nz\r\n" each: far more than one read takes
  std::string flood = "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < kChunks; ++i) flood += "1\r\nz\r\n";
  flood += "0\r\n\r\n";
  // The peer's bytes wait in the kernel before the server reads any, so that the first read
  // is a full one.
  HttpServerRig rig;
  int port = 0;
  const int listen_fd = net_testing::listen_loopback(&port);
  const int peer = net_testing::connect_loopback(port);
  size_t sent = 0;
  for (ssize_t n; sent < flood.size() && (n = ::send(peer, flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL)) > 0;) {
    sent += static_cast<size_t>(n);
  }
  ASSERT_GT(sent, 2 * HttpHandler::kParseSlice);
  std::atomic<int> pieces{0};
  std::atomic<int> at_pause{-1};
  std::atomic<hio_t*> paused_io{nullptr};
  rig.service.httpStateHandler = [&](hio_t* io, const hv::HttpContextPtr&, http_parser_state state, const char*,
                                     size_t) {
    if (state != HP_BODY || ++pieces != 1) return;
    http_server_set_owner_paused(io, true);
    // Runs once the read that brought the first piece has been handled.
    hloop_post_event(hio_loop(io), [&, io] {
      at_pause = pieces.load();
      paused_io = io;
    });
  };
  rig.service.processor.sync_handler = [](HttpRequest*, HttpResponse* resp) {
    resp->body = "ok";
    return 200;
  };
  rig.server.service = &rig.service;
  rig.server.port = rig.server.https_port = -1;
  rig.server.listenfd[0] = listen_fd;
  ASSERT_EQ(http_server_run(&rig.server, 0), 0);
  ASSERT_TRUE(testing_support::eventually([&] { return paused_io.load() != nullptr; }));
  EXPECT_LE(at_pause.load(), static_cast<int>(HttpHandler::kParseSlice / 6 + 1)) << "one slice of pieces at most";
  // Let go: every piece comes, and the request is answered.
  hio_t* io = paused_io.load();
  hloop_post_event(hio_loop(io), [io] { http_server_set_owner_paused(io, false); });
  std::thread rest([&] {
    const int fd = dup(peer);
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    ::send(fd, flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL);
    ::close(fd);
  });
  EXPECT_NE(ask(peer, "").find("200 OK"), std::string::npos);
  rest.join();
  EXPECT_EQ(pieces.load(), kChunks);
  ::close(peer);
}

// Peers stalled in their TLS handshake count against the connection cap while they stall, and
// are closed, as failed handshakes, once the handshake bound passes.
TEST(HttpServerTest, StalledTlsHandshakesCountAndEndAtTheirBound) {
  hssl_ctx_t ctx = net_testing::leaf_server_ctx();
  ASSERT_NE(ctx, nullptr);
  {
    HttpServerRig rig;  // the default bound (120 s): the stalled peers stay until the test ends them
    rig.server.worker_connections = 2;
    std::atomic<int> failed{0};
    rig.service.handshakeFailureHandler = [&](hio_t*) { ++failed; };
    rig.service.processor.sync_handler = [](HttpRequest*, HttpResponse* resp) {
      resp->body = "secure";
      return 200;
    };
    ASSERT_TRUE(rig.start(ctx));
    const int first = stalled_tls_peer(rig.port);
    const int second = stalled_tls_peer(rig.port);
    ASSERT_GE(second, 0);
    // Accepted in order: by the third connection the two stalled ones fill the cap.
    const int third = net_testing::connect_loopback(rig.port);
    EXPECT_TRUE(closed_by_server(third)) << "over the cap, closed at once";
    EXPECT_EQ(failed.load(), 0) << "a connection refused for the cap is no failed handshake";
    ::close(third);
    ::close(first);
    ASSERT_TRUE(testing_support::eventually([&] { return failed.load() == 1; }));
    const auto https = testing_support::run_process(
        {"/usr/bin/curl", "-sS", "--cacert", net_testing::cert("ca.crt"),
         "https://localhost:" + std::to_string(rig.port) + "/"});
    EXPECT_EQ(https.out, "secure") << "the place the stalled peer left is taken " << https.err;
    ::close(second);
  }
  {
    HttpServerRig rig;
    rig.server.handshake_timeout_ms = 200;
    std::mutex mutex;
    std::vector<int> errors;
    rig.service.handshakeFailureHandler = [&](hio_t* io) {
      std::lock_guard lock(mutex);
      errors.push_back(hio_error(io));
    };
    ASSERT_TRUE(rig.start(ctx));
    const int peer = stalled_tls_peer(rig.port);
    EXPECT_TRUE(closed_by_server(peer));
    ::close(peer);
    ASSERT_TRUE(testing_support::eventually([&] {
      std::lock_guard lock(mutex);
      return !errors.empty();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(errors, std::vector<int>{ETIMEDOUT});
  }
  hssl_ctx_free(ctx);
}

// An https answer that ends the connection ends its TLS stream with close-notify first, so the
// peer can tell the whole body from one cut at the close.
TEST(HttpServerTest, TlsAnswersThatCloseSendCloseNotify) {
  hssl_ctx_t ctx = net_testing::leaf_server_ctx();
  ASSERT_NE(ctx, nullptr);
  {
    HttpServerRig rig;
    rig.service.processor.sync_handler = [](HttpRequest*, HttpResponse* resp) {
      resp->body = "bye";
      return 200;
    };
    ASSERT_TRUE(rig.start(ctx));
    const auto peer = testing_support::run_process({"/usr/bin/python3",
                                                    testing_support::source_path("tests/evlib/tls_close_peer.py"),
                                                    "client", std::to_string(rig.port), net_testing::cert("ca.crt")});
    EXPECT_EQ(peer.out, "HTTP/1.1 200 OK\nclose_notify\n") << peer.err;
  }
  hssl_ctx_free(ctx);
}

std::atomic<int> accept_log_lines{0};

void count_accept_lines(int, const char* line, size_t len) {
  if (std::string_view(line, len).find("accept") != std::string_view::npos) ++accept_log_lines;
  std::fprintf(stderr, "%.*s\n", static_cast<int>(len), line);
}

// The child's run of the test below; its exit code says which step failed (0: none).
int run_out_of_descriptors() {
  hlog_set_handler(count_accept_lines);
  HttpServerRig rig;
  rig.service.keepalive_timeout = 600000;
  rig.service.processor.sync_handler = [](HttpRequest*, HttpResponse* resp) {
    resp->body = "ok";
    return 200;
  };
  if (!rig.start()) return 10;
  const std::string_view request = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  const int open_one = net_testing::connect_loopback(rig.port);
  if (ask(open_one, request).find("200 OK") == std::string::npos) return 11;
  // Sockets made now, to connect once the table is full.
  std::vector<int> late;
  for (int i = 0; i < 6; ++i) late.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The table is filled: a low limit, and every number below it taken.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 128;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 12;
  std::vector<int> ballast;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) ballast.push_back(fd);
  if (errno != EMFILE || ballast.empty()) return 13;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(rig.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto connect_late = [&](int i) {
    return ::connect(late[i], reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  };
  // Peers with no room: dropped, one line for the spell; the open connection is served on.
  for (int i = 0; i < 3; ++i) {
    if (!connect_late(i) || !closed_by_server(late[i])) return 20 + i;
  }
  if (ask(open_one, request).find("200 OK") == std::string::npos) return 30;
  if (accept_log_lines.load() != 1) return 31;
  // A free descriptor: the next peer is served, and the spell is over.
  ::close(ballast.back());
  ballast.pop_back();
  if (!connect_late(3) || ask(late[3], request).find("200 OK") == std::string::npos) return 40;
  // Full again: a new spell, a new line.
  if (!connect_late(4) || !closed_by_server(late[4])) return 50;
  if (accept_log_lines.load() != 2) return 51;
  return 0;
}

// When the process runs out of descriptors the server neither spins on its listener nor
// floods its log: it drops the peers it has no room for, serves the connections it has, and
// accepts again once a descriptor is free. In a child process, whose limit the test lowers.
TEST(HttpServerDeathTest, RunningOutOfDescriptorsDropsNewPeersAndServesOpenOnes) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's runtime is not run out of descriptors here";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(run_out_of_descriptors()), testing::ExitedWithCode(0), "");
}

// The child's run of the test below; its exit code says which step failed (0: none).
int run_tls_peers_leaving_at_the_limit() {
  constexpr int kStalled = 8;
  hssl_ctx_t ctx = net_testing::leaf_server_ctx();
  if (!ctx) return 10;
  HttpServerRig rig;
  std::atomic<int> failed{0};
  rig.service.handshakeFailureHandler = [&](hio_t*) { ++failed; };
  rig.service.processor.sync_handler = [](HttpRequest*, HttpResponse* resp) {
    resp->body = "secure";
    return 200;
  };
  if (!rig.start(ctx)) return 11;
  auto served = [&] {
    return testing_support::run_process({"/usr/bin/curl", "-sS", "--cacert", net_testing::cert("ca.crt"),
                                         "https://localhost:" + std::to_string(rig.port) + "/"})
               .out == "secure";
  };
  // The peers' ends and the server's share this process: each accepted peer adds a socket of
  // each side. Nothing of the server's has closed a connection before the table is full.
  auto sockets = [] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const auto target = std::filesystem::read_symlink(entry.path(), error);
      if (!error && target.string().rfind("socket:", 0) == 0) ++count;
    }
    return count;
  };
  const int before = sockets();
  std::vector<int> peers;
  for (int i = 0; i < kStalled; ++i) peers.push_back(stalled_tls_peer(rig.port));
  if (!testing_support::eventually([&] { return sockets() == before + 2 * kStalled; })) return 12;
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 128;
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 13;
  std::vector<int> ballast;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) ballast.push_back(fd);
  if (errno != EMFILE || ballast.empty()) return 14;
  // The peers leave mid-handshake while not one descriptor is free: a shutdown ends their
  // side of the connection and keeps their descriptors taken.
  for (int fd : peers) ::shutdown(fd, SHUT_WR);
  if (!testing_support::eventually([&] { return failed.load() == kStalled; })) return 20;
  for (int fd : ballast) ::close(fd);
  for (int fd : peers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  if (!served()) return 30;
  http_server_stop(&rig.server);
  hssl_ctx_free(ctx);
  return 0;
}

// TLS peers that stall in their handshake and then leave while the process has no descriptor
// to spare are let go like any failed handshake, and the server goes on serving.
TEST(HttpServerDeathTest, StalledTlsPeersLeavingAtTheDescriptorLimitAreLetGo) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's runtime is not run out of descriptors here";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(run_tls_peers_leaving_at_the_limit()), testing::ExitedWithCode(0), "");
}

}  // namespace
