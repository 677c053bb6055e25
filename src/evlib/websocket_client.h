#pragma once

// The WebSocket client: a TCP (or TLS) client of WebSocketChannel that sends the opening
// handshake once connected, opens only after a 101 response whose Sec-WebSocket-Accept
// matches its key, then reads frames. Pings are answered, a close frame is echoed (unless
// one was sent already) and the connection closed. onclose runs once for every end of the
// connection: a failed resolution, a refused connect, a connect step that could not even
// start (no socket, no TLS state), a refused handshake and a closed connection alike.
//
// Made without a loop, the client owns a loop thread; callbacks run on it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "evlib/http_message.h"
#include "evlib/http_parser.h"
#include "evlib/tcp_client.h"
#include "evlib/websocket_channel.h"
#include "evlib/websocket_frame.h"

namespace hv {

using WebSocketChannelPtr = std::shared_ptr<WebSocketChannel>;

// The parts of a ws: or wss: URL the client connects with.
struct WebSocketUrl {
  bool tls = false;
  std::string host;  // without brackets
  int port = 0;
  std::string path = "/";  // path and query
  bool valid = false;
};

// Scheme, host, port and path of `url`; credentials before an "@" are dropped.
WebSocketUrl parse_ws_url(const std::string& url);

// base64(SHA-1(key + the protocol's GUID)).
std::string ws_accept_key(const std::string& key);

namespace detail {
// Holds the client's own loop thread ahead of the TCP client base, which needs its loop.
struct WebSocketLoopThread {
  explicit WebSocketLoopThread(EventLoopPtr loop) : thread(std::move(loop)) {}
  EventLoopThread thread;
};
}  // namespace detail

class WebSocketClient : private detail::WebSocketLoopThread, public TcpClientEventLoopTmpl<WebSocketChannel> {
 public:
  explicit WebSocketClient(EventLoopPtr loop = nullptr);
  ~WebSocketClient() override;

  // Starts connecting to `url` with extra request headers. 0, or the negative result of a
  // socket that an address-literal host could not be given (nothing else happens then).
  int open(const char* url, const http_headers& headers = {});
  // Any thread: closes the connection on the loop and marks the client closed.
  int close();
  // Closes, and when the client owns its loop thread stops it (joining it with `wait`).
  void stop(bool wait = true);
  // Any thread: one message; the bytes written, or a negative value.
  int send(const std::string& msg) { return send(msg.data(), msg.size(), WS_OPCODE_TEXT); }
  int send(const char* data, size_t len, uint8_t opcode = WS_OPCODE_BINARY);
  // Any thread: as WebSocketChannel::send with `hold`, and its flushHeld.
  int sendHeld(const char* data, size_t len, uint8_t opcode, bool* held);
  int flushHeld();

  void setPingInterval(int ms) { ping_interval_ = ms; }
  int pingInterval() const { return ping_interval_; }
  // The largest message accepted; a longer one reaches onoversize and is dropped.
  void setMaxPayload(uint64_t bytes) { max_payload_ = bytes; }

  // The handshake request (its redirect flag is always clear: redirects are never followed)
  // and the response, readable once onopen ran and after.
  HttpRequestPtr http_req_;
  HttpResponsePtr http_resp_;

  std::function<void()> onopen;
  // A complete text or binary message (the channel's opcode tells which). The callee may
  // take the bytes.
  std::function<void(std::string& message)> onmessage;
  std::function<void()> onclose;
  // A message longer than the limit was announced; its bytes are skipped.
  std::function<void(uint64_t length)> onoversize;

  // The error of a connect step that could not start (socket or TLS state); 0 otherwise.
  int connectStepError() const { return connect_step_error_; }
  // The close code this client failed the connection with for the server's protocol error
  // (1002, or 1007 for a close reason that is not UTF-8); 0 when it did not.
  int protocolFailure() const { return protocol_failure_; }

  bool isClosed() const { return closed_; }

  // The client's raw-data handler. open installs it as the TCP client's message callback
  // unless one is set already: a wrapper set before open sees each buffer first and hands it
  // on here.
  void onRawData(const WebSocketChannelPtr& ch, Buffer* buf);

 private:
  enum class Phase { connecting, handshake, open, closing };

  void connectStep();
  void finishConnectStep(int rc);
  void onConnectionChange(const WebSocketChannelPtr& ch);
  void reportClose();
  // Loop thread: closes the connection at once and drops the channel.
  void retireChannel();

  std::string url_;
  std::string request_;
  std::string key_;
  std::unique_ptr<HttpParser> http_parser_;
  WebSocketParser ws_parser_;
  Phase phase_ = Phase::connecting;
  uint64_t max_payload_ = UINT64_MAX;
  int ping_interval_ = 0;
  int connect_step_error_ = 0;
  int protocol_failure_ = 0;
  bool close_reported_ = false;
  std::atomic<bool> closed_{false};
  bool own_thread_;
};

}  // namespace hv
