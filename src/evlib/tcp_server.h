/*
 * Turns each socket accepted on a listening descriptor into a channel and keeps it in a map until
 * it closes. startAccept gives the listener the server as its context; newConnEvent gets it back
 * from there, wires the channel's callbacks to the server's, files the channel and starts reading.
 * The map holds the owning reference, which the close handler takes out again. A mutex guards the
 * map because the count can be asked for outside the loop. Set listenfd and TLS before
 * startAccept, whose posted task reads both.
 */
#pragma once

// A TCP server on one event loop: its owner opens the listening socket, the server accepts on
// the loop, and every connection lives on that loop (no worker threads). With TLS, a
// connection is announced once its handshake has finished.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "evlib/channel.h"
#include "evlib/event_loop.h"
#include "evlib/event_loop_thread.h"
#include "evlib/hlog.h"

namespace hv {

template <class TSocketChannel = SocketChannel>
class TcpServerEventLoopTmpl {
 public:
  using TSocketChannelPtr = std::shared_ptr<TSocketChannel>;

  explicit TcpServerEventLoopTmpl(EventLoopPtr loop = nullptr) : loop_(loop ? loop : std::make_shared<EventLoop>()) {}
  virtual ~TcpServerEventLoopTmpl() {
    if (ssl_ctx_) hssl_ctx_free(ssl_ctx_);
  }
  TcpServerEventLoopTmpl(const TcpServerEventLoopTmpl&) = delete;
  TcpServerEventLoopTmpl& operator=(const TcpServerEventLoopTmpl&) = delete;

  const EventLoopPtr& loop() { return loop_; }

  // TLS for every connection, from server options. 0, or ERR_NEW_SSL_CTX.
  int withTLS(const hssl_ctx_opt_t* opt) {
    // The endpoint is forced on a copy, so the caller's options stay untouched; null means default
    // options.
    hssl_ctx_opt_t server = opt ? *opt : hssl_ctx_opt_t{};
    server.endpoint = HSSL_SERVER;
    hssl_ctx_t ctx = hssl_ctx_new(&server);
    if (!ctx) return ERR_NEW_SSL_CTX;
    // Released after its replacement exists: a failed call returns with the earlier context still
    // in place.
    if (ssl_ctx_) hssl_ctx_free(ssl_ctx_);
    ssl_ctx_ = ctx;
    return 0;
  }

  // Any thread: starts accepting on `listenfd` in the loop.
  void startAccept() {
    loop_->runInLoop([this] {
      hio_t* listener = hio_get(loop_->loop(), listenfd);
      if (!listener) return;
      listen_id_ = hio_id(listener);
      hio_set_context(listener, this);
      hio_setcb_accept(listener, newConnEvent);
      if (ssl_ctx_) hio_set_ssl_ctx(listener, ssl_ctx_);
      hio_accept(listener);
    });
  }

  // Any thread: stops accepting and closes every connection.
  void stopAccept() {
    loop_->runInLoop([this] {
      if (hio_t* listener = hio_find(loop_->loop(), listen_id_)) {
        // newConnEvent closes an io whose context is null, so a cleared context takes no further
        // connections.
        hio_set_context(listener, nullptr);
        hio_close(listener);
      }
      // Closing works on a copy taken under the lock: a close handler locks mutex_ again and
      // erases from channels_, which would deadlock or break the iteration here.
      std::map<uint32_t, TSocketChannelPtr> open;
      {
        std::lock_guard lock(mutex_);
        open = channels_;
      }
      for (auto& [id, ch] : open) ch->close();
    });
  }

  size_t connectionNum() {
    std::lock_guard lock(mutex_);
    return channels_.size();
  }

  int listenfd = -1;
  std::string host;
  int port = 0;
  int worker_threads = 0;
  bool allow_half_open = false;

  std::function<void(const TSocketChannelPtr&)> onConnection;
  std::function<void(const TSocketChannelPtr&, Buffer*)> onMessage;
  std::function<void(const TSocketChannelPtr&)> onEnd;
  std::function<void(const TSocketChannelPtr&, Buffer*)> onWriteComplete;

 private:
  static void newConnEvent(hio_t* io) {
    auto* server = static_cast<TcpServerEventLoopTmpl*>(hio_context(io));
    if (!server) {
      hio_close(io);
      return;
    }
    auto channel = std::make_shared<TSocketChannel>(io);
    channel->setStatus(Channel::CONNECTED);
    hio_set_allow_half_open(io, server->allow_half_open);
    const uint32_t id = channel->id();
    // The channel owns these callbacks, so capturing a shared pointer would be a cycle that keeps
    // it alive.
    std::weak_ptr<TSocketChannel> weak = channel;
    channel->onread = [server, weak](Buffer* buf) {
      if (auto ch = weak.lock(); ch && server->onMessage) server->onMessage(ch, buf);
    };
    channel->onend = [server, weak] {
      if (auto ch = weak.lock(); ch && server->onEnd) server->onEnd(ch);
    };
    channel->onwrite = [server, weak](Buffer* buf) {
      if (auto ch = weak.lock(); ch && server->onWriteComplete) server->onWriteComplete(ch, buf);
    };
    // Erasing the entry leaves ownership with ch, which keeps the channel alive through
    // onConnection; a repeated close finds no entry and returns. The lock ends first, so the
    // handler may call connectionNum().
    channel->onclose = [server, id] {
      TSocketChannelPtr ch;
      {
        std::lock_guard lock(server->mutex_);
        auto it = server->channels_.find(id);
        if (it == server->channels_.end()) return;
        ch = it->second;
        server->channels_.erase(it);
      }
      ch->setStatus(Channel::CLOSED);
      if (server->onConnection) server->onConnection(ch);
    };
    {
      // Filed before reading starts, so that a close finds its entry. For a first client,
      // connectionNum() is 1 inside onConnection on connect and 0 on close.
      std::lock_guard lock(server->mutex_);
      server->channels_[id] = channel;
    }
    channel->startRead();
    if (server->onConnection) server->onConnection(channel);
  }

  EventLoopPtr loop_;
  hssl_ctx_t ssl_ctx_ = nullptr;
  uint32_t listen_id_ = 0;
  std::mutex mutex_;
  std::map<uint32_t, TSocketChannelPtr> channels_;
};

// A TCP server that, made without a loop, runs its own loop thread.
template <class TSocketChannel = SocketChannel>
class TcpServerTmpl : private EventLoopThread, public TcpServerEventLoopTmpl<TSocketChannel> {
 public:
  // EventLoopThread is the first base, so its loop exists when the second base takes it.
  explicit TcpServerTmpl(EventLoopPtr loop = nullptr)
      : EventLoopThread(loop), TcpServerEventLoopTmpl<TSocketChannel>(EventLoopThread::loop()), own_thread_(!loop) {}
  ~TcpServerTmpl() override { stop(true); }

  const EventLoopPtr& loop() { return EventLoopThread::loop(); }

  void start(bool wait_threads_started = true) {
    if (!own_thread_ || isRunning()) {
      this->startAccept();
    } else {
      EventLoopThread::start(wait_threads_started, [this] {
        this->startAccept();
        return 0;
      });
    }
  }

  void stop(bool wait_threads_stopped = true) {
    this->stopAccept();
    if (own_thread_) EventLoopThread::stop(wait_threads_stopped);
  }

 private:
  bool own_thread_;
};

using TcpServer = TcpServerTmpl<SocketChannel>;

}  // namespace hv
