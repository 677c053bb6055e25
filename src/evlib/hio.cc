#include "evlib/hio.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "evlib/hevent.h"
#include "evlib/hlog.h"

namespace {

uint32_t next_io_id() {
  static std::atomic<uint32_t> counter{0};
  uint32_t id;
  do {
    id = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (id == 0);
  return id;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Still the same open io as when a callback began: callbacks may close it, and a close may
// let the slot be taken by a new socket.
bool still_open(const hio_t* io, uint32_t id) { return !io->closed.load() && io->id.load() == id; }

ssize_t io_recv(hio_t* io, void* buf, size_t len) {
  if (io->transport) return io->transport->recv(io, buf, len);
  return ::recv(io->fd, buf, len, 0);
}

ssize_t io_send(hio_t* io, const void* buf, size_t len) {
  if (io->transport) return io->transport->send(io, buf, len);
  return ::send(io->fd, buf, len, MSG_NOSIGNAL);
}

void on_poll(uv_poll_t* handle, int status, int events);

void update_poll(hio_t* io) {
  if (io->closed.load()) return;
  if (io->handshaking.load()) {
    const int events = io->handshake_want == HSSL_WANT_WRITE ? UV_WRITABLE : UV_READABLE;
    if (events != io->poll_events) {
      io->poll_events = events;
      uv_poll_start(io->poll, events, on_poll);
    }
    return;
  }
  int events = io->reading ? UV_READABLE : 0;
  bool want_write = io->connecting.load();
  if (!want_write) {
    std::lock_guard lock(io->write_mutex);
    want_write = !io->write_queue.empty();
  }
  if (want_write) events |= UV_WRITABLE;
  if (events == io->poll_events) return;
  io->poll_events = events;
  if (events) {
    uv_poll_start(io->poll, events, on_poll);
  } else {
    uv_poll_stop(io->poll);
  }
}

void on_poll_closed(uv_handle_t* handle) { delete reinterpret_cast<uv_poll_t*>(handle); }

void close_now(hio_t* io) {
  if (io->closed.load()) return;
  {
    std::lock_guard lock(io->write_mutex);
    io->closed.store(true);
    io->write_queue.clear();
    io->write_queue_bytes = 0;
  }
  io->reading = false;
  io->connecting.store(false);
  io->close_pending = false;
  io->shut_pending = false;
  htimer_del(io->connect_timer);
  htimer_del(io->close_timer);
  htimer_del(io->handshake_timer);
  htimer_del(io->accept_retry_timer);
  io->connect_timer = io->close_timer = io->handshake_timer = io->accept_retry_timer = nullptr;
  uv_poll_stop(io->poll);
  uv_close(reinterpret_cast<uv_handle_t*>(io->poll), on_poll_closed);
  io->poll = nullptr;
  io->poll_events = 0;
  io->loop->ios_by_id.erase(io->id.load());
  // An accepted io still carrying its listener's failure callback never became ready.
  if (!io->listening) {
    if (haccept_cb fail_cb = std::exchange(io->accept_fail_cb, nullptr)) fail_cb(io);
  }
  // The callback runs while the descriptor is still ours, so nothing it opens can take the
  // number (and this io) before the close below.
  if (io->close_cb) io->close_cb(io);
  // An orderly close tells a TLS peer the stream is whole; a failed connection just ends.
  if (io->transport && !io->handshaking.load() && io->error.load() == 0) io->transport->close_notify();
  io->transport.reset();
  io->ssl = nullptr;
  io->handshaking.store(false);
  if (io->ssl_ctx_owned) hssl_ctx_free(io->ssl_ctx);
  io->ssl_ctx = nullptr;
  io->ssl_ctx_owned = false;
  ::close(io->fd);
}

// A close that must not wait for queued bytes, from whichever thread found the failure.
void close_soon(hio_t* io) {
  if (hloop_in_loop_thread(io->loop)) {
    close_now(io);
  } else {
    hio_post(io, close_now);
  }
}

// The process's default TLS client context: verifies against the system trust. Made on the
// first TLS io that needs it and kept for the process.
hssl_ctx_t default_client_ctx() {
  static hssl_ctx_t ctx = hssl_ctx_new(nullptr);
  return ctx;
}

// The connection is up: the owner hears of it (connect callback for clients, the listener's
// accept callback for servers), then queued bytes go out.
void report_ready(hio_t* io, bool client) {
  uint32_t id = io->id.load();
  if (client && io->connect_cb) io->connect_cb(io);
  if (!client) {
    io->accept_fail_cb = nullptr;
    if (io->accept_cb) io->accept_cb(io);
  }
  if (still_open(io, id)) update_poll(io);
}

void fail_with(hio_t* io, int error) {
  io->error.store(error);
  close_now(io);
}

void ssl_step(hio_t* io) {
  const bool client = io->ssl_client;
  const int r = client ? hssl_connect(io->ssl) : hssl_accept(io->ssl);
  if (r == HSSL_WANT_READ || r == HSSL_WANT_WRITE) {
    io->handshake_want = r;
    update_poll(io);
    return;
  }
  if (r != HSSL_OK) {
    fail_with(io, ERR_SSL_HANDSHAKE);
    return;
  }
  io->handshaking.store(false);
  htimer_del(io->handshake_timer);
  io->handshake_timer = nullptr;
  report_ready(io, client);
}

// Starts the TLS handshake on a connected or accepted socket.
void ssl_start(hio_t* io, bool client) {
  if (!io->ssl_ctx) {
    io->ssl_ctx = client ? default_client_ctx() : nullptr;
    if (!io->ssl_ctx) {
      fail_with(io, ERR_NEW_SSL_CTX);
      return;
    }
  }
  hssl_t ssl = hssl_new(io->ssl_ctx, io->fd);
  if (!ssl) {
    fail_with(io, ERR_NEW_SSL);
    return;
  }
  if (client && !io->hostname.empty()) hssl_set_sni_hostname(ssl, io->hostname.c_str());
  io->ssl = ssl;
  io->ssl_client = client;
  io->transport = hio_ssl_transport_new(ssl);
  io->handshake_want = HSSL_WANT_WRITE;
  io->handshaking.store(true);
  ssl_step(io);
}

void finish_connect(hio_t* io) {
  // A TLS io goes straight from connecting to handshaking, so that no writer on another
  // thread finds it in between and sends in the clear.
  if (io->ssl_enabled) io->handshaking.store(true);
  io->connecting.store(false);
  htimer_del(io->connect_timer);
  io->connect_timer = nullptr;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(io->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    io->error.store(err);
    close_now(io);
    return;
  }
  if (io->ssl_enabled) {
    ssl_start(io, true);
    return;
  }
  report_ready(io, true);
}

// The peer ended its data. A half-open plain TCP io stops reading and stays open for writing;
// any other io closes (after what is still queued).
void end_of_input(hio_t* io) {
  const bool half_open = io->allow_half_open && !io->ssl_enabled && io->type == HIO_TYPE_TCP;
  const bool first = !io->input_ended;
  io->input_ended = true;
  // An ended socket stays readable: polling it for input would report the same end on every
  // turn while a close waits for queued bytes to drain.
  io->reading = false;
  update_poll(io);
  if (!half_open) {
    hio_close(io);
    return;
  }
  if (first && io->end_cb && !io->closed.load()) io->end_cb(io);
}

// One descriptor held in reserve for the whole process. When accept finds the descriptor
// table full, the reserve is closed so that the waiting peer can be accepted and dropped at
// once, then opened again. Without it the listener stays readable and its loop spins on a
// refused accept while the peer waits for an answer that never comes.
class SpareDescriptor {
 public:
  static SpareDescriptor& get() {
    static SpareDescriptor spare;
    return spare;
  }

  // Opened before it is needed: by the time the table is full no descriptor is left for it.
  void ensure() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) fd_ = open_one();
  }

  // Accepts one waiting peer of `listen_fd` and closes it: 1 when one was dropped (or went
  // away by itself), 0 when none waits, -1 when no descriptor could be spent on it.
  int drop_one(int listen_fd) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) fd_ = open_one();
    if (fd_ < 0) return -1;
    ::close(fd_);
    const int peer = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    const int err = errno;
    if (peer >= 0) ::close(peer);
    fd_ = open_one();  // another thread may have taken the number meanwhile: tried again next time
    if (peer >= 0 || err == EINTR || err == ECONNABORTED) return 1;
    return err == EAGAIN || err == EWOULDBLOCK ? 0 : -1;
  }

 private:
  static int open_one() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

  std::mutex mutex_;
  int fd_ = -1;
};

