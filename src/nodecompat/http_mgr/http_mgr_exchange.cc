// The callbacks of a running client exchange, on the loop thread of the request's client:
// socket progress with TLS reports, write completions and drain, the response's parser
// states (head limit, interim heads, body, end with trailers and the pool decision), and the
// final response or the one error that explains its absence.

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "evlib/hio.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/http_mgr/http_mgr_client.h"
#include "nodecompat/http_mgr/http_tls.h"

namespace NodeCompat {

namespace {

// The script error's errno: a system error number negated as Node reports it on Linux; the
// event library's own codes pass as they are.
int32_t errno_value_of(int error) {
  if (error > 0 && error < 1000) return -error;
  return error;
}

RequestEntry* live_entry_locked(int32_t id, uint64_t generation) {
  RequestEntry* entry = find_http_request_locked(id);
  return entry && entry->generation == generation && !entry->destroyed ? entry : nullptr;
}

void touch(RequestEntry& entry) {
  entry.lastActivity = steady_now_ms();
  entry.timeoutReported = false;
}

void copy_message_headers_to_event(HttpEvent& event, const HttpMessage& message) {
  event.headers.clear();
  for (const auto& [name, value] : message.headers) event.headers[name] = value;
  if (!message.header_list.empty()) {
    event.rawHeaders.assign(message.header_list.begin(), message.header_list.end());
    return;
  }
  event.rawHeaders.clear();
  for (const auto& [name, value] : message.headers) event.rawHeaders.emplace_back(name, value);
  for (const HttpCookie& cookie : message.cookies) event.rawHeaders.emplace_back("Set-Cookie", cookie.dump());
}

// A head that another follows for the same request; a 101 is the last head HTTP brings.
bool is_interim(const HttpResponse& response) {
  return response.status_code >= 100 && response.status_code < 200 && response.status_code != 101;
}

// Response text as the script reads it: one character per byte (Latin-1), so bytes that are
// not UTF-8 arrive as they came, here as the UTF-8 of those characters.
std::string latin1_text(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// Whether every byte of the request is on the wire: all body data written, and the end too
// (or the body the head declared complete without it).
bool request_body_out_locked(const RequestEntry& entry) {
  return entry.writeQueue.empty() && entry.bufferedBytes == 0 &&
         (entry.endWritten || request_body_whole_locked(entry));
}

// How a body still going out after its answer ended: the connection's failure as the system
// reported it (the reset as the read that met it, anything else as the write), or its close.
HttpEvent body_outcome_event(const RequestEntry& entry) {
  HttpEvent event;
  event.type = HttpEventType::ClientSocketClose;
  const int error = entry.socketError;
  // A reset that cut a response read to the close was told with that response's end.
  if (error <= 0 || error >= 1000 || entry.resetAtEnd != 0) return event;
  for (const ErrnoRow& row : errno_table()) {
    if (row.value != -error) continue;
    event.type = HttpEventType::ClientError;
    event.errorCode = row.code;
    event.syscall = error == ECONNRESET ? "read" : "write";
    event.errorMessage = event.syscall + " " + event.errorCode;
    event.nativeError = error;
    event.errnoValue = -error;
    break;
  }
  return event;
}

HttpEvent head_event(const RequestEntry& entry, HttpEventType type, const HttpResponse& response) {
  HttpEvent event;
  event.type = type;
  event.requestId = entry.id;
  event.generation = entry.generation;
  event.owner = entry.owner;
  event.statusCode = response.status_code;
  // The reason the peer sent, empty when it sent none.
  event.statusMessage = latin1_text(response.status_text);
  event.httpVersionMajor = response.http_major;
  event.httpVersionMinor = response.http_minor;
  copy_message_headers_to_event(event, response);
  for (auto& [name, value] : event.headers) value = latin1_text(value);
  for (auto& [name, value] : event.rawHeaders) value = latin1_text(value);
  return event;
}

// Host and port of the request's URL, for error events.
void set_request_address(HttpEvent& event, const HttpRequest& request) {
  HttpRequest parsed;
  parsed.url = request.url;
  parsed.ParseUrl();
  event.address = parsed.host;
  event.port = parsed.port;
}

// Queues the head and body pieces staged from the read just parsed; the owner to wake, or null.
JSContext* queue_staged_body_locked(RequestEntry& entry) {
  if (entry.stagedBody.empty()) return nullptr;
  for (HttpEvent& piece : entry.stagedBody) append_owner_event_locked(entry.owner, std::move(piece));
  entry.stagedBody.clear();
  return entry.owner;
}

void flush_staged_body(int32_t id, uint64_t generation) {
  JSContext* owner = nullptr;
  {
    std::lock_guard lock(http_registry().mutex);
    if (RequestEntry* entry = live_entry_locked(id, generation)) owner = queue_staged_body_locked(*entry);
  }
  if (owner) wake_owner_after_loop_turn(owner);
}

}  // namespace

int32_t read_keep_alive_hint_ms(const std::string& header) {
  if (header.size() < 9 || header.compare(0, 8, "timeout=") != 0 ||
      !std::isdigit(static_cast<unsigned char>(header[8]))) {
    return -1;
  }
  uint64_t seconds = 0;
  for (size_t i = 8; i < header.size() && std::isdigit(static_cast<unsigned char>(header[i])); ++i) {
    seconds = seconds * 10 + static_cast<uint64_t>(header[i] - '0');
    if (seconds > 2147483) return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(seconds * 1000);
}

uint64_t estimate_head_size(const HttpResponse& response) {
  uint64_t size = std::to_string(response.http_major).size() + std::to_string(response.http_minor).size() +
                  std::to_string(response.status_code).size() + response.status_message().size() + 10;
  if (!response.header_list.empty()) {
    for (const auto& [name, value] : response.header_list) size += name.size() + value.size() + 4;
  } else {
    for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
  }
  return size + 2;
}

void on_exchange_socket_event(int32_t id, uint64_t generation, const hv::HttpClientExchangeSocketEvent& report) {
  if (report.type == 7) {
    flush_staged_body(id, generation);
    return;
  }
  HttpRegistry& reg = http_registry();
  bool https = false;
  int mode = 0;
  std::string servername;
  bool carriedVerified = false;
  {
    std::lock_guard lock(reg.mutex);
    RequestEntry* entry = live_entry_locked(id, generation);
    if (!entry) return;
    https = entry->https;
    mode = client_verify_mode(entry->rejectUnauthorized, entry->servername);
    servername = entry->servername;
    carriedVerified = entry->tlsVerified;
  }
  std::shared_ptr<HttpTlsInfo> tls;
  if (https && report.type != 5 && (report.type == 0 || report.type == 1 || report.type == 3 || report.error != 0)) {
    if (report.io && hio_get_ssl(report.io)) {
      tls = make_http_tls_info(report.io, mode != 0);
      if (tls->servername.empty()) tls->servername = servername;
    } else {
      // No handshake to speak for the peer: authorized only when a pooled connection's
      // earlier handshake verified.
      tls = std::make_shared<HttpTlsInfo>();
      tls->encrypted = true;
      tls->authorized = mode != 0 && report.reused && carriedVerified;
      tls->servername = servername;
    }
  }
  HttpEvent event;
  bool push = true;
  {
    std::lock_guard lock(reg.mutex);
    RequestEntry* entry = live_entry_locked(id, generation);
    if (!entry) return;
    if (report.type == 5) {
      entry->resetAtEnd = report.error;
      return;
    }
    if (report.type == 6) {
      entry->parseErrorCode = report.parse_error ? report.parse_error : "";
      entry->parseErrorReason = report.parse_reason ? report.parse_reason : "";
      return;
    }
    touch(*entry);
    event.requestId = id;
    event.generation = generation;
    event.owner = entry->owner;
    event.localAddress = report.local_address;
    event.localPort = report.local_port;
    event.remoteAddress = report.remote_address;
    event.remotePort = report.remote_port;
    event.family = report.family;
    event.reusedSocket = report.reused;
    event.nativeError = report.error;
    event.errnoValue = errno_value_of(report.error);
    switch (report.type) {
      case 0:
        event.type = HttpEventType::ClientSocket;
        if (report.reused) {
          entry->connected = true;
          event.tls = tls;
        }
        break;
      case 1:
        event.type = HttpEventType::ClientConnect;
        entry->connected = true;
        event.tls = tls;
        if (tls && tls->authorized) entry->tlsVerified = true;
        break;
      case 2:
        event.type = HttpEventType::ClientSocketClose;
        entry->socketClosed = true;
        // A body still going out after its answer ends with the exchange's last event.
        push = !entry->bodyPending;
        break;
      case 4:
        event.type = HttpEventType::ClientSocketEnd;
        entry->peerEnded = true;
        break;
      default:
        event.type = HttpEventType::ClientSocketError;
        break;
    }
    if (report.error != 0 || report.type == 3) {
      const bool tlsFailure = https && is_tls_failure_number(report.error);
      if (tlsFailure) {
        event.errorMessage = "TLS handshake failed";
        event.errorCode = "ERR_TLS_HANDSHAKE";
        if (tls && !tls->authorizationError.empty()) {
          event.errorCode = tls->authorizationError;
          event.errorMessage = verify_error_message(tls->authorizationError, tls.get(), servername);
          entry->tlsVerifyCode = event.errorCode;
          entry->tlsVerifyMessage = event.errorMessage;
        }
      } else {
        event.errorMessage = "HTTP request socket failed";
        event.errorCode = "ERR_HTTP_SOCKET";
        event.syscall = "connect";
      }
      entry->socketError = report.error;
      entry->tlsFailure = tlsFailure;
      entry->errorCode = event.errorCode;
      entry->errorMessage = event.errorMessage;
      entry->errorSyscall = event.syscall;
    }
  }
  if (push) push_http_event(std::move(event));
}

void on_exchange_write_event(int32_t id, uint64_t generation, const hv::HttpClientExchangeWriteEvent& report) {
  HttpRegistry& reg = http_registry();
  HttpEvent event;
  HttpEvent drain;
  bool hasDrain = false;
  {
    std::lock_guard lock(reg.mutex);
    RequestEntry* entry = live_entry_locked(id, generation);
    if (!entry) return;
    touch(*entry);
    event.requestId = id;
    event.generation = generation;
    event.owner = entry->owner;
    event.writeId = static_cast<int32_t>(report.token);
    event.ok = report.error == 0;
    event.nativeError = report.error;
    event.byteCount = report.queued_bytes;
    if (report.error != 0) {
      if (entry->https && is_tls_failure_number(report.error)) {
        event.errorMessage = entry->tlsVerifyCode.empty() ? "TLS handshake failed" : entry->tlsVerifyMessage;
        event.errorCode = entry->tlsVerifyCode.empty() ? "ERR_TLS_HANDSHAKE" : entry->tlsVerifyCode;
      } else if (report.kind == 1) {
        event.errorMessage = "HTTP request transport write failed";
        event.errorCode = "ERR_HTTP_REQUEST_WRITE";
        event.syscall = "write";
        set_request_address(event, *entry->request);
      } else {
        event.errorMessage = "HTTP request failed";
        event.errorCode = "ERR_HTTP_REQUEST_FAILED";
        event.syscall = "request";
        set_request_address(event, *entry->request);
      }
    }
    if (report.kind == 0) {
      event.type = HttpEventType::ClientHeadWritten;
    } else if (report.kind == 2) {
      event.type = HttpEventType::ClientEndWritten;
      if (report.error == 0) entry->endWritten = true;
    } else {
      event.type = HttpEventType::ClientChunkWritten;
      entry->bufferedBytes -= std::min<uint64_t>(entry->bufferedBytes, report.bytes);
      if (entry->pendingDataWrites > 0) entry->pendingDataWrites -= 1;
      event.byteCount = entry->bufferedBytes;
      if (report.error == 0 && entry->needDrain && entry->bufferedBytes < entry->highWaterMark) {
        entry->needDrain = false;
        hasDrain = true;
        drain.type = HttpEventType::ClientDrain;
        drain.requestId = id;
        drain.generation = generation;
        drain.owner = entry->owner;
        drain.byteCount = entry->bufferedBytes;
      }
    }
  }
  push_http_event(std::move(event));
  if (hasDrain) push_http_event(std::move(drain));
}

void on_response_parser_state(int32_t id, uint64_t generation, HttpMessage* message, http_parser_state state,
                              const char* data, size_t length) {
  if (!message) return;
  HttpRegistry& reg = http_registry();
  auto* response = message->type == HTTP_RESPONSE_MESSAGE ? static_cast<HttpResponse*>(message) : nullptr;
  HttpEvent event;
  bool push = false;
  bool stopReading = false;
  std::shared_ptr<hv::HttpClient> abortClient;
  hv::HttpClientExchangePtr abortExchange;
  JSContext* wakeOwner = nullptr;
  {
    std::lock_guard lock(reg.mutex);
    RequestEntry* entry = live_entry_locked(id, generation);
    if (!entry || entry->failed) return;
    touch(*entry);
    if (state == HP_HEADERS_COMPLETE && response) {
      if (entry->maxHeaderSize != 0 && estimate_head_size(*response) > entry->maxHeaderSize) {
        entry->failed = true;
        event.type = HttpEventType::ClientError;
        event.requestId = id;
        event.generation = generation;
        event.owner = entry->owner;
        event.errorMessage = "Parse Error: Header overflow";
        event.errorCode = "HPE_HEADER_OVERFLOW";
        event.syscall = "parse";
        event.detail = "response headers exceed maxHeaderSize";
        push = true;
        abortClient = entry->client;
        abortExchange = entry->exchange;
      } else if (is_interim(*response)) {
        event = head_event(*entry, HttpEventType::ClientInformation, *response);
        push = true;
        stopReading = note_queued_response_event_locked(*entry, event);
      } else if (response->status_code == 101 && response->IsUpgrade()) {
        // The connection now speaks another protocol, which no script can take over here:
        // it closes when the message ends, and the request with it, as an unheard upgrade.
        entry->headSeen = true;
      } else if (!entry->headSeen) {
        entry->headSeen = true;
        entry->keepAliveHintMs = read_keep_alive_hint_ms(response->GetHeader("Keep-Alive"));
        event = head_event(*entry, HttpEventType::ClientResponse, *response);
        event.requestBodyWhole = (entry->ended || request_body_whole_locked(*entry)) && entry->writeQueue.empty() &&
                                 entry->bufferedBytes == 0;
        entry->stagedBody.push_back(std::move(event));
      }
    } else if (state == HP_BODY && data && length > 0) {
      entry->bodySeen = true;
      event.type = HttpEventType::ClientResponseData;
      event.requestId = id;
      event.generation = generation;
      event.owner = entry->owner;
      event.data.assign(data, length);
      stopReading = note_queued_response_event_locked(*entry, event);
      // Held until the read is parsed, so a response that one read completes reaches the
      // owner whole, its end with its body.
      entry->stagedBody.push_back(std::move(event));
    } else if (state == HP_MESSAGE_COMPLETE && !entry->complete && !(response && is_interim(*response))) {
      entry->complete = true;
      const bool upgrade = response && response->status_code == 101 && response->IsUpgrade();
      const bool bodyOut = request_body_out_locked(*entry);
      bool keep = response && !upgrade && !entry->peerEnded && entry->resetAtEnd == 0 && entry->request &&
                  entry->request->IsKeepAlive() && response->IsKeepAlive() && bodyOut && entry->agentId > 0;
      if (keep) {
        const AgentEntry* agent = find_agent_locked(entry->agentId);
        if (agent && entry->keepAliveHintMs >= 0 &&
            static_cast<int64_t>(entry->keepAliveHintMs) - agent->agentKeepAliveTimeoutBuffer <= 0) {
          keep = false;
        }
      }
      entry->keepSocket = keep;
      event.type = HttpEventType::ClientResponseEnd;
      event.requestId = id;
      event.generation = generation;
      event.owner = entry->owner;
      event.keepSocket = keep;
      // Answered before the body went out: the body goes on over the connection.
      entry->bodyPending = response && !upgrade && !bodyOut;
      event.requestBodyPending = entry->bodyPending;
      event.answerClosesConnection = !entry->request || !entry->request->IsKeepAlive() || !response ||
                                     !response->IsKeepAlive();
      if (entry->resetAtEnd != 0) {
        event.errorMessage = "read ECONNRESET";
        event.errorCode = "ECONNRESET";
        event.syscall = "read";
        event.nativeError = entry->resetAtEnd;
        event.errnoValue = errno_value_of(entry->resetAtEnd);
      }
      // The end carries the trailers, which the parser keeps apart from the head's headers.
      if (response) {
        for (const auto& [name, value] : response->trailers) {
          event.headers[name] = latin1_text(value);
          event.rawHeaders.emplace_back(name, latin1_text(value));
        }
      }
      // The kept connection stays with this request until the owner has seen the end: a
      // request destroyed before then closes it rather than handing it to the next request,
      // and one started by the end's listeners does not find it free, as Node does.
      if (keep) hold_request_socket_locked(*entry);
      wakeOwner = queue_staged_body_locked(*entry);
      if (wakeOwner) {
        append_owner_event_locked(entry->owner, std::move(event));
      } else {
        push = true;
      }
    }
  }
  if (wakeOwner) wake_owner_after_loop_turn(wakeOwner);
  if (push) push_http_event(std::move(event));
  if (stopReading) apply_request_reading(id, generation);
  if (abortClient && abortExchange) http_client_exchange_abort(abortClient->handle(), abortExchange);
}

void on_exchange_response(int32_t id, uint64_t generation, const HttpRequestPtr& request,
                          const HttpResponsePtr& response) {
  flush_staged_body(id, generation);
  RequestEntry snapshot;
  std::optional<HttpEvent> outcome;
  {
    std::lock_guard lock(http_registry().mutex);
    RequestEntry* entry = find_http_request_locked(id);
    if (!entry || entry->generation != generation) return;
    snapshot.id = entry->id;
    snapshot.generation = entry->generation;
    snapshot.owner = entry->owner;
    snapshot.destroyed = entry->destroyed;
    snapshot.headSeen = entry->headSeen;
    snapshot.bodySeen = entry->bodySeen;
    snapshot.complete = entry->complete;
    snapshot.failed = entry->failed;
    snapshot.connected = entry->connected;
    snapshot.socketClosed = entry->socketClosed;
    snapshot.socketError = entry->socketError;
    snapshot.tlsFailure = entry->tlsFailure;
    snapshot.errorCode = entry->errorCode;
    snapshot.errorMessage = entry->errorMessage;
    snapshot.errorSyscall = entry->errorSyscall;
    snapshot.parseErrorCode = entry->parseErrorCode;
    snapshot.resetAtEnd = entry->resetAtEnd;
    snapshot.parseErrorReason = entry->parseErrorReason;
    if (entry->bodyPending) outcome = body_outcome_event(*entry);
  }
  if (snapshot.destroyed || snapshot.failed) {
    finish_request(id, generation, false);
    return;
  }
  if (outcome) {
    finish_request(id, generation, false, std::move(outcome));
    return;
  }
  if (response && (snapshot.headSeen || (!snapshot.socketClosed && snapshot.socketError == 0))) {
    if (!snapshot.headSeen) push_http_event(head_event(snapshot, HttpEventType::ClientResponse, *response));
    if (!snapshot.bodySeen && !response->body.empty()) {
      HttpEvent data;
      data.type = HttpEventType::ClientResponseData;
      data.requestId = id;
      data.generation = generation;
      data.data = response->body;
      push_http_event(std::move(data));
    }
    std::optional<HttpEvent> end;
    if (!snapshot.complete) {
      end.emplace();
      end->type = HttpEventType::ClientResponseEnd;
    }
    finish_request(id, generation, true, std::move(end));
    return;
  }
  if (snapshot.complete) {
    finish_request(id, generation, false);
    return;
  }
  HttpEvent error;
  error.type = HttpEventType::ClientError;
  error.requestId = id;
  error.generation = generation;
  if (snapshot.headSeen && !snapshot.tlsFailure) {
    error.errorMessage = "aborted";
    error.errorCode = "ECONNRESET";
    // Cut by a reset rather than an end: the request hears the reset itself as well.
    error.nativeError = snapshot.resetAtEnd;
    if (!snapshot.parseErrorCode.empty()) {
      error.parseErrorCode = snapshot.parseErrorCode;
      error.parseErrorMessage = "Parse Error: " + snapshot.parseErrorReason;
    }
  } else if (!snapshot.parseErrorCode.empty()) {
    // A head that could not be read: the request hears the parser's code, not a hang-up.
    error.errorMessage = "Parse Error: " + snapshot.parseErrorReason;
    error.errorCode = snapshot.parseErrorCode;
  } else if (snapshot.tlsFailure) {
    error.errorMessage = snapshot.errorMessage.empty() ? "TLS handshake failed" : snapshot.errorMessage;
    error.errorCode = snapshot.errorCode;
  } else if (snapshot.connected) {
    error.errorMessage = "socket hang up";
    error.errorCode = "ECONNRESET";
  } else {
    error.errorMessage = snapshot.errorMessage.empty() ? "request failed" : snapshot.errorMessage;
    error.errorCode = snapshot.errorCode.empty() ? "ERR_HTTP_REQUEST_FAILED" : snapshot.errorCode;
    error.nativeError = snapshot.socketError;
    error.errnoValue = errno_value_of(snapshot.socketError);
    error.syscall = snapshot.errorSyscall.empty() ? "request" : snapshot.errorSyscall;
    if (request) set_request_address(error, *request);
  }
  finish_request(id, generation, false, std::move(error));
}

}  // namespace NodeCompat
