/*
 * Encodes WebSocket frames and rebuilds messages from a byte stream that may be cut at arbitrary
 * points. The parser's feed alternates between two states: it gathers header bytes until
 * ws_parse_header completes, then takes payload until the declared length is reached. begin_frame
 * checks each header against the message in progress and decides whether its bytes are stored or
 * skipped, and end_frame hands finished data to the callbacks. Control payloads have their own
 * buffer, so a ping between two fragments leaves the partial message intact. After a failure, feed
 * refuses further input.
 */
#include "evlib/websocket_frame.h"

#include <algorithm>
#include <cstring>

#include "common/utf.h"

namespace hv {

// `out` is written only on `complete`. For the bytes 82 7E 01 00 the length code is 126, so the
// next two bytes give 256 and header_length is 4.
ws_header_status ws_parse_header(const uint8_t* data, size_t len, ws_frame_header* out) {
  if (len < 2) return ws_header_status::incomplete;
  ws_frame_header h;
  h.fin = (data[0] & 0x80) != 0;
  h.rsv = static_cast<uint8_t>((data[0] >> 4) & 0x07);
  h.opcode = data[0] & 0x0F;
  h.masked = (data[1] & 0x80) != 0;
  const uint8_t code = data[1] & 0x7F;
  size_t pos = 2;
  if (code == 126) {
    if (len < pos + 2) return ws_header_status::incomplete;
    h.payload_length = (uint64_t{data[2]} << 8) | data[3];
    pos += 2;
  } else if (code == 127) {
    if (len < pos + 8) return ws_header_status::incomplete;
    // The shift loop builds on the zero that payload_length starts with, most significant byte
    // first.
    for (int i = 0; i < 8; ++i) h.payload_length = (h.payload_length << 8) | data[2 + i];
    pos += 8;
  } else {
    h.payload_length = code;
  }
  if (h.masked) {
    if (len < pos + 4) return ws_header_status::incomplete;
    std::memcpy(h.mask, data + pos, 4);
    pos += 4;
  }
  h.header_length = pos;
  if (h.payload_length > UINT64_MAX - pos) return ws_header_status::overflow;
  *out = h;
  return ws_header_status::complete;
}

void ws_apply_mask(uint8_t* data, size_t len, const uint8_t mask[4], size_t offset) {
  uint8_t cycle[8];
  // The cycle starts at `offset`: with offset 3 it is mask[3], mask[0], mask[1] and so on. Eight
  // is a multiple of the mask's four bytes, so the same word fits each later step. Both operands
  // are loaded with memcpy, which makes the result independent of byte order and alignment.
  for (size_t k = 0; k < 8; ++k) cycle[k] = mask[(offset + k) & 3];
  uint64_t m64;
  std::memcpy(&m64, cycle, 8);
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= m64;
    std::memcpy(data + i, &v, 8);
  }
  for (; i < len; ++i) data[i] ^= mask[(offset + i) & 3];
}

// Uses the shortest length form: 125 fits the second byte, 126 becomes code 126 plus two bytes,
// 65536 becomes code 127 plus eight. The payload is masked after being copied into `out`, so the
// caller's bytes stay unchanged.
void ws_append_frame(std::string& out, const void* payload, size_t len, uint8_t opcode, bool fin, const uint8_t* mask) {
  uint8_t head[WS_MAX_HEADER_SIZE];
  size_t n = 0;
  head[n++] = static_cast<uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0F));
  const uint8_t mask_bit = mask ? 0x80 : 0;
  if (len < 126) {
    head[n++] = static_cast<uint8_t>(mask_bit | len);
  } else if (len <= 0xFFFF) {
    head[n++] = static_cast<uint8_t>(mask_bit | 126);
    head[n++] = static_cast<uint8_t>(len >> 8);
    head[n++] = static_cast<uint8_t>(len);
  } else {
    head[n++] = static_cast<uint8_t>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) head[n++] = static_cast<uint8_t>(static_cast<uint64_t>(len) >> (8 * i));
  }
  if (mask) {
    std::memcpy(head + n, mask, 4);
    n += 4;
  }
  out.append(reinterpret_cast<const char*>(head), n);
  const size_t start = out.size();
  out.append(static_cast<const char*>(payload), len);
  if (mask) ws_apply_mask(reinterpret_cast<uint8_t*>(out.data() + start), len, mask);
}

