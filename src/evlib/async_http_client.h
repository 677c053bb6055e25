#pragma once

// The asynchronous HTTP/1 client: requests handed over from any thread, responses delivered
// on the client's own loop thread. Host names go to the loop's resolver, idle keep-alive
// connections wait in a pool under a key naming the remote end, redirects and retries run
// again through the same task start, and every request's time-out counts from the moment it
// was handed over (waiting in the queue and resolving included).

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "evlib/channel.h"
#include "evlib/event_loop_thread.h"
#include "evlib/http_client_exchange.h"
#include "evlib/http_message.h"
#include "evlib/http_parser.h"
#include "evlib/sockaddr_u.h"

namespace hv {

struct HttpClientIdleCloseEvent {
  std::string key;
  int fd = -1;
  int error = 0;
  bool peer_ended = false;  // the peer ended its data: the close is its, not ours
};
using HttpClientIdleCloseCallback = std::function<void(const HttpClientIdleCloseEvent&)>;

// One request on its way: shared by the queue, the connection and the timers.
struct HttpClientTask {
  HttpRequestPtr req;
  HttpResponseCallback cb;
  uint64_t start_time = 0;  // µs, when the request was handed over; kept across redirects and retries
  HttpClientExchangePtr exchange;
  int redirects = 0;  // hops followed so far
};
using HttpClientTaskPtr = std::shared_ptr<HttpClientTask>;

// The state of one connection, kept beside its channel.
struct HttpClientContext {
  HttpClientTaskPtr task;
  HttpResponsePtr resp;
  std::shared_ptr<HttpParser> parser;
  TimerID timer_id = INVALID_TIMER_ID;
  std::string key;

  void cancelTimer();
  void cancelTask();
  void callback();
  void successCallback();
  void errorCallback();
};

// Redirect hops followed before the redirect response itself is delivered.
constexpr int kMaxRedirects = 10;

class AsyncHttpClient : private EventLoopThread, public std::enable_shared_from_this<AsyncHttpClient> {
 public:
  // Starts the client's loop thread and returns once the loop runs. Always made through a
  // shared pointer: the loop's callbacks hold the client weakly.
  AsyncHttpClient();
  ~AsyncHttpClient();

  // Ends the loop and, unless called on the loop's own thread, waits for that thread; the
  // close handling of connections still open runs before it returns. What is sent afterwards
  // is dropped. Its owner calls it before letting go, so the thread ends where someone waits
  // for it, even when a handler on the loop holds the client at that moment.
  void stopLoop();

  using EventLoopThread::loop;

  // Any thread. 0 when queued; -1 (the callback dropped uncalled) without a loop or request.
  int send(const HttpRequestPtr& req, HttpResponseCallback resp_cb);
  // Loop thread: starts a task (also for retries and redirects).
  void sendInLoop(const HttpClientTaskPtr& task);
  // The two halves of a task start, before and after name resolution: 0 under way, else the
  // failure code.
  int doTask(const HttpClientTaskPtr& task);
  int doTaskWithAddr(const HttpClientTaskPtr& task, const sockaddr_u* addr);

  // Streaming exchanges; any thread.
  HttpClientExchangePtr openExchange(const HttpRequestPtr& req, HttpClientExchangeCallbacks callbacks,
                                     const HttpClientExchangeOptions& options);
  HttpClientExchangeWriteResult writeExchange(const HttpClientExchangePtr& exchange, uint64_t token,
                                              const void* data, size_t len);
  // As above, taking the bytes over.
  HttpClientExchangeWriteResult writeExchange(const HttpClientExchangePtr& exchange, uint64_t token, hio_bytes data);
  HttpClientExchangeWriteResult endExchange(const HttpClientExchangePtr& exchange, uint64_t token);
  HttpClientExchangeWriteResult flushExchangeHeaders(const HttpClientExchangePtr& exchange, uint64_t token);
  bool abortExchange(const HttpClientExchangePtr& exchange);
  bool setExchangeKeepAlive(const HttpClientExchangePtr& exchange, bool enable, int delay_ms);
  bool setExchangeNoDelay(const HttpClientExchangePtr& exchange, bool enable);
  // Stops reading the exchange's connection until resumed, so a response body arrives no
  // faster than its reader takes it. The exchange's end resumes reading for the pool.
  bool pauseExchangeRead(const HttpClientExchangePtr& exchange);
  bool resumeExchangeRead(const HttpClientExchangePtr& exchange);

