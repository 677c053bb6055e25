#pragma once

// The native side of the script WebSocket class: every WebSocket client of the process, each
// on an event-library client with a loop thread of its own. What happens on the network comes
// back as WebSocketEvents queued per owning context (woken through wake_context) and taken
// in that context's loop turn. Owners are only keys here: nothing in this file enters an
// engine.
//
// Clients are named by ids that are never reused and stamped with a generation; callbacks,
// timers and events carry both, and work for a client that is gone is dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct JSContext;

namespace NodeCompat {

struct WebSocketClientOptions {
  std::string url;
  std::vector<std::string> protocols;
  std::unordered_map<std::string, std::string> headers;
  int32_t connect_timeout_ms = 0;     // 0: the event library's default
  int32_t close_timeout_ms = 5000;    // 0 or less: no closing-handshake deadline
  uint64_t max_payload_bytes = 16777216;
  uint64_t max_buffered_bytes = 33554432;
};

enum WebSocketClientState : int32_t { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

enum class WebSocketEventKind : uint32_t { Open = 0, Message = 1, Error = 2, Close = 3, BufferedAmount = 4 };

struct WebSocketEvent {
  WebSocketEvent() = default;
  WebSocketEvent(WebSocketEvent&&) = default;
  WebSocketEvent& operator=(WebSocketEvent&&) = default;
  WebSocketEvent(const WebSocketEvent&) = delete;
  WebSocketEvent& operator=(const WebSocketEvent&) = delete;

  WebSocketEventKind kind = WebSocketEventKind::Error;
  int32_t client_id = 0;
  JSContext* owner = nullptr;
  uint64_t generation = 0;
  uint8_t opcode = 1;
  std::string data;  // the message bytes
  std::string protocol;
  std::string extensions;
  std::string message;
  std::string code;
  std::string syscall;
  std::string address;
  int32_t error_number = 0;
  int32_t close_code = 1006;
  std::string reason;
  bool was_clean = false;
  uint64_t buffered_amount = 0;
  int32_t port = 0;
};

class WebSocketMgr {
 public:
  WebSocketMgr() = delete;

  // The client id, or 0 when the options or the owner are refused. A client that cannot
  // start still gets an id: its failure arrives as error and close events.
  static int32_t CreateClient(const WebSocketClientOptions& options, JSContext* owner);
  static std::optional<uint64_t> GetGeneration(int32_t id, JSContext* owner);
  // type 1 text, 2 binary. False for a refusal: unknown or not open, too long, over the
  // buffered cap, or a failed send (which also queues the error event).
  static bool Send(int32_t id, int type, const void* data, size_t length);
  // Sends made on the calling thread from HoldSends to FlushHeldSends leave in one write per
  // client at the flush (a drain's handlers often answer each message they get; the answers
  // then cost one socket write, not one each). Frames keep their order with every other
  // write of the client, and a failed flush is reported as a failed send would be.
  static void HoldSends();
  static void FlushHeldSends();
  static uint64_t BufferedAmount(int32_t id);
  // code < 0: no code. False for a code or reason that may not be sent, or an unknown id.
  static bool CloseClient(int32_t id, int32_t code, const std::string& reason);
  static std::vector<WebSocketEvent> TakeEvents(JSContext* owner);
  static bool HasPendingWork(JSContext* owner);
  static int64_t NextTimeout(JSContext* owner);
  static void DestroyClient(int32_t id);
  static void ReleaseOwner(JSContext* owner);
};

// Host and port of a ws:/wss: URL for error objects, and whether it asks for TLS.
// Credentials before an "@" in the authority are dropped.
struct WebSocketUrlParts {
  std::string host;
  int32_t port = 0;
  bool tls = false;
};
WebSocketUrlParts parse_websocket_url(std::string_view url);

bool is_valid_utf8(std::string_view text);

// The Node code of an error number: its errno name, "ERR_WEBSOCKET" when it is no errno.
std::string websocket_error_code(int32_t number);

}  // namespace NodeCompat
