/*
 * Checks WebSocket framing in memory, from writing and parsing single headers up to the parser
 * that joins fragments into messages. Frames are built with the library's own writer or spelled
 * out as bytes, then fed to a WebSocketParser whose handlers fill a Collected record. The tests
 * compare that record and the result of feed, covering size limits, protocol errors and close
 * codes.
 */
#include "evlib/websocket_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The null mask leaves the payload unmasked, as a server sends it. With fin false the frame opens
// or continues a fragmented message, and opcode 0 marks a continuation.
std::string server_frame(uint8_t opcode, const std::string& payload, bool fin = true) {
  std::string out;
  hv::ws_append_frame(out, payload.data(), payload.size(), opcode, fin, nullptr);
  return out;
}

TEST(WebSocketFrame, HeaderLengthsAndMaskRoundTrip) {
  const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  // The sizes sit on both sides of each change of length form: 125 is the last to fit the second
  // byte, 126 to 65535 take two extra bytes, and 65536 is the first to take eight.
  for (size_t len : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
    SCOPED_TRACE(len);
    std::string payload(len, 'x');
    for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(i * 7);
    std::string frame;
    hv::ws_append_frame(frame, payload.data(), len, hv::WS_OPCODE_BINARY, true, mask);
    hv::ws_frame_header h;
    ASSERT_EQ(hv::ws_parse_header(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), &h),
              hv::ws_header_status::complete);
    EXPECT_EQ(h.payload_length, len);
    // Two fixed bytes, the extra length bytes and the 4-byte mask: 6 for a length of 125, 8 for
    // 126 and 14 for 65536.
    EXPECT_EQ(h.header_length, (len < 126 ? 2u : len < 65536 ? 4u : 10u) + 4u);
    EXPECT_TRUE(h.masked && h.fin);
    std::string body = frame.substr(h.header_length);
    // Masking is an XOR, so applying the same mask again restores the payload.
    hv::ws_apply_mask(reinterpret_cast<uint8_t*>(body.data()), body.size(), h.mask);
    EXPECT_EQ(body, payload);
    // One byte short of the full header must ask for more data, even though the length field may
    // already be readable.
    EXPECT_EQ(hv::ws_parse_header(reinterpret_cast<const uint8_t*>(frame.data()), h.header_length - 1, &h),
              hv::ws_header_status::incomplete);
  }
  // 127 announces a 64-bit length, here 2^64 - 6. Adding the 10 header bytes would wrap a 64-bit
  // sum round to 4, so the header must be refused as overflow.
  const uint8_t overflow[] = {0x82, 127, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFA};
  hv::ws_frame_header h;
  EXPECT_EQ(hv::ws_parse_header(overflow, sizeof overflow, &h), hv::ws_header_status::overflow);
}

struct Collected {
  std::vector<std::pair<int, std::string>> messages;
  std::vector<std::pair<int, std::string>> controls;
  std::vector<uint64_t> too_big;
};

// The handlers keep a reference to c, so c has to be alive whenever p is fed. Messages are moved
// out, while control payloads arrive as a view and are copied.
void attach(hv::WebSocketParser& p, Collected& c) {
  p.on_message = [&c](uint8_t op, std::string& m) { c.messages.emplace_back(op, std::move(m)); };
  p.on_control = [&c](uint8_t op, std::string_view m) { c.controls.emplace_back(op, std::string(m)); };
  p.on_too_big = [&c](uint64_t n) { c.too_big.push_back(n); };
}

TEST(WebSocketParser, ReassemblesFragmentsAroundControlFramesFedByteByByte) {
  // A ping sits between "hel" and "lo", and an empty final continuation ends the text, so the
  // message is complete only at a frame that adds no bytes.
  const std::string input = server_frame(1, "hel", false) + server_frame(9, "p") + server_frame(0, "lo", false) +
                            server_frame(0, "", true) + server_frame(2, std::string(70000, 'z')) + server_frame(8, "\x03\xe8");
  hv::WebSocketParser parser;
  Collected c;
  attach(parser, c);
  // Single bytes split each header and payload at every possible place, so the parser has to keep
  // its state between calls.
  for (char ch : input) ASSERT_EQ(parser.feed(&ch, 1), hv::WebSocketParser::Result::ok);
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.messages[0], (std::pair<int, std::string>{1, "hello"}));
  EXPECT_EQ(c.messages[1].first, 2);
  EXPECT_EQ(c.messages[1].second.size(), 70000u);
  EXPECT_EQ(c.controls, (std::vector<std::pair<int, std::string>>{{9, "p"}, {8, "\x03\xe8"}}));
}

