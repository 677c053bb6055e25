#pragma once

// Streaming exchanges of the asynchronous HTTP client: one HTTP/1 request whose body the
// caller writes piece by piece after the request has started. The caller's operations only
// record an item and post it to the client's loop, where items are framed, written and
// accounted for; write events, socket events and the response come back on that loop.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "evlib/channel.h"
#include "evlib/hssl.h"
#include "evlib/http_message.h"

// Called once per request on the client's loop thread: the response, or null on failure.
using HttpResponseCallback = std::function<void(const HttpResponsePtr&)>;

namespace hv {

class AsyncHttpClient;

struct HttpClientExchangeOptions {
  uint64_t high_water_mark = 16384;  // bytes; 0 counts as 1
  hssl_ctx_t ssl_ctx = nullptr;      // null: the C client's context, else the default client context
  std::string sni_host;              // empty: the request's host unless it is a literal address
  std::string connect_host;          // empty: the request's host
  int family = 0;                    // 0 any, 4 IPv4 only, 6 IPv6 only
  std::string local_host;
  int local_port = 0;
  bool set_host = true;  // false: no "Host" header is sent
  bool no_delay = false;
  bool keep_alive = false;
  int keep_alive_delay_ms = 0;
};

struct HttpClientExchangeWriteEvent {
  uint64_t token = 0;
  int kind = 0;  // 0 head, 1 data, 2 end
  uint64_t bytes = 0;
  uint64_t queued_bytes = 0;
  int error = 0;
};

struct HttpClientExchangeSocketEvent {
  // 0 socket ready, 1 connected, 2 closed, 3 socket option failure, 4 peer ended its data,
  // 5 reset while a response read to the close was arriving (before that response ends),
  // 6 the response could not be parsed (`parse_error` names why), 7 a read that did not
  // complete the response was parsed (no addresses)
  int type = 0;
  const char* parse_error = nullptr;
  const char* parse_reason = nullptr;
  hio_t* io = nullptr;  // valid during the callback only
  std::string local_address;
  int local_port = 0;
  std::string remote_address;
  int remote_port = 0;
  int family = 0;
  bool reused = false;
  int error = 0;
};

struct HttpClientExchangeCallbacks {
  HttpResponseCallback on_response;
  std::function<void(const HttpClientExchangeWriteEvent&)> on_write;
  std::function<void(const HttpClientExchangeSocketEvent&)> on_socket;
};

struct HttpClientExchangeWriteResult {
  bool accepted = false;
  bool below_high_water = false;
  uint64_t queued_bytes = 0;
};

// Item kinds and the codes of write events and exchange closes.
enum {
  HTTP_EXCHANGE_ITEM_HEAD = 0,
  HTTP_EXCHANGE_ITEM_DATA = 1,
  HTTP_EXCHANGE_ITEM_END = 2,
};
constexpr int ERR_NULL_POINTER = 1002;
constexpr int ERR_INVALID_PARAM_CONTENT = 1011;  // both framing headers, or an empty/negative length
constexpr int ERR_INVALID_PROTOCOL = 1018;       // not HTTP/1, or a transfer coding other than chunked
constexpr int ERR_INVALID_CONTENT_LENGTH = 1021;
constexpr int ERR_BODY_OVER_LENGTH = 1022;
constexpr int ERR_BODY_UNDER_LENGTH = 1023;
constexpr int ERR_PARSE = 1024;
constexpr int ERR_EXCHANGE_CLOSED = 1400;
constexpr int ERR_WRITE_FAILED = -1017;
constexpr int ERR_RESOLVE = -1022;

class HttpClientExchange {
 public:
  struct Impl;
  explicit HttpClientExchange(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};
using HttpClientExchangePtr = std::shared_ptr<HttpClientExchange>;

// The state of one exchange. The caller's operations touch only the flags under `mutex`, the
// TCP settings and the queued-byte counter; everything else belongs to the loop thread.
struct HttpClientExchange::Impl {
  struct Item {
    int kind = 0;
    uint64_t token = 0;
    hio_bytes data;
    bool report = true;
  };
  struct InFlight {
    int kind = 0;
    uint64_t token = 0;
    uint64_t bytes = 0;        // body bytes
    uint64_t unconfirmed = 0;  // wire bytes not yet confirmed written
    bool report = true;
  };

  HttpClientExchangeOptions options;
  HttpClientExchangeCallbacks callbacks;
  AsyncHttpClient* owner = nullptr;  // identity only: operations through another client are refused
  std::mutex mutex;
  std::atomic<uint64_t> queued_bytes{0};
  bool ended = false;
  bool aborted = false;
  std::atomic<bool> open{true};
  std::atomic<bool> no_delay{false};
  std::atomic<bool> keep_alive{false};
  std::atomic<int> keep_alive_delay_ms{0};
  HttpRequestPtr req;

  // Loop thread only.
  std::weak_ptr<SocketChannel> channel;
  std::deque<Item> pending;
  std::deque<InFlight> inflight;
  bool connected = false;
  bool reused = false;
  bool emitted[3] = {false, false, false};
  bool head_sent = false;
  bool chunked = false;
  bool fixed_length = false;
  uint64_t content_length = 0;
  uint64_t body_written = 0;
  bool end_sent = false;
  bool read_paused = false;  // the owner has not taken the body read so far
  // The response came before the body went out: the exchange goes on for the body alone,
  // until it is out (the connection then closes) or the connection fails, and the response
  // is delivered as the exchange ends.
  bool answered = false;

  void subtract_queued(uint64_t n);
  void report(int kind, uint64_t token, uint64_t bytes, int error);
};

}  // namespace hv