// How long a listener that could not even drop its peers waits before it tries again.
constexpr uint32_t kAcceptRetryMs = 500;

void resume_accepting(htimer_t* timer) {
  auto* listener = static_cast<hio_t*>(htimer_userdata(timer));
  listener->accept_retry_timer = nullptr;
  listener->reading = true;
  update_poll(listener);
}

// The descriptor table is full: the waiting peers are dropped (one line in the log for the
// whole spell, which ends at the next accept that succeeds) and open connections go on.
// When not even that is possible, the listener rests a while instead of spinning.
// true: accept again (a peer was dropped); false: nothing more to do now.
bool accept_starved(hio_t* listener, int err) {
  if (!listener->accept_starved) {
    listener->accept_starved = true;
    hlogw("accept: %s; new connections are dropped until a descriptor is free", std::strerror(err));
  }
  const int dropped = SpareDescriptor::get().drop_one(listener->fd);
  if (dropped > 0) return true;
  if (dropped < 0 && !listener->accept_retry_timer) {
    listener->reading = false;
    update_poll(listener);
    listener->accept_retry_timer = htimer_add(listener->loop, resume_accepting, kAcceptRetryMs);
    htimer_set_userdata(listener->accept_retry_timer, listener);
  }
  return false;
}

void on_handshake_timeout(htimer_t* timer) {
  auto* io = static_cast<hio_t*>(htimer_userdata(timer));
  io->handshake_timer = nullptr;  // a one-shot timer is deleted after this callback
  io->error.store(ETIMEDOUT);
  close_now(io);
}