TEST(WebSocketParser, LimitHoldsOnDeclaredLengthsAndFragmentTotals) {
  hv::WebSocketParser parser(10);
  Collected c;
  attach(parser, c);
  // Exactly the limit passes; one more byte in one frame, or spread over fragments, is
  // reported once and skipped, and what follows still parses.
  std::string input = server_frame(2, std::string(10, 'a')) + server_frame(2, std::string(11, 'b')) +
                      server_frame(1, "123456", false) + server_frame(0, "78901", true) + server_frame(1, "ok");
  // The fragments hold 6 and 5 bytes, so their total of 11 passes the limit of 10 only at the
  // second one; the single 11-byte frame gives the other entry in too_big.
  ASSERT_EQ(parser.feed(input.data(), input.size()), hv::WebSocketParser::Result::ok);
  EXPECT_EQ(c.too_big, (std::vector<uint64_t>{11, 11}));
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.messages[0].second, std::string(10, 'a'));
  EXPECT_EQ(c.messages[1].second, "ok");

  // A frame that declares 2^62 bytes allocates nothing of it.
  hv::WebSocketParser huge(16u << 20);
  Collected h;
  attach(huge, h);
  // The low seven bits of 0x7f announce a 64-bit length whose top byte 0x40 gives 2^62. The report
  // has to come from the header alone, since only two payload bytes follow.
  const char head[] = {'\x82', '\x7f', 0x40, 0, 0, 0, 0, 0, 0, 0, 'x', 'y'};
  ASSERT_EQ(huge.feed(head, sizeof head), hv::WebSocketParser::Result::ok);
  EXPECT_EQ(h.too_big, (std::vector<uint64_t>{uint64_t{1} << 62}));
}

TEST(WebSocketParser, ProtocolErrorsStopTheParser) {
  // The explicit length of 2 in the first case keeps the zero byte, which a plain C string would
  // lose.
  const std::vector<std::string> cases = {
      std::string("\xc1\x00", 2),                          // reserved bit without an extension
      server_frame(0, "x"),                                // continuation without a message
      server_frame(1, "a", false) + server_frame(2, "b"),  // a new message inside a fragmented one
      server_frame(9, "p", false),                         // fragmented control frame
      server_frame(8, std::string(126, 'r')),              // control frame over 125 bytes
      server_frame(3, "x"),                                // unknown opcode
  };
  for (const auto& input : cases) {
    hv::WebSocketParser parser;
    Collected c;
    attach(parser, c);
    EXPECT_EQ(parser.feed(input.data(), input.size()), hv::WebSocketParser::Result::protocol_error);
    // This is a valid one-byte text frame, yet it must fail too: after an error the parser accepts
    // nothing more.
    EXPECT_EQ(parser.feed("\x81\x01x", 3), hv::WebSocketParser::Result::protocol_error);
    EXPECT_TRUE(c.messages.empty());
  }
}

// Close codes an endpoint may send are taken; reserved ones and those that only stand for a
// missing or failed close fail the connection with 1002.
TEST(WebSocketParser, CloseCodesOutsideTheSendableRangesFailWith1002) {
  // Many of the values sit at the edges of a range: 999 fails and 1000 passes, 2999 fails and 3000
  // passes, 4999 passes and 5000 fails.
  const std::vector<std::pair<int, bool>> codes = {
      {1000, true},  {1003, true},  {1004, false}, {1005, false}, {1006, false}, {1007, true},  {1014, true},
      {1015, false}, {1016, false}, {2000, false}, {2999, false}, {3000, true},  {4999, true},  {5000, false},
      {999, false},
  };
  for (const auto& [code, sendable] : codes) {
    // The code goes out high byte first, so 3000 (0x0BB8) becomes 0x0B, 0xB8.
    const std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    const std::string frame = server_frame(8, payload);
    hv::WebSocketParser parser;
    Collected c;
    attach(parser, c);
    const auto result = parser.feed(frame.data(), frame.size());
    EXPECT_EQ(result == hv::WebSocketParser::Result::ok, sendable) << code;
    if (!sendable) EXPECT_EQ(parser.failure_code(), 1002) << code;
  }
}

}  // namespace