WebSocketParser::Result WebSocketParser::feed(const char* data, size_t len) {
  if (failed_) return Result::protocol_error;
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  while (len > 0) {
    if (!in_frame_) {
      const size_t had = head_.size();
      // The bytes taken may run past the header into the payload; `used` below counts only those
      // that belong to the header. With 1 byte held and a 2-byte header, a chunk of 10 gives up 1
      // byte and leaves 9 as payload.
      const size_t take = std::min(len, WS_MAX_HEADER_SIZE - had);
      head_.append(reinterpret_cast<const char*>(p), take);
      ws_frame_header h;
      const auto status = ws_parse_header(reinterpret_cast<const uint8_t*>(head_.data()), head_.size(), &h);
      if (status == ws_header_status::overflow) return fail();
      if (status == ws_header_status::incomplete) {
        // Fourteen bytes complete the longest header, so an incomplete one means the whole chunk
        // was taken and the loop ends.
        p += take;
        len -= take;
        continue;
      }
      const size_t used = h.header_length - had;
      p += used;
      len -= used;
      head_.clear();
      frame_ = h;
      if (begin_frame() != Result::ok) return Result::protocol_error;
      // A frame without payload must end here, since there may be no further byte to bring the
      // loop to the payload branch.
      if (frame_.payload_length == 0) end_frame();
      if (failed_) return Result::protocol_error;
      continue;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, frame_.payload_length - frame_done_));
    const bool control = frame_.opcode >= WS_OPCODE_CLOSE;
    if (control || !skipping_) {
      std::string& into = control ? control_ : message_;
      const size_t start = into.size();
      into.append(reinterpret_cast<const char*>(p), n);
      if (frame_.masked) {
        ws_apply_mask(reinterpret_cast<uint8_t*>(into.data() + start), n, frame_.mask, static_cast<size_t>(frame_done_));
      }
    }
    frame_done_ += n;
    p += n;
    len -= n;
    if (frame_done_ == frame_.payload_length) {
      end_frame();
      if (failed_) return Result::protocol_error;
    }
  }
  return failed_ ? Result::protocol_error : Result::ok;
}

WebSocketParser::Result WebSocketParser::begin_frame() {
  if (frame_.rsv != 0) return fail();  // no extension was negotiated
  if (frame_.masked) return fail();    // a server never masks what it sends
  const uint8_t op = frame_.opcode;
  if (op >= WS_OPCODE_CLOSE) {
    // Control frames must be whole and carry at most 125 bytes, so control_ stays small whatever
    // the message limit is.
    if (op > WS_OPCODE_PONG || !frame_.fin || frame_.payload_length > 125) return fail();
    control_.clear();
  } else if (op == WS_OPCODE_CONTINUE) {
    // A continuation needs a message in progress, while a text or binary frame needs there to be
    // none.
    if (message_opcode_ == 0) return fail();
  } else if (op == WS_OPCODE_TEXT || op == WS_OPCODE_BINARY) {
    if (message_opcode_ != 0) return fail();
    message_opcode_ = op;
    message_oversized_ = false;
    message_.clear();
  } else {
    return fail();
  }
  if (op < WS_OPCODE_CLOSE) {
    // The inner min keeps the subtraction from wrapping if the limit was lowered below what is
    // already stored. With a limit of 10 and 6 bytes held, a frame of 5 exceeds the remaining 4
    // and is reported as 11.
    if (!message_oversized_ && frame_.payload_length > max_payload_ - std::min<uint64_t>(max_payload_, message_.size())) {
      const uint64_t total = message_.size() + std::min<uint64_t>(frame_.payload_length, UINT64_MAX - message_.size());
      message_oversized_ = true;
      // Swapping with an empty string gives the memory back, which clear() need not do.
      std::string().swap(message_);
      if (on_too_big) on_too_big(total);
    }
    skipping_ = message_oversized_;
    if (!skipping_) message_.reserve(message_.size() + static_cast<size_t>(frame_.payload_length));
  }
  frame_done_ = 0;
  in_frame_ = true;
  return Result::ok;
}

// A close frame carries nothing, or a code an endpoint may send and a UTF-8 reason. Sent
// codes are the defined ones (1000-1003, 1007-1014) and those for registered or private use
// (3000-4999); 1004 and 1016-2999 are reserved, and 1005, 1006 and 1015 only stand for a
// missing or failed close.
bool WebSocketParser::close_payload_ok() {
  if (control_.empty()) return true;
  // A single byte cannot hold a code and counts as 0, which is refused. The bytes 03 E8 give 1000.
  const int code = control_.size() < 2 ? 0 : (static_cast<uint8_t>(control_[0]) << 8) | static_cast<uint8_t>(control_[1]);
  const bool defined = code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
  if (!defined && !(code >= 3000 && code <= 4999)) {
    fail();
    return false;
  }
  if (!utf8_is_valid(std::string_view(control_).substr(2))) {
    fail(1007);
    return false;
  }
  return true;
}

void WebSocketParser::end_frame() {
  in_frame_ = false;
  if (frame_.opcode >= WS_OPCODE_CLOSE) {
    if (frame_.opcode == WS_OPCODE_CLOSE && !close_payload_ok()) return;
    // The view points into control_, which is cleared right after, so a callee must copy what it
    // wants to keep.
    if (on_control) on_control(frame_.opcode, control_);
    control_.clear();
    return;
  }
  // The opcode and the bytes so far stay in place for the next continuation.
  if (!frame_.fin) return;
  const uint8_t op = message_opcode_;
  const bool deliver = !message_oversized_;
  // The message state is reset before the callback runs, and the opcode is passed from a local
  // copy. message_ is cleared afterwards because the callee may have moved its bytes out.
  message_opcode_ = 0;
  message_oversized_ = false;
  skipping_ = false;
  if (deliver && on_message) on_message(op, message_);
  message_.clear();
}

}  // namespace hv