void do_accept(hio_t* listener) {
  for (;;) {
    sockaddr_u peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener->fd, &peer.sa, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE) {
        if (accept_starved(listener, err)) continue;
        return;
      }
      if (err != EAGAIN && err != EWOULDBLOCK) hloge("accept error: %s", std::strerror(err));
      return;
    }
    listener->accept_starved = false;
    hio_t* io = hio_get(listener->loop, fd);
    io->peeraddr = peer;
    io->context = listener->context;
    uint32_t listener_id = listener->id.load();
    if (listener->accept_start_cb) {
      const uint32_t id = io->id.load();
      listener->accept_start_cb(io);
      if (!still_open(listener, listener_id)) return;
      if (!still_open(io, id)) continue;  // refused by the owner
    }
    io->accept_cb = listener->accept_cb;
    io->accept_fail_cb = listener->accept_fail_cb;
    if (listener->ssl_enabled) {
      io->ssl_enabled = true;
      io->ssl_ctx = listener->ssl_ctx;
      io->handshake_timer = htimer_add(listener->loop, on_handshake_timeout,
                                       static_cast<uint32_t>(listener->handshake_timeout_ms));
      htimer_set_userdata(io->handshake_timer, io);
      ssl_start(io, false);
    } else {
      report_ready(io, false);
    }
    if (!still_open(listener, listener_id)) return;
  }
}

// A socket that many peers answer at once holds several datagrams at each readiness: take a
// batch of them before going back to the poll.
void read_datagrams(hio_t* io, void* buf, size_t len) {
  constexpr int kBatch = 32;
  uint32_t id = io->id.load();
  for (int i = 0; i < kBatch && still_open(io, id) && io->reading; ++i) {
    socklen_t addrlen = sizeof io->peeraddr;
    ssize_t n = ::recvfrom(io->fd, buf, len, 0, &io->peeraddr.sa, &addrlen);
    if (n < 0) {
      if (would_block(errno)) return;
      io->error.store(errno);
      close_now(io);
      return;
    }
    if (io->read_cb) io->read_cb(io, buf, static_cast<int>(n));
  }
}

