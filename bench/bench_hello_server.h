#pragma once

// A hello server of the event library (one worker loop) on a free port of 127.0.0.1, for the
// HTTP benchmarks that measure a client against it or compare it with Node.js.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "evlib/http_server.h"

namespace bench {

// A listening TCP socket on 127.0.0.1 at a port the system picks; -1 when that fails.
inline int listen_loopback(int* port, int flags = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Answers every request with `body` as text/plain, without the library's default headers.
class HelloServer {
 public:
  explicit HelloServer(std::string body) : body_(std::move(body)) {
    service_.suppress_default_request_headers = true;
    service_.processor.sync_handler = [this](HttpRequest*, HttpResponse* resp) {
      resp->headers["Content-Type"] = "text/plain";
      resp->body = body_;
      return 200;
    };
    server_.service = &service_;
    server_.port = -1;
  }
  ~HelloServer() {
    if (running_) http_server_stop(&server_);
  }
  HelloServer(const HelloServer&) = delete;
  HelloServer& operator=(const HelloServer&) = delete;

  // The port it listens on, or 0 when it did not start.
  int start() {
    int port = 0;
    server_.listenfd[0] = listen_loopback(&port, SOCK_NONBLOCK);
    if (server_.listenfd[0] < 0 || http_server_run(&server_, 0) != 0) return 0;
    running_ = true;
    return port;
  }
  void stop() {
    if (running_) http_server_stop(&server_);
    running_ = false;
  }

 private:
  std::string body_;
  hv::HttpService service_;
  http_server_t server_;
  bool running_ = false;
};

}  // namespace bench
