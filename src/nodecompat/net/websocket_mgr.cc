/*
 * Runs WebSocket clients on behalf of script contexts. Each client has an entry in one table under
 * one mutex; library callbacks check and change that entry, then turn into events in the owner's
 * queue, which the owner collects with TakeEvents. Callbacks carry an id and a generation rather
 * than an entry pointer and look the entry up again, so one that arrives after its client was
 * destroyed finds nothing. Sending, closing and stopping a client happen after the mutex is
 * released, because the callbacks take the same mutex. An entry's state only moves forward from
 * Connecting towards Closed, which is what keeps error and close events from repeating.
 */
#include "nodecompat/net/websocket_mgr.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

#include "evlib/websocket_client.h"
#include "evlib/websocket_frame.h"
#include "nodecompat/core/queue_charge.h"
#include "nodecompat/core/wake_registry.h"
#include "nodecompat/data/buffer_encoding.h"
#include "nodecompat/trust/process_ca_bundle.h"
#include "platform/process/system_names.h"

namespace NodeCompat {

namespace {

// What one client may hold in its owner's queue before it stops reading its socket: room for
// several reads of a fast peer per turn, small beside the largest message.
constexpr uint64_t kQueuedEventLimit = 4u << 20;
// How much the raw scan may collect without finding the end of the response head; past this the
// collected bytes are dropped.
constexpr size_t kScanHeadLimit = 65536;
// The close reason for a connection that never opened and has no more specific reason stored.
constexpr char kHandshakeFailedReason[] = "Received network error or non-101 status code.";

using ClientPtr = std::shared_ptr<hv::WebSocketClient>;

// Guarded by mgr_mutex as a whole. The error_reported and close_reported flags are latches: once
// set they stay set, so a client gives at most one Error and one Close event whichever path gets
// there first.
struct WebSocketClientEntry {
  int32_t id = 0;
  JSContext* owner = nullptr;
  // Counted from 1, so an event whose generation is still 0 was never filled from an entry;
  // CreateClient relies on this.
  uint64_t generation = 0;
  ClientPtr client;
  WebSocketClientOptions options;
  WebSocketClientState state = Connecting;
  // Raised by Send before the bytes go out. It falls when the owner takes a BufferedAmount event,
  // when a send fails, and to 0 when the transport closes.
  uint64_t buffered_amount = 0;
  bool opened = false;
  bool error_reported = false;
  bool close_reported = false;
  bool close_timed_out = false;
  // Received bytes the raw scan has not consumed: the response head until scanning_frames is set,
  // afterwards the unfinished frame at the end of the last read.
  std::string scan_buffer;
  bool scanning_frames = false;
  bool close_frame_received = false;
  // 1005 is the protocol's code for a close frame that carried no status.
  int32_t received_close_code = 1005;
  std::string received_close_reason;
  // 1006 is the protocol's code for a connection that ended without a close frame. A rejected
  // handshake or a protocol failure replaces it.
  int32_t fail_close_code = 1006;
  std::string fail_close_reason;
  // On the steady clock; 0 means the closing handshake has no deadline.
  int64_t close_deadline_ms = 0;
  // The client's events in its owner's queue; its socket does not read while this is full.
  QueueCharge<WebSocketEvent> queued{kQueuedEventLimit};
};

// Guards both maps and the entries in them. It is not recursive, so enqueue_event,
// queue_error_event and CloseClient must be called without it.
std::mutex mgr_mutex;
std::unordered_map<int32_t, WebSocketClientEntry> websocket_clients;
std::unordered_map<JSContext*, std::deque<WebSocketEvent>> websocket_owner_queues;
// Starts at 1 because CreateClient returns 0 for refused options.
std::atomic<int32_t> next_client_id{1};
std::atomic<uint64_t> next_generation{1};

// The clients whose frames a drain of this thread holds back, with the bytes held.
struct HeldSend {
  int32_t id = 0;
  uint64_t generation = 0;
  uint64_t bytes = 0;
};
// Depth counts nested HoldSends calls. The list collects clients until the outermost
// FlushHeldSends, and being per thread it needs no lock.
struct HeldSends {
  int depth = 0;
  std::vector<HeldSend> clients;
};
thread_local HeldSends held_sends;

// Steady rather than wall time, so that setting the system clock cannot move a close deadline.
int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The entry of a callback's client: present and of the same generation. Under the mutex.
WebSocketClientEntry* find_entry(int32_t id, uint64_t generation) {
  auto it = websocket_clients.find(id);
  if (it == websocket_clients.end() || it->second.generation != generation) return nullptr;
  return &it->second;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// Looks for one item of a comma-separated header, ignoring ASCII case and surrounding blanks. For
// "keep-alive, Upgrade" the first item ends at 10, the next starts at 11, loses its blank and
// matches "upgrade".
bool header_has_token(const std::string& value, const std::string& token) {
  const std::string want = lower_ascii(token);
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    size_t a = start, b = end;
    while (a < b && (value[a] == ' ' || value[a] == '\t')) ++a;
    while (b > a && (value[b - 1] == ' ' || value[b - 1] == '\t')) --b;
    // Whole items are compared, so a longer word that merely contains the token does not match.
    // Empty items are skipped.
    if (b > a && lower_ascii(value.substr(a, b - a)) == want) return true;
    start = end + 1;
  }
  return false;
}

// Reads the entry, so the caller holds the mutex. The generation copied here is what later ties
// the event to this client and no other.
WebSocketEvent new_event(WebSocketEventKind kind, int32_t id, const WebSocketClientEntry& entry) {
  WebSocketEvent event;
  event.kind = kind;
  event.client_id = id;
  event.owner = entry.owner;
  event.generation = entry.generation;
  return event;
}

void fill_error_fields(WebSocketEvent& event, const WebSocketClientEntry& entry, int32_t number, bool handshake,
                       bool timeout) {
  // Takes error numbers of either sign. INT32_MIN has no positive counterpart in 32 bits, so it is
  // mapped to INT32_MAX before abs could overflow.
  event.error_number = number == INT32_MIN ? INT32_MAX : std::abs(number);
  // A timeout wins over any error number, and a number wins over the generic codes. A close
  // timeout therefore reads ETIMEDOUT even when the socket also left an error.
  if (timeout) {
    event.code = "ETIMEDOUT";
  } else if (number != 0) {
    event.code = websocket_error_code(event.error_number);
  } else {
    event.code = handshake ? "ERR_WEBSOCKET_HANDSHAKE" : "ERR_WEBSOCKET";
  }
  event.syscall = handshake ? "connect" : "websocket";
  const WebSocketUrlParts parts = parse_websocket_url(entry.options.url);
  event.address = parts.host;
  event.port = parts.port;
}

// Has the client's loop read, or not, as its queue charge stands when the post runs there.
// Always posted: the caller holds the mutex the post takes.
void apply_reading(const WebSocketClientEntry& entry) {
  const hv::WebSocketChannelPtr channel = entry.client ? entry.client->channel : nullptr;
  if (!channel) return;
  // Captures a weak channel and the id, so a pending post does not keep the channel alive.
  entry.client->loop()->queueInLoop([id = entry.id, generation = entry.generation, weak = std::weak_ptr(channel)] {
    const hv::WebSocketChannelPtr ch = weak.lock();
    if (!ch) return;
    bool full = false;
    {
      // The charge is read now, not when the post was made. If the owner emptied its queue in
      // between, the socket goes on reading, and several pending posts all settle on the current
      // state.
      std::lock_guard lock(mgr_mutex);
      const WebSocketClientEntry* entry = find_entry(id, generation);
      if (!entry) return;
      full = entry->queued.full();
    }
    if (full) {
      ch->stopRead();
    } else {
      ch->startRead();
    }
  });
}

// Under the mutex: appends the event to its owner's queue when its client is still the
// event's, charging it to the client (whose socket stops reading once its charge is full).
// `*first`: the queue was empty, so the owner needs a wake (it takes its whole queue at once:
// the first event's wake covers the rest).
bool push_event(WebSocketEvent&& event, bool* first) {
  JSContext* owner = event.owner;
  WebSocketClientEntry* entry = find_entry(event.client_id, event.generation);
  if (!entry || entry->owner != owner) return false;
  // The size is charged while the data is still in the event; the push below moves it away.
  if (entry->queued.add(event.data.size())) apply_reading(*entry);
  auto& queue = websocket_owner_queues[owner];
  *first = queue.empty();
  queue.push_back(std::move(event));
  return true;
}

// Must be called without the mutex. The owner is copied out first because the event is moved, and
// the wake is sent only after the lock is released.
bool enqueue_event(WebSocketEvent&& event) {
  JSContext* owner = event.owner;
  bool first = false;
  {
    std::lock_guard lock(mgr_mutex);
    if (!push_event(std::move(event), &first)) return false;
  }
  if (first) wake_context(owner);
  return true;
}

void queue_error_event(int32_t id, uint64_t generation, const std::string& message, int32_t number) {
  WebSocketEvent event;
  {
    std::lock_guard lock(mgr_mutex);
    WebSocketClientEntry* entry = find_entry(id, generation);
    // Check and latch happen under one lock, so two threads reporting at once give one event. A
    // Closed client gets none, which keeps an Error from following its Close; callers therefore
    // report the error before they set Closed.
    if (!entry || entry->state == Closed || entry->error_reported) return;
    entry->error_reported = true;
    event = new_event(WebSocketEventKind::Error, id, *entry);
    event.message = message;
    fill_error_fields(event, *entry, number, !entry->opened, false);
  }
  enqueue_event(std::move(event));
}

// A send the library refused: its bytes leave the buffered amount, and the client reports
// the failure.
void fail_send(int32_t id, uint64_t generation, uint64_t length, int rc) {
  {
    std::lock_guard lock(mgr_mutex);
    // The minimum keeps the unsigned amount from wrapping. If the transport closed meanwhile and
    // set it to 0, a failed send of 500 bytes subtracts 0.
    if (WebSocketClientEntry* e = find_entry(id, generation)) e->buffered_amount -= std::min<uint64_t>(length, e->buffered_amount);
  }
  queue_error_event(id, generation, "WebSocket send failed", rc);
}

// Only closes the socket. The Close event is queued by on_transport_closed when the library
// reports the end. Called without the mutex.
void close_transport(const ClientPtr& client) {
  if (client) client->closesocket();
}

void fail_handshake(int32_t id, uint64_t generation, const std::string& message) {
  ClientPtr client;
  {
    std::lock_guard lock(mgr_mutex);
    WebSocketClientEntry* entry = find_entry(id, generation);
    if (!entry || entry->state == Closed) return;
    // Closing rather than Closed, so that the error below is still accepted and
    // on_transport_closed can later report the close with this code and reason.
    entry->state = Closing;
    entry->fail_close_code = 1002;
    entry->fail_close_reason = message;
    client = entry->client;
  }
  queue_error_event(id, generation, message, 0);
  close_transport(client);
}

// The library's open report is not enough to open the socket for the script: the response is
// checked here first, and each mismatch ends in fail_handshake with no Open event.
void on_open(int32_t id, uint64_t generation, hv::WebSocketClient* client) {
  std::vector<std::string> protocols;
  {
    std::lock_guard lock(mgr_mutex);
    WebSocketClientEntry* entry = find_entry(id, generation);
    if (!entry || entry->state != Connecting) return;
    // Copied out so that the header checks below run without the mutex.
    protocols = entry->options.protocols;
  }
  const HttpResponse& response = *client->http_resp_;
  const std::string upgrade = response.GetHeader("Upgrade");
  const std::string connection = response.GetHeader("Connection");
  const std::string protocol = response.GetHeader("Sec-WebSocket-Protocol");
  const std::string extensions = response.GetHeader("Sec-WebSocket-Extensions");
  // Upgrade must be exactly "websocket" apart from case, while Connection may list other tokens
  // beside "upgrade".
  if (response.status_code != 101 || lower_ascii(upgrade) != "websocket" || !header_has_token(connection, "upgrade")) {
    fail_handshake(id, generation, "Invalid WebSocket opening handshake");
    return;
  }
  // With no protocol requested, the response must name none. Otherwise it must equal one of those
  // offered, with case: after offering "chat" and "json", "json" passes, while "JSON" or no answer
  // fails.
  bool protocol_ok = protocols.empty() ? protocol.empty() : false;
  for (const auto& p : protocols) protocol_ok = protocol_ok || (!protocol.empty() && p == protocol);
  if (!protocol_ok) {
    fail_handshake(id, generation, "Invalid WebSocket subprotocol response");
    return;
  }
  // Any extension in the response ends the handshake, so the Open event below carries an empty
  // extensions string.
  if (!extensions.empty()) {
    fail_handshake(id, generation, "Unsupported WebSocket extension");
    return;
  }
  // Send bounds what the script may buffer and refuses the message that would pass it, so the
  // library's own bound must never cut the messages it accepted.
  if (const hv::WebSocketChannelPtr ch = client->channel; ch && ch->io()) hio_set_max_write_bufsize(ch->io(), SIZE_MAX);
  WebSocketEvent event;
  {
    std::lock_guard lock(mgr_mutex);
    WebSocketClientEntry* entry = find_entry(id, generation);
    // Checked again because the mutex was free during the header checks: a CloseClient in that
    // time has moved the state to Closing, and the script must not see an Open after it.
    if (!entry || entry->state != Connecting) return;
    entry->state = Open;
    entry->opened = true;
    // The raw scan has usually passed the response head already, with the first frames of
    // the same read behind it; those bytes stay.
    if (!entry->scanning_frames) entry->scan_buffer.clear();
    entry->scanning_frames = true;
    event = new_event(WebSocketEventKind::Open, id, *entry);
  }
  event.protocol = protocol;
  event.extensions = extensions;
  enqueue_event(std::move(event));
}

// One lock for the checks and the queueing: the loop thread takes the manager's mutex once
// per message rather than twice.
void on_message(int32_t id, uint64_t generation, uint8_t opcode, std::string& message) {
  // Checked before taking the mutex, since it reads the whole text and would hold up every other
  // client. Messages that are not text skip it.
  const bool text_ok = opcode != hv::WS_OPCODE_TEXT || is_valid_utf8(message);
  enum class Refusal { none, too_big, bad_text } refusal = Refusal::none;
  JSContext* owner = nullptr;
  bool first = false;
  {
    std::lock_guard lock(mgr_mutex);
    WebSocketClientEntry* entry = find_entry(id, generation);
    // Messages that arrive once closing has begun are dropped here.
    if (!entry || entry->state != Open) return;
    if (message.size() > entry->options.max_payload_bytes) {
      refusal = Refusal::too_big;
    } else if (!text_ok) {
      refusal = Refusal::bad_text;
    } else {
      owner = entry->owner;
      WebSocketEvent event = new_event(WebSocketEventKind::Message, id, *entry);
      event.opcode = opcode;
      // Moved rather than copied, so the library's string gives up its contents. This happens only
      // after the size and UTF-8 checks have passed.
      event.data = std::move(message);
      push_event(std::move(event), &first);
    }
  }
  // Refusals are handled after the lock because both calls take the mutex. The error goes first,
  // so the script sees it before the close that CloseClient starts.
  switch (refusal) {
    case Refusal::none:
      if (first) wake_context(owner);
      return;
    case Refusal::too_big:
      queue_error_event(id, generation, "WebSocket message exceeds payload limit", 0);
      WebSocketMgr::CloseClient(id, 1009, "Message too big");
      return;
    case Refusal::bad_text:
      queue_error_event(id, generation, "WebSocket text message is not valid UTF-8", 0);
      WebSocketMgr::CloseClient(id, 1007, "Invalid UTF-8");
      return;
  }
}

// The peer's close frames, read from the raw bytes; under the mutex.
void scan_close_frames(WebSocketClientEntry& entry) {
  // Consumes whole frames from the front and leaves an unfinished one for the next read. With a
  // 10-byte frame followed by 3 bytes of another, pos stops at 10 and those 3 bytes stay.
  std::string& buf = entry.scan_buffer;
  size_t pos = 0;
  while (pos < buf.size()) {
    hv::ws_frame_header h;
    const auto status = hv::ws_parse_header(reinterpret_cast<const uint8_t*>(buf.data() + pos), buf.size() - pos, &h);
    if (status == hv::ws_header_status::overflow) {
      buf.clear();
      return;
    }
    // The header fields are used only once the header is complete. Subtracting from what remains,
    // instead of adding to the declared length, keeps a huge 64-bit length from wrapping the sum.
    if (status == hv::ws_header_status::incomplete || h.payload_length > buf.size() - pos - h.header_length) break;
    // A payload of one byte cannot hold the two-byte code, so such a frame is not recorded. An
    // empty payload is valid and leaves the code at 1005.
    if (h.opcode == hv::WS_OPCODE_CLOSE && h.payload_length != 1) {
      std::string payload = buf.substr(pos + h.header_length, static_cast<size_t>(h.payload_length));
      if (h.masked) hv::ws_apply_mask(reinterpret_cast<uint8_t*>(payload.data()), payload.size(), h.mask);
      entry.close_frame_received = true;
      entry.received_close_code = 1005;
      entry.received_close_reason.clear();
      if (payload.size() >= 2) {
        // The code is big-endian: bytes 0x03 and 0xE8 give 768 + 232 = 1000. Without the casts a
        // signed char would turn 0xE8 negative and spoil the result.
        entry.received_close_code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
        std::string_view rest(payload.data() + 2, payload.size() - 2);
        // A reason that is not valid UTF-8 is left empty while the code is kept.
        if (is_valid_utf8(rest)) entry.received_close_reason = rest;
      }
    }
    pos += h.header_length + static_cast<size_t>(h.payload_length);
  }
  buf.erase(0, pos);
}

// Called for each read before the framing handles it, so a close frame is already recorded in the
// entry when the transport's end is reported.
void on_raw_bytes(int32_t id, uint64_t generation, const char* data, size_t len) {
  if (len == 0) return;
  std::lock_guard lock(mgr_mutex);
  WebSocketClientEntry* entry = find_entry(id, generation);
  if (!entry) return;
  // One payload of the largest allowed size plus a fixed margin; this bounds what the scan can
  // hold for a client.
  const uint64_t limit = entry->options.max_payload_bytes + 65536;
  if (len > limit || entry->scan_buffer.size() + len > limit) {
    entry->scan_buffer.clear();
    return;
  }
  entry->scan_buffer.append(data, len);
  if (!entry->scanning_frames) {
    // Searches the whole collected buffer, not just the new bytes, so a blank line split between
    // two reads is still found. What follows it belongs to the first frames.
    const size_t end = entry->scan_buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (entry->scan_buffer.size() > kScanHeadLimit) entry->scan_buffer.clear();
      return;
    }
    entry->scan_buffer.erase(0, end + 4);
    entry->scanning_frames = true;
  }
  scan_close_frames(*entry);
}

// Reports progress as an event instead of changing the entry, so the amount drops only when the
// owner takes its events.
void on_write_complete(int32_t id, uint64_t generation, hv::WebSocketClient* client) {
  WebSocketEvent event;
  const hv::WebSocketChannelPtr ch = client->channel;
  const bool waiting = ch && ch->io() && hio_write_bufsize(ch->io()) > 0;
  {
    std::lock_guard lock(mgr_mutex);
    WebSocketClientEntry* entry = find_entry(id, generation);
    if (!entry || entry->state == Closed) return;
    event = new_event(WebSocketEventKind::BufferedAmount, id, *entry);
    // Completed writes are not subtracted one by one: the amount drops to 0 once the socket has
    // nothing waiting, and until then the event repeats the current figure.
    event.buffered_amount = waiting ? entry->buffered_amount : 0;
  }
  enqueue_event(std::move(event));
}

// The usual end of a client. The Error and the Close are both built under one lock and queued
// after it, the Error first.
void on_transport_closed(int32_t id, uint64_t generation, hv::WebSocketClient* client) {
  int32_t number = client->connectStepError();
  // A failure while connecting is the more specific cause, so the channel's own error is asked for
  // only when there was none.
  if (number == 0 && client->channel) number = client->channel->error();
  const int failure = client->protocolFailure();
  WebSocketEvent error;
  WebSocketEvent close;
  bool with_error = false;
  {
    std::lock_guard lock(mgr_mutex);
    WebSocketClientEntry* entry = find_entry(id, generation);
    // Also stops a second Close when CreateClient has already reported a failed start.
    if (!entry || entry->close_reported) return;
    // A server that broke the protocol made this client fail the connection with a code.
    if (failure != 0 && entry->opened) {
      entry->fail_close_code = failure;
      entry->fail_close_reason.clear();
    }
    // Clean requires the peer's close frame as well as the absence of any error, protocol failure
    // or timeout. A socket that simply ends after opening is not clean and gets an Error.
    const bool clean =
        entry->opened && !entry->close_timed_out && number == 0 && failure == 0 && entry->close_frame_received;
    if (!clean && !entry->error_reported) {
      entry->error_reported = true;
      with_error = true;
      error = new_event(WebSocketEventKind::Error, id, *entry);
      error.message = entry->close_timed_out ? "WebSocket close handshake timed out"
                      : failure != 0         ? "WebSocket protocol error from the server"
                      : entry->opened        ? "WebSocket transport closed unexpectedly"
                                             : "WebSocket opening handshake failed";
      fill_error_fields(error, *entry, number, !entry->opened, entry->close_timed_out);
    }
    entry->state = Closed;
    entry->buffered_amount = 0;
    entry->close_reported = true;
    close = new_event(WebSocketEventKind::Close, id, *entry);
    if (clean) {
      close.close_code = entry->received_close_code;
      close.reason = entry->received_close_reason;
      close.was_clean = true;
    } else {
      // For a connection that never opened, a socket error such as a refused connect gives the
      // stored code, by default 1006. With no socket error, the server's answer was the problem
      // and the code is 1002.
      close.close_code = entry->opened || number != 0 ? entry->fail_close_code : 1002;
      if (entry->opened) {
        close.reason = entry->fail_close_reason;
      } else {
        close.reason = entry->fail_close_reason.empty() ? kHandshakeFailedReason : entry->fail_close_reason;
      }
      close.was_clean = false;
    }
  }
  // Queued directly, because queue_error_event would refuse it now that the state is Closed.
  if (with_error) enqueue_event(std::move(error));
  enqueue_event(std::move(close));
}

// Runs from the timer CloseClient sets on the client's loop. TakeEvents applies the same deadline
// from the owner's side.
void on_close_timeout(int32_t id, uint64_t generation) {
  ClientPtr client;
  {
    std::lock_guard lock(mgr_mutex);
    WebSocketClientEntry* entry = find_entry(id, generation);
    if (!entry || entry->state != Closing) return;
    // Set before the socket is closed, so that on_transport_closed sees it and reports a timeout
    // rather than an unexpected end.
    entry->close_timed_out = true;
    client = entry->client;
  }
  close_transport(client);
}

bool close_code_allowed(int32_t code) {
  // A negative code means a close without a status. The gap at 1004 to 1006 leaves out values the
  // protocol does not let a close frame carry: 1005 is refused, 1000 and 3000 pass.
  return code < 0 || (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Stops a client's loop thread unless the caller is that thread (its own callback let the
// last reference go).
void stop_client(const ClientPtr& client) {
  if (!client) return;
  if (client->loop()->isInLoopThread()) {
    client->close();
    return;
  }
  // Waits for the loop thread, so callers must have released mgr_mutex: a callback still running
  // there may need it to finish.
  client->stop(true);
}

}  // namespace

// Splits out scheme, host and port for error objects, without validating the URL. A wss URL with
// the authority "name:8443" gives tls, host "name" and port 8443; one without "://" gives the
// default parts.
WebSocketUrlParts parse_websocket_url(std::string_view url) {
  WebSocketUrlParts parts;
  const size_t sep = url.find("://");
  if (url.size() <= 2 || sep == std::string_view::npos) return parts;
  parts.tls = lower_ascii(std::string(url.substr(0, sep))) == "wss";
  const size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // Credentials never reach error objects.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return parts;
  // The default stays only when no port is written; a colon with nothing after it gives 0 instead.
  parts.port = parts.tls ? 443 : 80;
  auto to_port = [](std::string_view text) {
    // Nine digits at most, so the largest value, 999999999, still fits an int.
    if (text.empty() || text.size() > 9) return 0;
    int value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return 0;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  // A bracketed host may contain colons, so the port is looked for only after the bracket:
  // "[a:b]:9000" gives host "a:b" and port 9000.
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return parts;
    parts.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') parts.port = to_port(authority.substr(close + 2));
    return parts;
  }
  const size_t colon = authority.find(':');
  // Only a single colon separates a port. With two or more and no brackets, the whole authority is
  // taken as the host and the default port stays.
  if (colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos) {
    parts.host = std::string(authority.substr(0, colon));
    parts.port = to_port(authority.substr(colon + 1));
  } else {
    parts.host = std::string(authority);
  }
  return parts;
}

bool is_valid_utf8(std::string_view text) {
  return NodeCompat::is_valid_utf8(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Takes either sign; zero and numbers without a known name give the generic code.
std::string websocket_error_code(int32_t number) {
  const int32_t n = number == INT32_MIN ? INT32_MAX : std::abs(number);
  if (n == 0) return "ERR_WEBSOCKET";
  return std::string(errno_name(n).value_or("ERR_WEBSOCKET"));
}

// Returns 0 only for refused options. A connection that fails to start still gets an id, and its
// failure arrives as an Error and a Close event like any other.
int32_t WebSocketMgr::CreateClient(const WebSocketClientOptions& options, JSContext* owner) {
  if (!owner || options.url.empty() || options.max_payload_bytes == 0 || options.max_buffered_bytes == 0 ||
      options.max_payload_bytes > INT32_MAX || options.max_buffered_bytes > INT32_MAX) {
    return 0;
  }
  const int32_t id = next_client_id.fetch_add(1);
  const uint64_t generation = next_generation.fetch_add(1);
  auto client = std::make_shared<hv::WebSocketClient>();
  client->http_req_->set_flag(HttpRequest::kRedirect, false);
  client->setPingInterval(0);
  client->setMaxPayload(options.max_payload_bytes);
  if (options.connect_timeout_ms > 0) client->setConnectTimeout(options.connect_timeout_ms);
  hv::WebSocketClient* raw = client.get();
  // The callbacks are stored in the client itself, so capturing a shared pointer would form a
  // cycle and the client would never be freed. Hence the raw and weak pointers.
  client->onopen = [id, generation, raw] { on_open(id, generation, raw); };
  std::weak_ptr<hv::WebSocketClient> weak = client;
  client->onmessage = [id, generation, weak](std::string& message) {
    const ClientPtr c = weak.lock();
    if (c) on_message(id, generation, c->channel->opcode(), message);
  };
  client->onclose = [id, generation, raw] { on_transport_closed(id, generation, raw); };
  client->onWriteComplete = [id, generation, raw](const hv::WebSocketChannelPtr&, hv::Buffer*) {
    on_write_complete(id, generation, raw);
  };
  // The framing stops an oversized message before it is stored; the script sees what an
  // oversized complete message would give.
  client->onoversize = [id, generation](uint64_t) {
    queue_error_event(id, generation, "WebSocket message exceeds payload limit", 0);
    WebSocketMgr::CloseClient(id, 1009, "Message too big");
  };
  {
    WebSocketClientEntry entry;
    entry.id = id;
    entry.owner = owner;
    entry.generation = generation;
    entry.client = client;
    entry.options = options;
    std::lock_guard lock(mgr_mutex);
    // Must come before open, since a callback that finds no entry drops its event.
    websocket_clients.emplace(id, std::move(entry));
  }
  // Only wss needs the bundle, whose first build reads the whole system store.
  if (parse_websocket_url(options.url).tls) {
    if (const std::string& bundle = process_ca_bundle(); !bundle.empty()) {
      hssl_ctx_opt_t tls;
      tls.ca_pem = bundle.c_str();
      tls.verify_peer = HSSL_VERIFY_REQUIRED;
      tls.endpoint = HSSL_CLIENT;
      client->withTLS(&tls);
    }
  }
  http_headers headers;
  for (const auto& [name, value] : options.headers) headers[name] = value;
  if (!options.protocols.empty()) {
    std::string joined;
    // For example "chat" and "json" become "chat, json". The header is set after the script's own,
    // so the protocols list replaces an entry stored under that name.
    for (const auto& p : options.protocols) joined += (joined.empty() ? "" : ", ") + p;
    headers["Sec-WebSocket-Protocol"] = joined;
  }
  // The raw bytes pass here before the framing reads them: the close frame's code and
  // reason come from this scan.
  client->onMessage = [id, generation, raw](const hv::WebSocketChannelPtr& ch, hv::Buffer* buf) {
    on_raw_bytes(id, generation, static_cast<const char*>(buf->data()), buf->size());
    raw->onRawData(ch, buf);
  };
  const int rc = client->open(options.url.c_str(), headers);
  if (rc != 0) {
    // Reported while the state is still Connecting, because queue_error_event ignores a Closed
    // client. Setting close_reported below then makes a late onclose harmless.
    queue_error_event(id, generation, "WebSocket connection could not be started", rc);
    WebSocketEvent close;
    {
      std::lock_guard lock(mgr_mutex);
      WebSocketClientEntry* entry = find_entry(id, generation);
      if (entry) {
        entry->state = Closed;
        entry->close_reported = true;
        close = new_event(WebSocketEventKind::Close, id, *entry);
      }
    }
    // Still 0 when the entry was gone, in which case there is nobody to tell.
    if (close.generation != 0) {
      close.close_code = 1006;
      close.reason = kHandshakeFailedReason;
      close.was_clean = false;
      enqueue_event(std::move(close));
    }
  }
  return id;
}

// An id that belongs to another context gives the same empty result as an unknown one.
std::optional<uint64_t> WebSocketMgr::GetGeneration(int32_t id, JSContext* owner) {
  std::lock_guard lock(mgr_mutex);
  auto it = websocket_clients.find(id);
  if (it == websocket_clients.end() || it->second.owner != owner) return std::nullopt;
  return it->second.generation;
}

bool WebSocketMgr::Send(int32_t id, int type, const void* data, size_t length) {
  ClientPtr client;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mgr_mutex);
    auto it = websocket_clients.find(id);
    if (it == websocket_clients.end()) return false;
    WebSocketClientEntry& e = it->second;
    // Both limits were capped at INT32_MAX on creation and length is tested first, so the 64-bit
    // sum cannot wrap. With a limit of 100 and 80 buffered, 20 more bytes pass and 30 are refused.
    if (e.state != Open || !e.client || length > e.options.max_payload_bytes ||
        e.buffered_amount + length > e.options.max_buffered_bytes) {
      return false;
    }
    // Reserved under the same lock as the check, so concurrent sends cannot pass the limit
    // together. fail_send gives the bytes back when the library refuses them.
    e.buffered_amount += length;
    client = e.client;
    generation = e.generation;
  }
  static const char kEmpty[1] = {0};
  // An empty message may come with a null pointer, so the library is given a real address instead.
  const char* bytes = length ? static_cast<const char*>(data) : kEmpty;
  const uint8_t opcode = type == 2 ? hv::WS_OPCODE_BINARY : hv::WS_OPCODE_TEXT;
  HeldSends& batch = held_sends;
  bool held = false;
  const int rc = batch.depth > 0 ? client->sendHeld(bytes, length, opcode, &held) : client->send(bytes, length, opcode);
  if (held) {
    // One record per client and generation, with the bytes summed, so a failed flush can take all
    // of them off the buffered amount at once.
    auto it = std::find_if(batch.clients.begin(), batch.clients.end(),
                           [&](const HeldSend& h) { return h.id == id && h.generation == generation; });
    if (it == batch.clients.end()) it = batch.clients.insert(it, HeldSend{id, generation, 0});
    it->bytes += length;
  }
  if (rc < 0) {
    fail_send(id, generation, length, rc);
    return false;
  }
  return true;
}

// Pair each call with a FlushHeldSends on the same thread. Pairs may nest.
void WebSocketMgr::HoldSends() { ++held_sends.depth; }

void WebSocketMgr::FlushHeldSends() {
  HeldSends& batch = held_sends;
  // Only the outermost call flushes: at depth 2 the first call leaves 1 and returns, the second
  // reaches 0 and goes on. A call without a matching hold does nothing.
  if (batch.depth == 0 || --batch.depth > 0) return;
  std::vector<HeldSend> clients;
  // Taken out of the shared batch first, so the loop does not walk a list that a new batch could
  // change.
  clients.swap(batch.clients);
  for (const HeldSend& h : clients) {
    ClientPtr client;
    {
      std::lock_guard lock(mgr_mutex);
      if (const WebSocketClientEntry* e = find_entry(h.id, h.generation)) client = e->client;
    }
    // A client destroyed meanwhile took its held frames with it.
    if (!client) continue;
    const int rc = client->flushHeld();
    if (rc < 0) fail_send(h.id, h.generation, h.bytes, rc);
  }
  // The vector's room serves the next batch.
  clients.clear();
  // Only when nothing was recorded during the flush; swapping then would lose those records.
  if (batch.clients.empty()) batch.clients.swap(clients);
}

uint64_t WebSocketMgr::BufferedAmount(int32_t id) {
  std::lock_guard lock(mgr_mutex);
  auto it = websocket_clients.find(id);
  return it == websocket_clients.end() ? 0 : it->second.buffered_amount;
}

bool WebSocketMgr::CloseClient(int32_t id, int32_t code, const std::string& reason) {
  // A control frame holds at most 125 payload bytes and the code takes 2, which leaves 123 for the
  // reason.
  if (!close_code_allowed(code) || reason.size() > 123 || !is_valid_utf8(reason)) return false;
  ClientPtr client;
  WebSocketClientState previous;
  uint64_t generation = 0;
  int32_t timeout_ms = 0;
  {
    std::lock_guard lock(mgr_mutex);
    auto it = websocket_clients.find(id);
    if (it == websocket_clients.end()) return false;
    WebSocketClientEntry& e = it->second;
    // Closing twice succeeds without effect; the first call's code and deadline stand.
    if (e.state == Closing || e.state == Closed) return true;
    previous = e.state;
    e.state = Closing;
    timeout_ms = e.options.close_timeout_ms;
    e.close_deadline_ms = timeout_ms > 0 ? steady_now_ms() + timeout_ms : 0;
    client = e.client;
    generation = e.generation;
  }
  if (!client) return false;
  const hv::WebSocketChannelPtr ch = client->channel;
  // Only an opened connection can send a close frame and wait for the answer. One that is still
  // connecting is simply dropped.
  if (previous != Connecting && ch && ch->isOpened()) {
    std::string payload;
    // Without a code the payload stays empty and the reason is not sent, since a reason may only
    // follow a code.
    if (code >= 0) {
      // High byte first: 1000 is 0x03E8 and goes out as 0x03, 0xE8.
      payload.push_back(static_cast<char>(code >> 8));
      payload.push_back(static_cast<char>(code & 0xFF));
      payload += reason;
    }
    if (client->send(payload.data(), payload.size(), hv::WS_OPCODE_CLOSE) < 0) {
      close_transport(client);
      return false;
    }
    if (timeout_ms > 0) {
      // Holds only the id and generation, so a timer that fires after the client closed or was
      // destroyed finds nothing to do.
      client->loop()->setTimeout(timeout_ms, [id, generation](hv::TimerID) { on_close_timeout(id, generation); });
    }
    return true;
  }
  close_transport(client);
  return true;
}

// Also enforces close deadlines, so a closing client is cut off on its owner's turn even if its
// loop timer has not fired yet.
std::vector<WebSocketEvent> WebSocketMgr::TakeEvents(JSContext* owner) {
  std::vector<WebSocketEvent> result;
  std::vector<ClientPtr> expired;
  {
    std::lock_guard lock(mgr_mutex);
    const int64_t now = steady_now_ms();
    for (auto& [id, e] : websocket_clients) {
      if (e.owner == owner && e.state == Closing && e.close_deadline_ms > 0 && e.close_deadline_ms <= now &&
          !e.close_timed_out) {
        e.close_timed_out = true;
        // The shared pointer keeps the client alive until its socket is closed below, after the
        // lock is released.
        expired.push_back(e.client);
      }
    }
    auto q = websocket_owner_queues.find(owner);
    if (q != websocket_owner_queues.end()) {
      result.reserve(q->second.size());
      for (auto& event : q->second) {
        if (WebSocketClientEntry* e = find_entry(event.client_id, event.generation)) {
          if (event.kind == WebSocketEventKind::BufferedAmount) e->buffered_amount = event.buffered_amount;
          // The size must be read before the event is moved out on the line below. Giving back the
          // charge is what lets a paused socket read again.
          if (e->queued.take(event.data.size())) apply_reading(*e);
        }
        // Events of a client destroyed in the meantime are handed over too; they just change no
        // entry.
        result.push_back(std::move(event));
      }
      // With the queue gone, the next push finds it empty and wakes the owner again.
      websocket_owner_queues.erase(q);
    }
  }
  for (const auto& client : expired) close_transport(client);
  return result;
}

bool WebSocketMgr::HasPendingWork(JSContext* owner) {
  std::lock_guard lock(mgr_mutex);
  // Only queued events count here; an open but idle connection does not.
  auto q = websocket_owner_queues.find(owner);
  return q != websocket_owner_queues.end() && !q->second.empty();
}

int64_t WebSocketMgr::NextTimeout(JSContext* owner) {
  std::lock_guard lock(mgr_mutex);
  const int64_t now = steady_now_ms();
  int64_t best = INT64_MAX;
  for (const auto& [id, e] : websocket_clients) {
    if (e.owner == owner && e.state == Closing && !e.close_timed_out && e.close_deadline_ms > 0) {
      // A deadline already passed counts as 0, so the caller does not wait. With one 40 ms overdue
      // and another 250 ms ahead the result is 0; with none it is INT64_MAX.
      best = std::min(best, std::max<int64_t>(0, e.close_deadline_ms - now));
    }
  }
  return best;
}

void WebSocketMgr::DestroyClient(int32_t id) {
  ClientPtr client;
  {
    std::lock_guard lock(mgr_mutex);
    auto it = websocket_clients.find(id);
    if (it == websocket_clients.end()) return;
    client = std::move(it->second.client);
    // Erased before the client is stopped, so callbacks that run during the stop find no entry and
    // queue nothing.
    websocket_clients.erase(it);
  }
  stop_client(client);
}

void WebSocketMgr::ReleaseOwner(JSContext* owner) {
  std::vector<ClientPtr> clients;
  {
    std::lock_guard lock(mgr_mutex);
    for (auto it = websocket_clients.begin(); it != websocket_clients.end();) {
      if (it->second.owner == owner) {
        clients.push_back(std::move(it->second.client));
        it = websocket_clients.erase(it);
      } else {
        ++it;
      }
    }
    // Dropped under the same lock as the entries. From here push_event refuses this owner's old
    // clients, so the queue cannot come back through them.
    websocket_owner_queues.erase(owner);
  }
  for (const auto& client : clients) stop_client(client);
}

}  // namespace NodeCompat