void do_read(hio_t* io) {
  void* buf = io->readbuf;
  size_t len = io->readbuf_len;
  if (!buf) {
    if (!io->own_readbuf) {
      io->own_readbuf = std::make_unique_for_overwrite<char[]>(HIO_DEFAULT_READBUF_SIZE);
      io->own_readbuf_len = HIO_DEFAULT_READBUF_SIZE;
    }
    buf = io->own_readbuf.get();
    len = io->own_readbuf_len;
  }
  if (io->type == HIO_TYPE_UDP) {
    read_datagrams(io, buf, len);
    return;
  }
  ssize_t n = io_recv(io, buf, len);
  if (n < 0) {
    if (would_block(errno)) return;
    io->error.store(errno);
    close_now(io);
    return;
  }
  if (n == 0 && io->type == HIO_TYPE_TCP) {
    end_of_input(io);
    return;
  }
  uint32_t id = io->id.load();
  if (io->read_cb) io->read_cb(io, buf, static_cast<int>(n));
  // A read that filled the buffer left more waiting. The callback is done with the bytes, so
  // the buffer can be replaced.
  if (io->readbuf_grows && static_cast<size_t>(n) == len && buf == io->own_readbuf.get() &&
      len < HIO_MAX_READBUF_SIZE && still_open(io, id)) {
    io->own_readbuf_len = std::min(len * 4, HIO_MAX_READBUF_SIZE);
    io->own_readbuf = std::make_unique_for_overwrite<char[]>(io->own_readbuf_len);
  }
  // Bytes the TLS layer already decrypted are announced by no socket event.
  if (still_open(io, id) && io->reading && io->transport && io->transport->has_pending()) do_read(io);
}

// Loop thread: sends queued bytes while the socket takes them.
void flush(hio_t* io) {
  uint32_t id = io->id.load();
  for (;;) {
    std::unique_lock lock(io->write_mutex);
    if (io->closed.load()) return;
    if (io->write_queue.empty()) {
      lock.unlock();
      update_poll(io);
      if (io->close_pending) {
        close_now(io);
      } else if (io->shut_pending) {
        io->shut_pending = false;
        hio_shutdown_write(io);
      }
      return;
    }
    hio_write_item& item = io->write_queue.front();
    ssize_t n = io_send(io, item.bytes.data() + item.offset, item.bytes.size() - item.offset);
    if (n < 0) {
      int err = errno;
      lock.unlock();
      if (would_block(err)) return;
      io->error.store(err);
      close_now(io);
      return;
    }
    item.offset += static_cast<size_t>(n);
    io->write_queue_bytes -= static_cast<size_t>(n);
    if (item.offset < item.bytes.size()) return;
    hio_write_item done = std::move(item);
    io->write_queue.pop_front();
    lock.unlock();
    if (io->write_cb) {
      io->write_cb(io, done.bytes.data() + done.start, static_cast<int>(done.bytes.size() - done.start));
    }
    if (!still_open(io, id)) return;
  }
}

void on_poll(uv_poll_t* handle, int status, int events) {
  auto* io = static_cast<hio_t*>(handle->data);
  ++io->loop->activity;
  uint32_t id = io->id.load();
  if (status < 0) {
    // libuv reports a socket error condition as EBADF; the socket knows the real one.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(io->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) err = -status;
    io->error.store(err);
    close_now(io);
    return;
  }
  if (io->connecting.load()) {
    if (events & UV_WRITABLE) finish_connect(io);
    return;
  }
  if (io->handshaking.load()) {
    ssl_step(io);
    return;
  }
  if (io->listening) {
    do_accept(io);
    return;
  }
  if ((events & UV_READABLE) && io->reading) {
    do_read(io);
    if (!still_open(io, id)) return;
  }
  if (events & UV_WRITABLE) flush(io);
}

void on_connect_timeout(htimer_t* timer) {
  auto* io = static_cast<hio_t*>(htimer_userdata(timer));
  io->connect_timer = nullptr;  // a one-shot timer is deleted after this callback
  io->error.store(ETIMEDOUT);
  close_now(io);
}

void on_close_timeout(htimer_t* timer) {
  auto* io = static_cast<hio_t*>(htimer_userdata(timer));
  io->close_timer = nullptr;
  close_now(io);
}

