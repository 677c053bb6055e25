#pragma once

// The HTTP server: worker loops that accept on the server's listening sockets (plain and TLS)
// and serve each connection with the service's handlers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "evlib/event_loop.h"
#include "evlib/hssl.h"
#include "evlib/http_service.h"

struct http_server_t {
  std::string host = "0.0.0.0";
  // A port above 0 makes the server open its own listener on `host`; otherwise the socket
  // already set in `listenfd` (0 plain, 1 TLS) is served.
  int port = 0;
  int https_port = 0;
  int http_version = 1;
  int worker_threads = 1;
  // Per worker loop, counted from the accept (a TLS connection still in its handshake
  // counts); more are closed at once.
  uint32_t worker_connections = 1024;
  // The TLS listener's bound on each handshake, in ms (0: the event library's, 120 s).
  int handshake_timeout_ms = 0;
  hv::HttpService* service = nullptr;
  int listenfd[2] = {-1, -1};
  // The TLS context of the TLS listener; the caller keeps it alive while the server runs.
  hssl_ctx_t ssl_ctx = nullptr;
  // Called on each worker loop thread when the loop starts, and when it stops.
  std::function<void()> onWorkerStart;
  std::function<void()> onWorkerStop;
  void* userdata = nullptr;
  void* privdata = nullptr;  // the running server's own state
};

// Starts the worker loops. With `wait` the call returns once the server has stopped.
// Non-zero on failure: no service, no listening socket, a TLS listener without a usable
// context, a listener that cannot be opened, a running server.
int http_server_run(http_server_t* server, int wait = 1);
// Stops the worker loops and closes every connection (a listener the server opened itself
// too). Waits for the worker threads unless called on one of them.
int http_server_stop(http_server_t* server);

// Loop thread of a connection the server serves: its owner stops or lets reading (see
// HttpHandler::set_owner_paused). Other ios are left alone.
void http_server_set_owner_paused(hio_t* io, bool paused);

namespace hv {

// The server object around http_server_t.
class HttpServer : public http_server_t {
 public:
  explicit HttpServer(HttpService* svc = nullptr) { service = svc; }
  ~HttpServer() { stop(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void registerHttpService(HttpService* svc) { service = svc; }
  void setHost(const char* h) { host = h ? h : "0.0.0.0"; }
  void setPort(int p, int ssl_port = 0) {
    port = p;
    https_port = ssl_port;
  }
  void setListenFD(int fd, int ssl_fd = -1) {
    listenfd[0] = fd;
    listenfd[1] = ssl_fd;
  }
  void setThreadNum(int num) { worker_threads = num; }
  void setMaxWorkerConnectionNum(uint32_t num) { worker_connections = num; }

  int run(bool wait = true) { return http_server_run(this, wait ? 1 : 0); }
  int start() { return run(false); }
  int stop() { return privdata ? http_server_stop(this) : 0; }

  // The worker loop `idx`, or, with -1, the one the calling thread runs (else the first).
  EventLoopPtr loop(int idx = -1);
  // Connections open on all workers.
  size_t connectionNum();
};

}  // namespace hv
