#pragma once

// WebSocket framing for the client side: frame headers read and written, client frames
// masked, and a streaming parser that reassembles messages within a size limit. The limit is
// checked on each declared frame length and on the running total of a fragmented message, so
// a peer can never make the parser allocate more than the limit, whatever it announces.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace hv {

enum ws_opcode : uint8_t {
  WS_OPCODE_CONTINUE = 0x0,
  WS_OPCODE_TEXT = 0x1,
  WS_OPCODE_BINARY = 0x2,
  WS_OPCODE_CLOSE = 0x8,
  WS_OPCODE_PING = 0x9,
  WS_OPCODE_PONG = 0xA,
};

// Outgoing messages of this size or more are split into frames of at most the frame size.
constexpr size_t WS_SPLIT_THRESHOLD = 65536;
constexpr size_t WS_MAX_FRAME_PAYLOAD = 65535;
constexpr size_t WS_MAX_HEADER_SIZE = 14;

struct ws_frame_header {
  bool fin = false;
  uint8_t rsv = 0;  // the three reserved bits, as bits 0..2
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t mask[4] = {0, 0, 0, 0};
  uint64_t payload_length = 0;
  size_t header_length = 0;
};

enum class ws_header_status { complete, incomplete, overflow };

// Reads the frame header at the start of `data`. `overflow`: the header plus the declared
// length does not fit in 64 bits.
ws_header_status ws_parse_header(const uint8_t* data, size_t len, ws_frame_header* out);

// Appends one frame to `out`: the header (masked when `mask` is given) and the payload, masked
// with it.
void ws_append_frame(std::string& out, const void* payload, size_t len, uint8_t opcode, bool fin, const uint8_t* mask);

// XORs `len` bytes with the mask, starting at byte `offset` of the mask cycle.
void ws_apply_mask(uint8_t* data, size_t len, const uint8_t mask[4], size_t offset = 0);

// Parses what a server sends. Data messages (text, binary, fragmented or not) arrive whole
// through on_message; control frames through on_control. A frame or message longer than the
// limit reaches on_too_big once; its bytes are then skipped (never stored) and parsing goes
// on after it, so a close that follows is still seen.
class WebSocketParser {
 public:
  enum class Result { ok, protocol_error };

  explicit WebSocketParser(uint64_t max_payload = UINT64_MAX) : max_payload_(max_payload) {}

  void set_max_payload(uint64_t max_payload) { max_payload_ = max_payload; }

  // Feeds received bytes; a protocol error (reserved bits, an unknown opcode, a masked frame,
  // a bad control frame, a close code no endpoint sends, a continuation out of place) stops
  // the parser for good.
  Result feed(const char* data, size_t len);
  // The close code that answers the protocol error: 1007 for a close reason that is not
  // UTF-8, else 1002.
  uint16_t failure_code() const { return failure_code_; }

  std::function<void(uint8_t opcode, std::string& message)> on_message;
  std::function<void(uint8_t opcode, std::string_view payload)> on_control;
  std::function<void(uint64_t length)> on_too_big;

 private:
  Result fail(uint16_t code = 1002) {
    failed_ = true;
    failure_code_ = code;
    return Result::protocol_error;
  }
  Result begin_frame();
  void end_frame();
  bool close_payload_ok();

  uint64_t max_payload_;
  std::string head_;  // header bytes while a header is incomplete
  ws_frame_header frame_;
  bool in_frame_ = false;
  uint64_t frame_done_ = 0;  // payload bytes of the current frame taken so far
  bool skipping_ = false;    // the current frame belongs to an oversized message
  uint8_t message_opcode_ = 0;  // opcode of the message in progress, 0 when none
  bool message_oversized_ = false;
  std::string message_;
  std::string control_;
  bool failed_ = false;
  uint16_t failure_code_ = 1002;
};

}  // namespace hv
