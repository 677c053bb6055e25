#pragma once

// A C++ owner context for the manager's servers: it takes the owner's events the way a
// script turn does, lets a test answer them through the manager's operations, and a raw
// loopback client that sends bytes and reads exactly what the server wrote.

#include <functional>
#include <string>
#include <vector>

#include "nodecompat/http_mgr/http_mgr.h"

// Sanitizer runtimes hold freed memory in quarantine, so measurements of memory mean nothing
// under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "not meaningful under the sanitizers"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

namespace http_server_test {

using NodeCompat::HttpEvent;
using NodeCompat::HttpEventType;
using NodeCompat::HttpMgr;

class ServerOwner {
 public:
  ServerOwner();
  ~ServerOwner();
  ServerOwner(const ServerOwner&) = delete;
  ServerOwner& operator=(const ServerOwner&) = delete;

  JSContext* owner() { return reinterpret_cast<JSContext*>(&tag_); }
  // Creates and starts a server on 127.0.0.1 (any port); fails the test when it does not
  // report listening.
  int32_t listen(const NodeCompat::HttpServerOptions& options = {});
  int port() const { return port_; }

  // Runs for every event taken, before it is kept in `events`.
  std::function<void(const HttpEvent&)> onEvent;
  std::vector<HttpEvent> events;

  // Takes events until one satisfies `pred` (true) or the time runs out (false).
  bool pump_until(const std::function<bool(const HttpEvent&)>& pred, int timeout_ms = 60000);
  bool pump_until_type(HttpEventType type, int timeout_ms = 60000) {
    return pump_until([type](const HttpEvent& e) { return e.type == type; }, timeout_ms);
  }
  void pump_for(int ms);
  // Runs `work` (blocking client reads) on another thread while taking events here.
  void pump_while(const std::function<void()>& work);
  size_t count(HttpEventType type) const;
  const HttpEvent* last(HttpEventType type) const;

 private:
  bool take_once(const std::function<bool(const HttpEvent&)>& pred);
  int tag_ = 0;
  int port_ = 0;
};

// A blocking loopback client with deadlines on every read.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads until `marker` has arrived (it and everything before it are returned and consumed),
  // or the peer closed, or the time ran out (then what came so far).
  std::string read_until(const std::string& marker, int timeout_ms = 60000);
  // Reads one whole response: head, then a Content-Length or chunked body.
  std::string read_response(int timeout_ms = 60000);
  // Everything until the peer closes; `closed` tells whether it did in time.
  std::string read_to_close(int timeout_ms, bool* closed = nullptr);
  int fd() const { return fd_; }
  // True when nothing has arrived: no byte waits to be read and the peer has not closed.
  bool quiet();
  // Bytes sent that the server's side has not yet acknowledged.
  int unacknowledged() const;

 private:
  bool fill(int timeout_ms);
  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
};

// This process's own descriptor of the server's side of `client`'s connection.
int server_side_of(const RawClient& client);
// Bytes the kernel holds for the server that the server has not read.
int unread_bytes(int fd);

// Answers every request head with `body` (status 200), ending the response at once.
void answer_with(ServerOwner& owner, const std::string& body);

}  // namespace http_server_test
