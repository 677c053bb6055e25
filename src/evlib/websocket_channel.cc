#include "evlib/websocket_channel.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace hv {

namespace {

// Masks come from a per-thread pool that one RAND_bytes call fills: drawing four bytes at a
// time costs the generator's whole call overhead (and a getpid) per frame, more than the rest
// of a small frame's send.
void new_mask(uint8_t mask[4]) {
  struct Pool {
    uint8_t bytes[1024];
    size_t used = sizeof bytes;
  };
  thread_local Pool pool;
  if (pool.used == sizeof pool.bytes) {
    if (RAND_bytes(pool.bytes, sizeof pool.bytes) != 1) {
      // Masks only keep intermediaries from reading frames as something else; a weaker source
      // is still better than refusing to send.
      static thread_local uint32_t state = 0x9E3779B9u ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&state));
      state = state * 1664525u + 1013904223u;
      for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(state >> (8 * i));
      return;
    }
    pool.used = 0;
  }
  std::memcpy(mask, pool.bytes + pool.used, 4);
  pool.used += 4;
}

bool is_data_opcode(uint8_t opcode) {
  return opcode == WS_OPCODE_TEXT || opcode == WS_OPCODE_BINARY || opcode == WS_OPCODE_CONTINUE;
}

}  // namespace

int WebSocketChannel::send(const void* data, size_t len, uint8_t opcode, bool hold, bool* held) {
  std::lock_guard lock(write_mutex_);
  if (!isOpened()) return -1;
  const size_t held_bytes = frame_buf_.size();
  const auto* p = static_cast<const char*>(data);
  uint8_t mask[4];
  if (len < WS_SPLIT_THRESHOLD) {
    new_mask(mask);
    ws_append_frame(frame_buf_, p, len, opcode, true, mask);
  } else {
    frame_buf_.reserve(held_bytes + len + (len / WS_MAX_FRAME_PAYLOAD + 1) * WS_MAX_HEADER_SIZE);
    for (size_t off = 0; off < len; off += WS_MAX_FRAME_PAYLOAD) {
      const size_t n = std::min(WS_MAX_FRAME_PAYLOAD, len - off);
      new_mask(mask);
      ws_append_frame(frame_buf_, p + off, n, off == 0 ? opcode : static_cast<uint8_t>(WS_OPCODE_CONTINUE), off + n == len, mask);
    }
  }
  if (hold && len < WS_SPLIT_THRESHOLD && is_data_opcode(opcode) && frame_buf_.size() < kMaxHeldBytes &&
      hio_write_bufsize(io_) == 0) {
    if (held) *held = true;
    return static_cast<int>(frame_buf_.size() - held_bytes);
  }
  if (opcode == WS_OPCODE_CLOSE) close_sent_ = true;
  const int rc = writeFrames();
  // The held frames are part of this write; the caller's count is its own message's.
  return rc < 0 ? rc : rc - static_cast<int>(held_bytes);
}

int WebSocketChannel::flushHeld() {
  std::lock_guard lock(write_mutex_);
  if (frame_buf_.empty()) return 0;
  if (!isOpened()) {
    frame_buf_.clear();
    return -1;
  }
  return writeFrames();
}

int WebSocketChannel::writeFrames() {
  const int rc = write(frame_buf_.data(), frame_buf_.size());
  frame_buf_.clear();
  if (frame_buf_.capacity() > WS_SPLIT_THRESHOLD * 4) std::string().swap(frame_buf_);
  return rc;
}

bool WebSocketChannel::closeSent() const {
  std::lock_guard lock(write_mutex_);
  return close_sent_;
}

}  // namespace hv
