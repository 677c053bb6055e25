/*
 * Turns one message into masked WebSocket frames and hands them to the channel as a single write.
 * The open check, the shared frame buffer, the close flag and the write itself all sit under one
 * mutex, so messages sent from several threads cannot mix their frames.
 */
#include "net/evlib/websocket_channel.h"

#include <openssl/rand.h>

#include <algorithm>

namespace hv {

namespace {

void new_mask(uint8_t mask[4]) {
  if (RAND_bytes(mask, 4) != 1) {
    // Masks only keep intermediaries from reading frames as something else; a weaker source
    // is still better than refusing to send.
    static thread_local uint32_t state = 0x9E3779B9u ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&state));
    state = state * 1664525u + 1013904223u;
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(state >> (8 * i));
  }
}

}  // namespace

int WebSocketChannel::send(const void* data, size_t len, uint8_t opcode) {
  std::lock_guard lock(write_mutex_);
  if (!isOpened()) return -1;
  frame_buf_.clear();
  const auto* p = static_cast<const char*>(data);
  uint8_t mask[4];
  if (len < WS_SPLIT_THRESHOLD) {
    new_mask(mask);
    ws_append_frame(frame_buf_, p, len, opcode, true, mask);
  } else {
    // The division rounds down, so the added one leaves header room for a shorter last frame.
    frame_buf_.reserve(len + (len / WS_MAX_FRAME_PAYLOAD + 1) * WS_MAX_HEADER_SIZE);
    for (size_t off = 0; off < len; off += WS_MAX_FRAME_PAYLOAD) {
      const size_t n = std::min(WS_MAX_FRAME_PAYLOAD, len - off);
      new_mask(mask);
      // The first frame carries the opcode and later ones continue it; the final flag is set once
      // off + n reaches len.
      ws_append_frame(frame_buf_, p + off, n, off == 0 ? opcode : static_cast<uint8_t>(WS_OPCODE_CONTINUE), off + n == len, mask);
    }
  }
  if (opcode == WS_OPCODE_CLOSE) close_sent_ = true;
  const int rc = write(frame_buf_.data(), frame_buf_.size());
  // clear() would keep the capacity, so swapping with an empty string is what releases a large
  // buffer.
  if (frame_buf_.capacity() > WS_SPLIT_THRESHOLD * 4) std::string().swap(frame_buf_);
  return rc;
}

bool WebSocketChannel::closeSent() const {
  std::lock_guard lock(write_mutex_);
  return close_sent_;
}

}  // namespace hv