void init_io(hio_t* io, hloop_t* loop, int fd, hio_type_e type) {
  io->loop = loop;
  io->fd = fd;
  io->type = type;
  io->error.store(0);
  io->reading = false;
  io->connecting.store(false);
  io->close_pending = false;
  io->shut_pending = false;
  io->output_ended = false;
  io->localaddr = {};
  io->peeraddr = {};
  io->context = nullptr;
  io->read_cb = nullptr;
  io->write_cb = nullptr;
  io->close_cb = nullptr;
  io->connect_cb = nullptr;
  io->transport.reset();
  io->accept_cb = nullptr;
  io->accept_fail_cb = nullptr;
  io->accept_start_cb = nullptr;
  io->end_cb = nullptr;
  io->ssl_enabled = false;
  io->ssl_ctx = nullptr;
  io->ssl_ctx_owned = false;
  io->ssl = nullptr;
  io->hostname.clear();
  io->handshaking.store(false);
  io->handshake_want = 0;
  io->listening = false;
  io->accept_starved = false;
  io->accept_retry_timer = nullptr;
  io->handshake_timeout_ms = HIO_DEFAULT_HANDSHAKE_TIMEOUT;
  io->handshake_timer = nullptr;
  io->allow_half_open = false;
  io->input_ended = false;
  io->send_shut.store(false);
  io->readbuf = nullptr;
  io->readbuf_len = 0;
  // A buffer grown for a bulk transfer goes with the connection that needed it.
  io->readbuf_grows = false;
  if (io->own_readbuf_len > HIO_DEFAULT_READBUF_SIZE) {
    io->own_readbuf.reset();
    io->own_readbuf_len = 0;
  }
  io->max_write_bufsize = HIO_DEFAULT_MAX_WRITE_BUFSIZE;
  io->connect_timeout_ms = HIO_DEFAULT_CONNECT_TIMEOUT;
  io->close_timeout_ms = HIO_DEFAULT_CLOSE_TIMEOUT;
  io->connect_timer = io->close_timer = nullptr;
  io->poll = new uv_poll_t;
  uv_poll_init_socket(&loop->uv, io->poll, fd);
  io->poll->data = io;
  io->poll_events = 0;
  uint32_t id = next_io_id();
  loop->ios_by_id[id] = io;
  std::lock_guard lock(io->write_mutex);
  io->write_queue.clear();
  io->write_queue_bytes = 0;
  io->id.store(id);
  io->closed.store(false);
}

}  // namespace

namespace {

hio_t* io_slot(hloop_t* loop, int fd) {
  if (static_cast<size_t>(fd) >= loop->ios.size()) loop->ios.resize(static_cast<size_t>(fd) + 64);
  auto& slot = loop->ios[static_cast<size_t>(fd)];
  if (!slot) slot = std::make_unique<hio_t>();
  return slot.get();
}

}  // namespace

hio_t* hio_get(hloop_t* loop, int fd, hio_type_e type) {
  if (!loop || fd < 0) return nullptr;
  hio_t* io = io_slot(loop, fd);
  if (io->closed.load()) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    init_io(io, loop, fd, type);
  }
  return io;
}

