#pragma once

// TCP clients on an event loop: a host name is resolved by the loop's own resolver before the
// connect (never a blocking lookup), a name that does not resolve reaches onConnection like a
// failed connect, and a reconnect setting retries with a growing delay, resolving again each
// time. Everything runs on the loop thread except start and closesocket, which post to it.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "evlib/channel.h"
#include "evlib/event_loop.h"
#include "evlib/event_loop_thread.h"
#include "evlib/hlog.h"

namespace hv {

// Retry policy: the delay starts at min_delay and grows by delay_policy (0 fixed, 1 linear,
// above 1 multiplied by it) up to max_delay; at most max_retry_cnt retries (INFINITE: no limit).
struct reconn_setting_t {
  uint32_t min_delay = 1000;  // ms
  uint32_t max_delay = 60000;
  uint32_t cur_delay = 0;
  uint32_t delay_policy = 2;
  uint32_t max_retry_cnt = INFINITE;
  uint32_t cur_retry_cnt = 0;
};

inline void reconn_setting_reset(reconn_setting_t* s) {
  s->cur_delay = 0;
  s->cur_retry_cnt = 0;
}

// The delay before the next retry; advances the counters.
inline uint32_t reconn_setting_calc_delay(reconn_setting_t* s) {
  ++s->cur_retry_cnt;
  if (s->cur_delay == 0) {
    s->cur_delay = s->min_delay;
  } else if (s->delay_policy == 1) {
    s->cur_delay += s->min_delay;
  } else if (s->delay_policy > 1) {
    s->cur_delay *= s->delay_policy;
  }
  s->cur_delay = std::min(s->cur_delay, s->max_delay);
  return s->cur_delay;
}

// The error a channel carries when its connection could not start (the name did not resolve).
constexpr int ERR_CONNECT_NOT_STARTED = -1022;

template <class TSocketChannel = SocketChannel>
class TcpClientEventLoopTmpl {
 public:
  using TSocketChannelPtr = std::shared_ptr<TSocketChannel>;

  explicit TcpClientEventLoopTmpl(EventLoopPtr loop = nullptr) : loop_(loop ? loop : std::make_shared<EventLoop>()) {}
  virtual ~TcpClientEventLoopTmpl() = default;
  TcpClientEventLoopTmpl(const TcpClientEventLoopTmpl&) = delete;
  TcpClientEventLoopTmpl& operator=(const TcpClientEventLoopTmpl&) = delete;

  const EventLoopPtr& loop() { return loop_; }

  // Records the remote end. An address literal makes the socket at once (its descriptor, or a
  // negative value when the system refuses one); a name waits for the resolver (0).
  int createsocket(int port, const char* host = "127.0.0.1") {
    remote_host = host ? host : "";
    remote_port = port;
    remote_addr = {};
    if (!is_ipaddr(remote_host.c_str())) return 0;
    sockaddr_set_ipport(&remote_addr, remote_host.c_str(), port);
    return createsocket(&remote_addr);
  }

  // A socket for `addr`, with a fresh channel on it; -2 when the system refuses a socket.
  int createsocket(const sockaddr_u* addr) {
    hio_t* io = hio_create_socket(loop_->loop(), addr->sa.sa_family, HIO_TYPE_TCP);
    if (!io) return -2;
    hio_set_peeraddr(io, addr);
    channel = std::make_shared<TSocketChannel>(io);
    return hio_fd(io);
  }

  // Any thread: cancels a pending resolution and a reconnect wait, drops the reconnect
  // setting and closes the channel.
  void closesocket() {
    loop_->runInLoop([this] {
      if (dns_query) loop_->cancelDns(dns_query);
      dns_query = 0;
      if (!channel) return;
      cancelReconnectTimer();
      reconn_setting.reset();
      channel->close();
    });
  }

