// The HTTP client's response path: a request sent by the asynchronous client over loopback TCP,
// answered with the input's bytes cut into pieces and then the end of the connection. Runs the
// real client (its loop thread, connection handling, parser, close-delimited completion) for
// plain requests and for streaming exchanges.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "evlib/hlog.h"
#include "evlib/http_client.h"

namespace {

constexpr int kTimeoutSeconds = 3;
// What the callback may take after the time-out on a loaded machine.
constexpr auto kCallbackGrace = std::chrono::seconds(4);

struct Rig {
  Rig() {
    hlog_set_level(HLOG_LEVEL_SILENT);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    cli = http_client_new("127.0.0.1", port, 0);
  }
  int listener = -1;
  int port = 0;
  http_client_t* cli = nullptr;
};

Rig& rig() {
  static Rig* r = new Rig;
  return *r;
}

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, std::max(timeout_ms, 0)) > 0;
}

int ms_until(std::chrono::steady_clock::time_point t) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count());
}

// Connections still waiting on the listener belong to earlier requests, all answered by now
// (each input waits for its callback): served in place of this input's, they would leave
// this request unanswered until its time-out.
void drop_stale_connections(int listener) {
  while (readable(listener, 0)) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    ::close(conn);
  }
}

// Reads the request's head (and whatever else is there) without waiting for a body.
void read_request(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos && readable(fd, 2000)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    got.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plim_fuzz::FuzzInput input(data, size);
  const uint8_t options = input.take_byte();
  const std::string_view bytes = input.rest_text();
  Rig& r = rig();
  drop_stale_connections(r.listener);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);

  auto req = std::make_shared<HttpRequest>();
  req->url = "/fuzz";
  req->method = (options & 1) ? HTTP_HEAD_METHOD : HTTP_GET_METHOD;
  // One connection per input, never followed elsewhere, never sent twice.
  req->SetHeader("Connection", "close");
  req->set_flag(HttpRequest::kRedirect, false);
  req->retry_count = 0;
  // The request's own time-out (the handle's applies only to requests without one) bounds
  // every exchange, whatever the bytes: its callback must come by then.
  req->timeout = kTimeoutSeconds;
  req->connect_timeout = kTimeoutSeconds;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  hv::HttpClientExchangePtr exchange;
  if (options & 2) {
    hv::HttpClientExchangeCallbacks callbacks;
    callbacks.on_response = [done](const HttpResponsePtr&) { done->set_value(); };
    exchange = http_client_exchange_open(r.cli, req, std::move(callbacks), {});
    http_client_exchange_write(r.cli, exchange, 1, "body", 4);
    http_client_exchange_end(r.cli, exchange, 2);
  } else {
    http_client_send_async(r.cli, req, [done](const HttpResponsePtr&) { done->set_value(); });
  }

  if (readable(r.listener, ms_until(deadline))) {
    const int conn = ::accept4(r.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      read_request(conn);
      const size_t piece = 1 + (options >> 2);
      for (size_t off = 0; off < bytes.size(); off += piece) {
        const std::string_view part = bytes.substr(off, piece);
        if (::send(conn, part.data(), part.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::shutdown(conn, SHUT_WR);
      finished.wait_until(deadline);
      ::close(conn);
    }
  }
  // A request whose time-out passed without its callback is a finding of its own.
  if (finished.wait_until(deadline + kCallbackGrace) != std::future_status::ready) {
    std::fprintf(stderr, "the request's callback did not come within its time-out\n");
    std::abort();
  }
  return 0;
}
