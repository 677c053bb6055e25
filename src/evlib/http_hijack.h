#pragma once

// Connections taken away from HTTP after the head of an upgrade or CONNECT request. The
// server's upgrade handler receives the request and a handle; its owner accepts the
// connection as a raw byte stream or closes it, from any thread and at any time. Once
// accepted, bytes flow through the raw channel: a data callback for input, a close callback,
// pause and resume of reading, and writes from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "evlib/hio.h"

class HttpHandler;

namespace hv {

namespace detail {

// Shared by the connection's handler, the handle and the raw channel.
struct HttpHijackState {
  enum { kPending = 0, kAccepted = 1, kClosed = 3 };

  std::mutex mutex;  // guards every field below; `state` is also changed atomically
  std::atomic<int> state{kPending};
  hloop_t* loop = nullptr;
  hio_t* io = nullptr;  // null once the connection closed
  uint32_t io_id = 0;
  HttpHandler* handler = nullptr;  // null once the connection closed
  std::string head;                // bytes that came after the request head in the same input
  std::string pending;             // input not yet given to the data callback
  std::function<void(const char* data, size_t len)> data_cb;
  std::function<void()> close_cb;
  std::function<void()> end_cb;
  bool input_ended = false;  // the peer half-closed; told once its input before is delivered
  bool end_notified = false;
  bool closed = false;
  bool close_notified = false;
  bool reading = false;
  // Reading stopped because input piled up with nobody to take it.
  bool capped = false;
};

// Operations posted to the connection's loop.
enum HttpHijackOp : int32_t {
  kHijackAccept = 0,
  kHijackClose = 2,
  kHijackResume = 3,
  kHijackPause = 4,
  kHijackDeliver = 5,
};

// Input that waits for a data callback stops reading at this size (and resumes once taken).
constexpr size_t kHijackPendingCap = 1024 * 1024;

// 0 when the operation went to the loop; -1 when the connection is gone.
int post_hijack_op(const std::shared_ptr<HttpHijackState>& st, HttpHijackOp op);
// Loop thread: bytes read from a hijacked connection. The byte count, or -1 without a state.
int hijack_input(const std::shared_ptr<HttpHijackState>& st, const char* data, size_t len);
// Loop thread: the peer ended its data (a half-close); the end callback hears of it after
// the input before it. -1 when nobody listens for the end (the connection then closes).
int hijack_input_end(const std::shared_ptr<HttpHijackState>& st);
// Loop thread: the connection of `handler` closed.
void hijack_closed(const std::shared_ptr<HttpHijackState>& st, HttpHandler* handler);

}  // namespace detail

class HttpRawChannel {
 public:
  explicit HttpRawChannel(std::shared_ptr<detail::HttpHijackState> st) : st_(std::move(st)) {}

  // Any thread. Runs on the loop thread for every read once accepted; input that came before
  // is delivered first. Dropped when the connection already closed.
  void setDataCallback(std::function<void(const char* data, size_t len)> cb);
  // Any thread. Runs once on the loop thread when the connection closes; at once, on the
  // calling thread, when it already has.
  void setCloseCallback(std::function<void()> cb);
  // Any thread, before accepting. Runs once on the loop thread when the peer ends its data,
  // after the data callback had all the input before; the connection stays open for writes
  // until it is closed.
  void setEndCallback(std::function<void()> cb);
  // Any thread, written from the calling thread: the byte count written or queued; -1 before
  // acceptance, after close, for null data with a length or for more than 2147483647 bytes.
  int write(const void* data, size_t len);
  // Resume or pause reading; -1 unless accepted and open.
  int startRead();
  int stopRead();
  // 0 when the close was posted; -1 when already closed.
  int close();

 private:
  std::shared_ptr<detail::HttpHijackState> st_;
};
using HttpRawChannelPtr = std::shared_ptr<HttpRawChannel>;

class HttpUpgradeHandle {
 public:
  explicit HttpUpgradeHandle(std::shared_ptr<detail::HttpHijackState> st)
      : st_(st), channel_(std::make_shared<HttpRawChannel>(st)) {}

  // 0 when the connection moved from pending to accepted (the accept is posted to the loop);
  // -1 when it was already accepted or closed, or is gone.
  int accept();
  // Closes the connection through the raw channel; only posts work to the loop.
  int close() { return channel_->close(); }
  // The bytes that arrived after the request head with it.
  const std::string& head() const { return st_->head; }
  const HttpRawChannelPtr& channel() const { return channel_; }

 private:
  std::shared_ptr<detail::HttpHijackState> st_;
  HttpRawChannelPtr channel_;
};

}  // namespace hv
