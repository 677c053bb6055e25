#include "evlib/http_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "evlib/event_loop_thread.h"
#include "evlib/hlog.h"
#include "evlib/http_handler.h"

namespace {

struct HttpWorker {
  http_server_t* server = nullptr;
  hv::EventLoopThreadPtr thread;
  int listenfd[2] = {-1, -1};  // this worker's own descriptors of the server's listeners
  std::atomic<size_t> connections{0};
};

struct HttpServerState {
  std::vector<std::unique_ptr<HttpWorker>> workers;
  int own_listenfd[2] = {-1, -1};
  std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;
};
using HttpServerStatePtr = std::shared_ptr<HttpServerState>;

HttpServerStatePtr state_of(const http_server_t* server) {
  auto* holder = static_cast<HttpServerStatePtr*>(server->privdata);
  return holder ? *holder : nullptr;
}

// One served connection: the handler, and what the read and close paths need around it.
struct HttpConnection {
  HttpWorker* worker;
  std::unique_ptr<HttpHandler> handler;
  int busy = 0;       // inside the handler: a close meanwhile only marks the record dead
  bool dead = false;
};

// Runs one step of the handler; a close meanwhile only marks the record, which goes once the
// step is over. A step that fails ends the connection.
template <typename Step>
void run_handler_step(hio_t* io, HttpConnection* conn, Step&& step) {
  ++conn->busy;
  const int ret = step(*conn->handler);
  --conn->busy;
  if (conn->dead) {
    if (conn->busy == 0) delete conn;
    return;
  }
  if (ret < 0) {
    if (conn->handler->error != 0) hio_set_error(io, conn->handler->error);
    hio_close(io);
  }
}

void on_read(hio_t* io, void* buf, int readbytes) {
  auto* conn = static_cast<HttpConnection*>(hio_context(io));
  if (!conn) return;
  run_handler_step(io, conn, [&](HttpHandler& h) {
    const int ret = h.FeedRecvData(static_cast<const char*>(buf), static_cast<size_t>(readbytes));
    // A large upload comes in larger reads; requests pipelined in bulk stay in small ones, so
    // that a read never takes in more of them than before.
    if (ret >= 0) hio_set_readbuf_growth(io, h.inBody());
    return ret;
  });
}

// The peer half-closed: its whole requests are answered before the connection ends.
void on_end(hio_t* io) {
  auto* conn = static_cast<HttpConnection*>(hio_context(io));
  if (!conn) return;
  run_handler_step(io, conn, [](HttpHandler& h) { return h.OnInputEnd(); });
}

void on_close(hio_t* io) {
  auto* conn = static_cast<HttpConnection*>(hio_context(io));
  if (!conn) return;
  hio_set_context(io, nullptr);
  hv::HttpService* service = conn->worker->server->service;
  conn->worker->connections.fetch_sub(1);
  conn->handler->onClose();
  if (conn->busy > 0) {
    conn->dead = true;
  } else {
    delete conn;
  }
  if (service->connectionHandler) service->connectionHandler(io, false);
}

// Every connection counts from its accept, before a TLS handshake: peers that never finish
// theirs would otherwise pile up past the bound. The count is given back by on_close once
// the connection was served, else by on_accept_fail (or at once, for a refused one).
void on_accept_start(hio_t* io) {
  auto* worker = static_cast<HttpWorker*>(hio_context(io));
  http_server_t* server = worker ? worker->server : nullptr;
  if (!server || !server->service || worker->connections.load() >= server->worker_connections) {
    hio_set_context(io, nullptr);
    hio_close(io);
    return;
  }
  worker->connections.fetch_add(1);
}

void on_accept(hio_t* io) {
  auto* worker = static_cast<HttpWorker*>(hio_context(io));
  http_server_t* server = worker->server;
  const uint32_t id = hio_id(io);
  auto* conn = new HttpConnection{worker, std::make_unique<HttpHandler>(io, server->service)};
  hio_set_context(io, conn);
  conn->handler->resume_held = [io, conn] {
    if (!conn->dead) run_handler_step(io, conn, [](HttpHandler& h) { return h.ResumeHeld(); });
  };
  hio_setcb_read(io, on_read);
  hio_setcb_close(io, on_close);
  hio_set_allow_half_open(io, true);
  hio_setcb_end(io, on_end);
  if (server->service->connectionHandler) server->service->connectionHandler(io, true);
  if (hio_is_opened(io) && hio_id(io) == id) hio_read_start(io);
}

void on_accept_fail(hio_t* io) {
  auto* worker = static_cast<HttpWorker*>(hio_context(io));
  if (!worker) return;
  worker->connections.fetch_sub(1);
  hv::HttpService* service = worker->server ? worker->server->service : nullptr;
  if (service && service->handshakeFailureHandler) service->handshakeFailureHandler(io);
}

// Loop thread of the worker: accept on its listeners.
int start_worker(HttpWorker* worker) {
  http_server_t* server = worker->server;
  hloop_t* loop = worker->thread->hloop();
  for (int i = 0; i < 2; ++i) {
    if (worker->listenfd[i] < 0) continue;
    hio_t* listener = hio_get(loop, worker->listenfd[i]);
    if (!listener) return -1;
    hio_set_context(listener, worker);
    hio_setcb_accept_start(listener, on_accept_start);
    hio_setcb_accept(listener, on_accept);
    if (i == 1) {
      hio_set_ssl_ctx(listener, server->ssl_ctx);
      hio_setcb_accept_fail(listener, on_accept_fail);
      hio_set_handshake_timeout(listener, server->handshake_timeout_ms);
    }
    hio_accept(listener);
  }
  if (server->onWorkerStart) server->onWorkerStart();
  return 0;
}

int open_listener(const std::string& host, int port) {
  sockaddr_u addr{};
  if (sockaddr_set_ipport(&addr, host.empty() ? "0.0.0.0" : host.c_str(), port) != 0) return -1;
  const int fd = ::socket(addr.sa.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, &addr.sa, sockaddr_len(&addr)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    hloge("http server cannot listen on %s:%d: %s", host.c_str(), port, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

void close_own_listeners(HttpServerState& state) {
  for (int& fd : state.own_listenfd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace

int http_server_run(http_server_t* server, int wait) {
  if (!server || !server->service || server->privdata || server->http_version != 1) return -1;
  auto state = std::make_shared<HttpServerState>();
  int fds[2] = {server->listenfd[0], server->listenfd[1]};
  const int ports[2] = {server->port, server->https_port};
  for (int i = 0; i < 2; ++i) {
    if (ports[i] <= 0) continue;
    fds[i] = state->own_listenfd[i] = open_listener(server->host, ports[i]);
    if (fds[i] < 0) {
      close_own_listeners(*state);
      return -1;
    }
  }
  if (fds[0] < 0 && fds[1] < 0) return -1;
  if (fds[1] >= 0 && !server->ssl_ctx) {
    hloge("http server: a TLS listener needs a TLS context");
    close_own_listeners(*state);
    return -1;
  }
  const int worker_count = server->worker_threads > 0 ? server->worker_threads : 1;
  for (int w = 0; w < worker_count; ++w) {
    auto worker = std::make_unique<HttpWorker>();
    worker->server = server;
    worker->thread = std::make_shared<hv::EventLoopThread>();
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      // Each loop closes the listener it serves when it ends, so each gets a descriptor of
      // its own; the first takes the server's (a listener the server opened is closed at stop).
      const bool own_copy = state->own_listenfd[i] >= 0 || w > 0;
      worker->listenfd[i] = own_copy ? ::fcntl(fds[i], F_DUPFD_CLOEXEC, 0) : fds[i];
    }
    state->workers.push_back(std::move(worker));
  }
  server->privdata = new HttpServerStatePtr(state);
  for (auto& worker : state->workers) {
    HttpWorker* raw = worker.get();
    worker->thread->start(true, [raw] { return start_worker(raw); },
                          [server] {
                            if (server->onWorkerStop) server->onWorkerStop();
                            return 0;
                          });
  }
  if (wait) {
    std::unique_lock lock(state->mutex);
    state->stopped_cv.wait(lock, [&] { return state->stopped; });
  }
  return 0;
}

int http_server_stop(http_server_t* server) {
  if (!server || !server->privdata) return -1;
  auto* holder = static_cast<HttpServerStatePtr*>(server->privdata);
  HttpServerStatePtr state = std::move(*holder);
  delete holder;
  server->privdata = nullptr;
  for (auto& worker : state->workers) worker->thread->stop(true);
  close_own_listeners(*state);
  {
    std::lock_guard lock(state->mutex);
    state->stopped = true;
  }
  state->stopped_cv.notify_all();
  return 0;
}

void http_server_set_owner_paused(hio_t* io, bool paused) {
  if (!io || hio_is_closed(io) || hio_getcb_close(io) != on_close) return;
  auto* conn = static_cast<HttpConnection*>(hio_context(io));
  if (conn && !conn->dead) conn->handler->set_owner_paused(paused);
}

namespace hv {

EventLoopPtr HttpServer::loop(int idx) {
  HttpServerStatePtr state = state_of(this);
  if (!state || state->workers.empty()) return nullptr;
  if (idx >= 0) {
    return static_cast<size_t>(idx) < state->workers.size() ? state->workers[static_cast<size_t>(idx)]->thread->loop()
                                                            : nullptr;
  }
  for (auto& worker : state->workers) {
    if (worker->thread->loop().get() == tlsEventLoop()) return worker->thread->loop();
  }
  return state->workers.front()->thread->loop();
}

size_t HttpServer::connectionNum() {
  HttpServerStatePtr state = state_of(this);
  size_t n = 0;
  if (state) {
    for (auto& worker : state->workers) n += worker->connections.load();
  }
  return n;
}

}  // namespace hv