hio_t* hio_create_socket(hloop_t* loop, int family, hio_type_e type) {
  if (!loop) return nullptr;
  int sock_type = (type == HIO_TYPE_UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  int fd = ::socket(family, sock_type, 0);
  if (fd < 0) return nullptr;
  hio_t* io = io_slot(loop, fd);
  init_io(io, loop, fd, type);  // a fresh descriptor: its slot is free
  return io;
}

hio_t* hio_find(hloop_t* loop, uint32_t id) {
  auto it = loop->ios_by_id.find(id);
  return it == loop->ios_by_id.end() || it->second->closed.load() ? nullptr : it->second;
}

uint32_t hio_id(const hio_t* io) { return io->id.load(); }
int hio_fd(const hio_t* io) { return io->fd; }
hio_type_e hio_type(const hio_t* io) { return io->type; }
hloop_t* hio_loop(const hio_t* io) { return io->loop; }
bool hio_is_opened(const hio_t* io) { return io && !io->closed.load(); }
bool hio_is_closed(const hio_t* io) { return !io || io->closed.load(); }
int hio_error(const hio_t* io) { return io->error.load(); }
void hio_set_error(hio_t* io, int error) { io->error.store(error); }

const sockaddr_u* hio_localaddr(hio_t* io) {
  socklen_t len = sizeof io->localaddr;
  getsockname(io->fd, &io->localaddr.sa, &len);
  return &io->localaddr;
}

const sockaddr_u* hio_peeraddr(const hio_t* io) { return &io->peeraddr; }
void hio_set_peeraddr(hio_t* io, const sockaddr_u* addr) { io->peeraddr = *addr; }
void hio_set_context(hio_t* io, void* ctx) { io->context = ctx; }
void* hio_context(const hio_t* io) { return io->context; }
void hio_setcb_read(hio_t* io, hread_cb cb) { io->read_cb = cb; }
void hio_setcb_write(hio_t* io, hwrite_cb cb) { io->write_cb = cb; }
void hio_setcb_close(hio_t* io, hclose_cb cb) { io->close_cb = cb; }
void hio_setcb_connect(hio_t* io, hconnect_cb cb) { io->connect_cb = cb; }
hclose_cb hio_getcb_close(const hio_t* io) { return io->close_cb; }
void hio_setcb_accept(hio_t* io, haccept_cb cb) { io->accept_cb = cb; }
void hio_setcb_accept_start(hio_t* io, haccept_cb cb) { io->accept_start_cb = cb; }

void hio_set_handshake_timeout(hio_t* io, int timeout_ms) {
  io->handshake_timeout_ms = timeout_ms > 0 ? timeout_ms : HIO_DEFAULT_HANDSHAKE_TIMEOUT;
}
void hio_setcb_accept_fail(hio_t* io, haccept_cb cb) { io->accept_fail_cb = cb; }
void hio_setcb_end(hio_t* io, hend_cb cb) { io->end_cb = cb; }
void hio_set_transport(hio_t* io, std::unique_ptr<hio_transport> transport) { io->transport = std::move(transport); }
hio_transport* hio_get_transport(const hio_t* io) { return io->transport.get(); }

void hio_set_readbuf_growth(hio_t* io, bool grow) { io->readbuf_grows = grow; }

void hio_set_readbuf(hio_t* io, void* buf, size_t len) {
  io->readbuf = buf;
  io->readbuf_len = buf ? len : 0;
}

int hio_read_start(hio_t* io) {
  if (hio_is_closed(io) || io->input_ended) {
    hloge("hio_read called but fd[%d] already closed!", io ? io->fd : -1);
    return -1;
  }
  io->reading = true;
  update_poll(io);
  return 0;
}

int hio_read_stop(hio_t* io) {
  if (hio_is_closed(io)) return -1;
  io->reading = false;
  update_poll(io);
  return 0;
}

int hio_write(hio_t* io, const void* buf, size_t len) { return io ? hio_write_id(io, io->id.load(), buf, len) : -1; }

namespace {

// The body of both writes: `owned`, when given, holds the bytes and is taken over for the
// part the socket does not take now.
int write_bytes(hio_t* io, uint32_t id, const void* buf, size_t len, hio_bytes* owned) {
  if (!io) return -1;
  std::unique_lock lock(io->write_mutex);
  // The id is compared under the write lock, which a close and a reuse of the slot take too:
  // a write from another thread never reaches a socket that took the descriptor over.
  if (io->closed.load() || io->id.load() != id) {
    lock.unlock();
    hloge("hio_write called but fd[%d] already closed!", io->fd);
    return -1;
  }
  if (len == 0) return 0;
  size_t sent = 0;
  if (io->write_queue.empty() && !io->connecting.load() && !io->handshaking.load()) {
    ssize_t n = io_send(io, buf, len);
    if (n < 0) {
      int err = errno;
      if (!would_block(err)) {
        io->error.store(err);
        lock.unlock();
        close_soon(io);
        return -1;
      }
      n = 0;
    }
    sent = static_cast<size_t>(n);
    if (sent == len) {
      // Read under the lock: once it is released, the loop may close the io and reuse it.
      const hwrite_cb cb = io->write_cb;
      lock.unlock();
      if (cb) cb(io, buf, static_cast<int>(len));
      return static_cast<int>(len);
    }
  }
  size_t rest = len - sent;
  if (io->write_queue_bytes + rest > io->max_write_bufsize) {
    io->error.store(ERR_OVER_LIMIT);
    size_t bound = io->max_write_bufsize;
    lock.unlock();
    hloge("write bufsize > %zu, close it!", bound);
    close_soon(io);
    return -1;
  }
  if (owned) {
    io->write_queue.push_back({std::move(*owned), sent, sent});
  } else {
    io->write_queue.push_back({hio_bytes(std::string(static_cast<const char*>(buf) + sent, rest)), 0, 0});
  }
  io->write_queue_bytes += rest;
  lock.unlock();
  if (hloop_in_loop_thread(io->loop)) {
    update_poll(io);
  } else {
    hio_post(io, update_poll);
  }
  return static_cast<int>(len);
}

}  // namespace

int hio_write_id(hio_t* io, uint32_t id, const void* buf, size_t len) { return write_bytes(io, id, buf, len, nullptr); }

int hio_write_id(hio_t* io, uint32_t id, hio_bytes&& bytes) {
  return write_bytes(io, id, bytes.data(), bytes.size(), &bytes);
}

size_t hio_write_bufsize(hio_t* io) {
  std::lock_guard lock(io->write_mutex);
  return io->write_queue_bytes;
}

void hio_set_max_write_bufsize(hio_t* io, size_t size) {
  std::lock_guard lock(io->write_mutex);
  io->max_write_bufsize = size;
}

int hio_sendto(hio_t* io, const void* buf, size_t len, const sockaddr_u* addr) {
  if (hio_is_closed(io)) return -1;
  const sockaddr_u* to = addr ? addr : &io->peeraddr;
  ssize_t n = ::sendto(io->fd, buf, len, MSG_NOSIGNAL, &to->sa, sockaddr_len(to));
  return n < 0 ? -1 : static_cast<int>(n);
}

int hio_connect(hio_t* io) {
  if (hio_is_closed(io)) return -1;
  if (::connect(io->fd, &io->peeraddr.sa, sockaddr_len(&io->peeraddr)) != 0 && errno != EINPROGRESS) {
    io->error.store(errno);
    hio_post(io, close_now);
    return -1;
  }
  // Even a connect that completed at once is reported from the loop, once writable.
  io->connecting.store(true);
  update_poll(io);
  io->connect_timer = htimer_add(io->loop, on_connect_timeout, static_cast<uint32_t>(io->connect_timeout_ms));
  htimer_set_userdata(io->connect_timer, io);
  return 0;
}

void hio_set_connect_timeout(hio_t* io, int timeout_ms) {
  io->connect_timeout_ms = timeout_ms > 0 ? timeout_ms : HIO_DEFAULT_CONNECT_TIMEOUT;
}

void hio_set_close_timeout(hio_t* io, int timeout_ms) {
  io->close_timeout_ms = timeout_ms > 0 ? timeout_ms : HIO_DEFAULT_CLOSE_TIMEOUT;
}

int hio_close(hio_t* io) {
  if (hio_is_closed(io)) return 0;
  if (!hloop_in_loop_thread(io->loop)) {
    hio_post(io, [](hio_t* same) { hio_close(same); });
    return 0;
  }
  if (io->close_pending) return 0;
  if (io->error.load() == 0 && hio_write_bufsize(io) > 0) {
    hlogw("write_queue not empty, close later.");
    io->close_pending = true;
    io->close_timer = htimer_add(io->loop, on_close_timeout, static_cast<uint32_t>(io->close_timeout_ms));
    htimer_set_userdata(io->close_timer, io);
    return 0;
  }
  close_now(io);
  return 0;
}

int hio_close_threadsafe(hio_t* io) {
  if (hio_is_closed(io)) return 0;
  close_soon(io);
  return 0;
}

int hio_accept(hio_t* listen_io) {
  if (hio_is_closed(listen_io)) return -1;
  SpareDescriptor::get().ensure();
  listen_io->listening = true;
  listen_io->reading = true;
  update_poll(listen_io);
  return 0;
}

int hio_enable_ssl(hio_t* io) {
  if (!io) return -1;
  io->ssl_enabled = true;
  return 0;
}

bool hio_is_ssl(const hio_t* io) { return io && io->ssl_enabled; }

int hio_set_ssl_ctx(hio_t* io, hssl_ctx_t ctx) {
  if (!io) return -1;
  if (io->ssl_ctx_owned) hssl_ctx_free(io->ssl_ctx);
  io->ssl_ctx = ctx;
  io->ssl_ctx_owned = false;
  io->ssl_enabled = true;
  return 0;
}

int hio_new_ssl_ctx(hio_t* io, const hssl_ctx_opt_t* opt) {
  if (!io) return -1;
  hssl_ctx_t ctx = hssl_ctx_new(opt);
  if (!ctx) return ERR_NEW_SSL_CTX;
  hio_set_ssl_ctx(io, ctx);
  io->ssl_ctx_owned = true;
  return 0;
}

hssl_ctx_t hio_get_ssl_ctx(const hio_t* io) { return io ? io->ssl_ctx : nullptr; }
hssl_t hio_get_ssl(const hio_t* io) { return io ? io->ssl : nullptr; }

int hio_set_hostname(hio_t* io, const char* hostname) {
  if (!io || !hostname) return -1;
  io->hostname = hostname;
  return 0;
}

const char* hio_get_hostname(const hio_t* io) { return io && !io->hostname.empty() ? io->hostname.c_str() : nullptr; }

void hio_set_allow_half_open(hio_t* io, bool allow) {
  if (io) io->allow_half_open = allow;
}

int hio_shutdown_write(hio_t* io) {
  if (hio_is_closed(io) || io->type != HIO_TYPE_TCP) return -1;
  if (io->send_shut.load()) return 0;
  if (::shutdown(io->fd, SHUT_WR) != 0) {
    fail_with(io, errno);
    return -1;
  }
  io->send_shut.store(true);
  return 0;
}

int hio_close_ended(hio_t* io) {
  if (hio_is_closed(io)) return 0;
  if (!hloop_in_loop_thread(io->loop)) {
    hio_post(io, [](hio_t* same) { hio_close_ended(same); });
    return 0;
  }
  io->output_ended = true;
  return hio_close(io);
}

bool hio_output_ended(const hio_t* io) { return io && io->output_ended; }
bool hio_input_ended(const hio_t* io) { return io && io->input_ended; }

void hio_end_write(hio_t* io) {
  if (hio_is_closed(io) || io->send_shut.load() || io->shut_pending) return;
  io->output_ended = true;
  // A TLS stream has no half-close of its own: a bare FIN would read as a truncation.
  if (io->type != HIO_TYPE_TCP || io->ssl_enabled) {
    hio_close(io);
  } else if (io->error.load() == 0 && hio_write_bufsize(io) > 0) {
    io->shut_pending = true;
  } else {
    hio_shutdown_write(io);
  }
}

int hio_shutdown_write_threadsafe(hio_t* io) {
  if (hio_is_closed(io) || io->type != HIO_TYPE_TCP) return -1;
  if (io->send_shut.load()) return 0;
  if (hloop_in_loop_thread(io->loop)) return hio_shutdown_write(io);
  hio_post(io, [](hio_t* same) { hio_shutdown_write(same); });
  return 0;
}

void hio_post(hio_t* io, std::function<void(hio_t*)> cb) {
  hloop_t* loop = io->loop;
  uint32_t id = io->id.load();
  hloop_post_event(loop, [loop, id, cb = std::move(cb)] {
    if (hio_t* same = hio_find(loop, id)) cb(same);
  });
}

void hio_loop_cleanup(hloop_t* loop) {
  // By index: a close callback may open a socket and grow the table.
  for (size_t i = 0; i < loop->ios.size(); ++i) {
    if (hio_t* io = loop->ios[i].get(); io && !io->closed.load()) close_now(io);
  }
  loop->ios.clear();
  loop->ios_by_id.clear();
}
