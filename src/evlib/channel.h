#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "evlib/hio.h"

namespace hv {

// Bytes handed to a callback; valid only during the call.
struct Buffer {
  void* base = nullptr;
  size_t len = 0;
  void* data() const { return base; }
  size_t size() const { return len; }
};

// One connection on a loop. The channel remembers the id its io had when it was made, so a
// channel whose io was closed and reused for another socket counts as closed and never
// touches that socket.
class Channel {
 public:
  enum Status {
    OPENED = 0,
    CONNECTING = 1,
    CONNECTED = 2,
    DISCONNECTED = 3,
    CLOSED = 4,
  };

  explicit Channel(hio_t* io = nullptr);
  virtual ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  hio_t* io() const { return io_; }
  uint32_t id() const { return id_; }
  int status() const { return status_.load(); }
  void setStatus(int status) { status_.store(status); }
  // The channel's own error (a connection that could not start), else the io's.
  int error() const { return error_ != 0 ? error_ : io_ ? hio_error(io_) : 0; }
  void setError(int error) { error_ = error; }

  // Has an io, a status below DISCONNECTED, and the io is open and still the one recorded.
  bool isOpened() const;
  bool isClosed() const { return !isOpened(); }

  // Any thread; as hio_write, -1 when the channel is not open.
  int write(const void* data, size_t size);
  // As write, taking the bytes over for what has to wait in the queue.
  int write(hio_bytes&& bytes);
  int startRead();
  int stopRead();
  // -1 when not open. Otherwise the status becomes CLOSED and the io is closed: posted to its
  // loop when `async`, else at once (after its queued bytes, see hio_close). Without a close
  // handler the io's close notification is detached first, so a later close of the io never
  // reaches a channel that may be gone. With `ended` the close ends a finished exchange
  // (hio_close_ended).
  int close(bool async = false, bool ended = false);

  std::function<void(Buffer*)> onread;
  std::function<void(Buffer*)> onwrite;
  std::function<void()> onclose;
  // The peer ended its data on a half-open connection (see hio_set_allow_half_open).
  std::function<void()> onend;

 protected:
  static Channel* from(hio_t* io);
  static void on_read(hio_t* io, void* buf, int readbytes);
  static void on_write(hio_t* io, const void* buf, int writebytes);
  static void on_close(hio_t* io);
  static void on_end(hio_t* io);
  void detach();

  hio_t* io_ = nullptr;
  uint32_t id_ = 0;
  int error_ = 0;
  std::atomic<int> status_{CLOSED};
};

class SocketChannel : public Channel {
 public:
  using Channel::Channel;

  bool isConnected() const { return status() == CONNECTED && isOpened(); }
  // Starts connecting to the io's peer address; the status becomes CONNECTING and then
  // CONNECTED (onconnect runs), or the close handler reports the failure.
  int startConnect(int timeout_ms = 0);
  int setNoDelay(bool on) { return io_ ? tcp_nodelay(hio_fd(io_), on) : -1; }
  int setKeepAlive(bool on, int delay_ms) { return io_ ? tcp_keepalive(hio_fd(io_), on, delay_ms) : -1; }

  std::function<void()> onconnect;

 private:
  static void on_connect(hio_t* io);
};

}  // namespace hv
