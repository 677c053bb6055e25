#pragma once

// A client WebSocket connection: a TCP channel that writes masked frames. A message goes out
// under the channel's write lock, so the frames of two messages sent from different threads
// never interleave.

#include <cstdint>
#include <mutex>
#include <string>

#include "evlib/channel.h"
#include "evlib/websocket_frame.h"

namespace hv {

class WebSocketChannel : public SocketChannel {
 public:
  using SocketChannel::SocketChannel;

  // Held frames stay below this many bytes: a batch is a handful of small messages.
  static constexpr size_t kMaxHeldBytes = 65536;

  // Any thread. A message of WS_SPLIT_THRESHOLD bytes or more goes out as frames of at most
  // WS_MAX_FRAME_PAYLOAD bytes (the first with the opcode, the rest continuations, the last
  // final); a shorter one as one final frame. The bytes written, or -1 (the channel is not
  // open, or the write failed).
  //
  // With `hold`, a short text or binary message is framed but kept back for flushHeld() (and
  // `*held` set) while the socket has nothing queued and the held frames stay below
  // kMaxHeldBytes; the result is then its frames' length. Otherwise, and for every send
  // without `hold`, the held frames go first in the same write: frames always leave in the
  // order they were sent.
  int send(const void* data, size_t len, uint8_t opcode = WS_OPCODE_BINARY, bool hold = false,
           bool* held = nullptr);
  // Any thread: writes the held frames in one write. Their bytes, 0 when none were held, or
  // -1 (the channel closed meanwhile, or the write failed).
  int flushHeld();

  // The opcode of the last complete data message received (text or binary).
  uint8_t opcode() const { return opcode_; }
  void setOpcode(uint8_t opcode) { opcode_ = opcode; }

  // A close frame has been sent on this connection.
  bool closeSent() const;

 private:
  // Under the write lock: writes frame_buf_ (held frames and the new ones) and empties it.
  int writeFrames();

  mutable std::mutex write_mutex_;
  std::string frame_buf_;  // held frames, then the frames of the message being sent
  bool close_sent_ = false;
  uint8_t opcode_ = WS_OPCODE_TEXT;
};

}  // namespace hv