  void setConnectTimeout(int ms) { connect_timeout = ms; }
  void setAllowHalfOpen(bool allow) { allow_half_open = allow; }
  void setReconnect(const reconn_setting_t* setting) {
    reconn_setting = setting ? std::make_unique<reconn_setting_t>(*setting) : nullptr;
  }
  bool isReconnect() const { return reconn_setting && reconn_setting->cur_retry_cnt > 0; }

  // TLS on every connection; the options (copied, made a client's) or the default context.
  int withTLS(const hssl_ctx_opt_t* opt = nullptr) {
    tls = true;
    if (opt) {
      tls_setting = std::make_unique<hssl_ctx_opt_t>(*opt);
      tls_setting->endpoint = HSSL_CLIENT;
    }
    return 0;
  }

  // Loop thread.
  int startResolveThenConnect() {
    if (remote_port < 0 || remote_host.empty() || is_ipaddr(remote_host.c_str())) return startConnectWithAddr();
    if (dns_query) loop_->cancelDns(dns_query);
    dns_query = 0;
    hdns_options options;
    options.family_mask = 3;
    options.timeout_ms = connect_timeout > 0 ? connect_timeout : 5000;
    options.retries = 2;
    options.use_cache = 1;
    dns_query = loop_->resolveDns(
        remote_host.c_str(), [this](int status, int count, const sockaddr_u* addrs) { onResolved(status, count, addrs); },
        &options);
    if (dns_query != 0) return 0;
    if (remote_addr.sa.sa_family == 0) {
      failConnect();
      return 0;
    }
    return startConnectWithAddr();
  }

  int startConnectWithAddr() {
    if (!channel || !channel->isOpened()) {
      int fd = createsocket(&remote_addr);
      if (fd < 0) {
        hloge("createsocket %s:%d return %d!\n", remote_host.c_str(), remote_port, fd);
        return fd;
      }
    }
    if (channel->status() >= Channel::CONNECTING) return -1;
    hio_t* io = channel->io();
    hio_set_allow_half_open(io, allow_half_open);
    if (connect_timeout) hio_set_connect_timeout(io, connect_timeout);
    if (tls) {
      hio_enable_ssl(io);
      if (tls_setting) {
        int ret = hio_new_ssl_ctx(io, tls_setting.get());
        if (ret != 0) {
          hloge("new SSL_CTX failed: %d", ret);
          closesocket();
          return ret;
        }
      }
      if (!is_ipaddr(remote_host.c_str())) hio_set_hostname(io, remote_host.c_str());
    }
    installBridges();
    return channel->startConnect(connect_timeout);
  }

  // The connection cannot start: onConnection sees a closed channel carrying -1022.
  void failConnect() {
    if (!channel) channel = std::make_shared<TSocketChannel>(nullptr);
    channel->setStatus(Channel::CLOSED);
    channel->setError(ERR_CONNECT_NOT_STARTED);
    if (onConnection) onConnection(channel);
    if (reconn_setting) startReconnect();
  }

  int startReconnect() {
    if (!reconn_setting) return -1;
    if (reconn_setting->max_retry_cnt != INFINITE && reconn_setting->cur_retry_cnt >= reconn_setting->max_retry_cnt) {
      return -2;
    }
    uint32_t delay = reconn_setting_calc_delay(reconn_setting.get());
    hlogi("reconnect... cnt=%d, delay=%d", reconn_setting->cur_retry_cnt, delay);
    reconnect_timer = loop_->setTimeout(static_cast<int>(delay), [this](TimerID id) {
      if (reconnect_timer == id) reconnect_timer = INVALID_TIMER_ID;
      if (channel && channel->isOpened()) return;
      startResolveThenConnect();
    });
    return 0;
  }

  void cancelReconnectTimer() {
    if (reconnect_timer == INVALID_TIMER_ID) return;
    loop_->killTimer(reconnect_timer);
    reconnect_timer = INVALID_TIMER_ID;
  }