  // Any thread: after what was posted before it, closes every connection, empties the pool
  // and drops the idle-close callback, so that the client serves its next requests as a new
  // one would (over new connections) while its loop thread stays.
  void resetConnections();

  // Called on the loop thread when an idle pooled connection closes. Set before the first
  // request.
  HttpClientIdleCloseCallback idle_close_cb;

 private:
  // Holds the client while one of its connection handlers runs, so that a caller dropping its
  // last reference inside a callback does not destroy the client under the handler. When the
  // hold turns out to be the last reference, the release is posted to the loop, so the client
  // ends outside the handler's channel (on its loop thread, where its thread is detached).
  class Hold {
   public:
    explicit Hold(AsyncHttpClient* client) : self_(client->weak_from_this().lock()) {}
    ~Hold() {
      if (!self_ || self_.use_count() != 1) return;
      EventLoopPtr loop = self_->loop();
      if (loop) loop->queueInLoop([last = std::move(self_)] {});
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::shared_ptr<AsyncHttpClient> self_;
  };

  // The TCP options an exchange asks of its socket.
  struct TcpSettings {
    bool no_delay = false;
    bool keep_alive = false;
    int keep_alive_delay_ms = 0;
    bool operator==(const TcpSettings&) const = default;
  };
  struct Connection {
    std::shared_ptr<SocketChannel> channel;
    std::unique_ptr<HttpClientContext> ctx;
    // What the socket's options were last set to: a pooled connection whose next exchange
    // asks for the same costs no system call.
    std::optional<TcpSettings> tcp;
    // The local address once connected, read once: it stays while the connection does.
    std::optional<sockaddr_u> local;
  };
  using Impl = HttpClientExchange::Impl;

  Connection* findConnection(int fd);
  std::string poolKey(const HttpClientTask& task, const sockaddr_u* addr) const;
  int newConnection(const HttpClientTask& task, const sockaddr_u* addr, const std::string& key);
  void installHandlers(int fd);
  void armTimeout(int fd, const HttpClientTask& task);
  // A response for the request, with the caller's parser-event hook lent to it.
  static HttpResponsePtr newResponse(HttpRequest& req);
  void sendRequest(int fd);
  void onConnect(int fd);
  void onRead(int fd, const void* data, size_t len);
  void onClose(int fd);
  bool followRedirect(Connection& conn);
  void removeConnection(int fd);
  void failStart(const HttpClientTaskPtr& task, int code);
  void onResolved(const HttpClientTaskPtr& task, int port, int status, int count, const sockaddr_u* addrs);

  // Exchanges, loop thread.
  Impl* ownedImpl(const HttpClientExchangePtr& exchange) const;
  void postItem(const std::shared_ptr<Impl>& ex, Impl::Item item);
  void startExchange(int fd);
  void pump(const std::shared_ptr<Impl>& ex);
  void setExchangeReading(const std::shared_ptr<Impl>& ex, bool reading);
  int sendHead(const std::shared_ptr<Impl>& ex, bool body_expected, uint64_t token, bool report);
  int writeItem(const std::shared_ptr<Impl>& ex, int kind, uint64_t token, uint64_t bytes, hio_bytes wire,
                bool report);
  void closeExchange(const std::shared_ptr<Impl>& ex, int code);
  // Closes the connection of an answered exchange once its body is out.
  static void closeWhenBodyOut(const std::shared_ptr<Impl>& ex);
  void emitSocketEvent(Impl& ex, int type, hio_t* io, int error, const char* parse_error = nullptr,
                       const char* parse_reason = nullptr);
  static TcpSettings wantedTcpSettings(const Impl& ex);
  // Sets the exchange's options on the socket unless the connection already has them
  // (always with `force`).
  int applyTcpSettings(Impl& ex, int fd, bool force = false);
  const sockaddr_u* localAddressOf(hio_t* io);
  void reapplyTcpSettings(const std::shared_ptr<Impl>& ex);
  static void confirmWritten(const std::shared_ptr<Impl>& ex, size_t bytes);

  std::map<int, Connection> channels_;
  std::map<std::string, std::list<int>> conn_pools_;
};

using AsyncHttpClientPtr = std::shared_ptr<AsyncHttpClient>;

// The URL as log lines show it: scheme, host, port and path, never the query or user
// information, which may carry secrets.
std::string http_client_log_url(const std::string& url);

}  // namespace hv
