// The WebSocket client's input path: a server's handshake response parsed as the client
// parses it (head only), then the bytes after it read as frames within a message limit, in
// pieces whose sizes the input chooses. The parser must never store more than the limit.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "evlib/http_message.h"
#include "evlib/http_parser.h"
#include "evlib/websocket_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plim_fuzz::FuzzInput input(data, size);
  const uint8_t options = input.take_byte();
  const uint64_t limit = 1 + (uint64_t{input.take_byte()} << (options & 0x0F));
  const std::string_view bytes = input.rest_text();
  size_t pos = 0;
  if (options & 0x10) {
    HttpResponse response;
    auto parser = HttpParser::New(HTTP_CLIENT);
    parser->InitResponse(&response);
    parser->StopAfterHead();
    const int n = parser->FeedRecvData(bytes.data(), bytes.size());
    if (n < 0 || !(parser->GetState() == HP_MESSAGE_COMPLETE || parser->GetState() == HP_HEADERS_COMPLETE)) return 0;
    (void)response.GetHeader("Sec-WebSocket-Accept");
    pos = static_cast<size_t>(n);
  }
  hv::WebSocketParser frames(limit);
  frames.on_message = [limit](uint8_t, std::string& message) {
    if (message.size() > limit) __builtin_trap();
  };
  frames.on_control = [](uint8_t, std::string_view payload) {
    if (payload.size() > 125) __builtin_trap();
  };
  const size_t piece = 1 + (options >> 5) * 37;
  while (pos < bytes.size()) {
    const size_t n = std::min(piece, bytes.size() - pos);
    if (frames.feed(bytes.data() + pos, n) != hv::WebSocketParser::Result::ok) break;
    pos += n;
  }
  return 0;
}