  TSocketChannelPtr channel;
  std::string remote_host;
  int remote_port = 0;
  sockaddr_u remote_addr{};
  int connect_timeout = HIO_DEFAULT_CONNECT_TIMEOUT;
  bool tls = false;
  std::unique_ptr<hssl_ctx_opt_t> tls_setting;
  std::unique_ptr<reconn_setting_t> reconn_setting;
  uint64_t dns_query = 0;
  TimerID reconnect_timer = INVALID_TIMER_ID;
  bool allow_half_open = false;

  std::function<void(const TSocketChannelPtr&)> onConnection;
  std::function<void(const TSocketChannelPtr&, Buffer*)> onMessage;
  std::function<void(const TSocketChannelPtr&)> onEnd;
  std::function<void(const TSocketChannelPtr&, Buffer*)> onWriteComplete;

 private:
  void onResolved(int status, int count, const sockaddr_u* addrs) {
    dns_query = 0;
    if (status == 0 && count > 0) {
      remote_addr = addrs[0];
      sockaddr_set_port(&remote_addr, remote_port);
      startConnectWithAddr();
      return;
    }
    if (remote_addr.sa.sa_family != 0) {
      startConnectWithAddr();  // the address an earlier resolution gave
      return;
    }
    hloge("resolve %s failed, status=%d", remote_host.c_str(), status);
    failConnect();
  }

  // The channel's callbacks, bridged to the client's; the channel is reached through a weak
  // pointer so that a bridge never keeps it alive.
  void installBridges() {
    std::weak_ptr<TSocketChannel> weak = channel;
    channel->onconnect = [this, weak] {
      TSocketChannelPtr ch = weak.lock();
      if (!ch) return;
      ch->startRead();
      if (onConnection) onConnection(ch);
      if (reconn_setting) reconn_setting_reset(reconn_setting.get());
    };
    channel->onread = [this, weak](Buffer* buf) {
      if (TSocketChannelPtr ch = weak.lock(); ch && onMessage) onMessage(ch, buf);
    };
    channel->onend = [this, weak] {
      if (TSocketChannelPtr ch = weak.lock(); ch && onEnd) onEnd(ch);
    };
    channel->onwrite = [this, weak](Buffer* buf) {
      if (TSocketChannelPtr ch = weak.lock(); ch && onWriteComplete) onWriteComplete(ch, buf);
    };
    channel->onclose = [this, weak] {
      TSocketChannelPtr ch = weak.lock();
      if (!ch) return;
      ch->setStatus(Channel::CLOSED);
      if (onConnection) onConnection(ch);
      if (reconn_setting) startReconnect();
    };
  }

  EventLoopPtr loop_;
};

// A TCP client that, made without a loop, runs its own loop thread.
template <class TSocketChannel = SocketChannel>
class TcpClientTmpl : private EventLoopThread, public TcpClientEventLoopTmpl<TSocketChannel> {
 public:
  explicit TcpClientTmpl(EventLoopPtr loop = nullptr)
      : EventLoopThread(loop), TcpClientEventLoopTmpl<TSocketChannel>(EventLoopThread::loop()), own_thread_(!loop) {}
  ~TcpClientTmpl() override { stop(true); }

  const EventLoopPtr& loop() { return EventLoopThread::loop(); }

  // Any thread: connects on the client's loop, starting its thread first when it has one.
  void start(bool wait_threads_started = true) {
    if (isRunning()) {
      loop()->runInLoop([this] { this->startResolveThenConnect(); });
    } else {
      EventLoopThread::start(wait_threads_started, [this] {
        this->startResolveThenConnect();
        return 0;
      });
    }
  }

  void stop(bool wait_threads_stopped = true) {
    if (own_thread_) EventLoopThread::stop(wait_threads_stopped);
  }

 private:
  bool own_thread_;
};

using TcpClient = TcpClientTmpl<SocketChannel>;

}  // namespace hv
