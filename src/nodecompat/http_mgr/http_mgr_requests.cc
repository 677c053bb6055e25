// The public operations on client requests: creation from the script's options, header
// changes while the head is open, body writes with write ids and the drain mark, the head
// flush, the end, the script's own address lookup, destruction and the info query.

#include <algorithm>

#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/http_mgr/http_mgr_client.h"
#include "nodecompat/http_mgr/http_tls.h"
#include "nodecompat/core/wake_registry.h"

namespace NodeCompat {

namespace {

// The size test comes first because std::equal is given no end for b and would read past a shorter
// one. The cast to unsigned char is needed because std::tolower is undefined for negative char
// values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Drops each pair whose name matches without regard to case, so duplicates go together.
void remove_raw_header_entries(HttpHeaderPairs& list, std::string_view name) {
  std::erase_if(list, [&](const auto& pair) { return iequals(pair.first, name); });
}

// Replaces the request's header_list with the entry's rawHeaders. The request's header map is a
// separate store that this does not touch, so a header change updates the map, then rawHeaders,
// then calls this. The request must already be set on the entry.
void copy_raw_headers(RequestEntry& entry) {
  entry.request->header_list.assign(entry.rawHeaders.begin(), entry.rawHeaders.end());
}

// The URL without its user information, so credentials in it never travel with the request.
std::string without_user_info(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

// The entry that the public operations may act on.
RequestEntry* live_request_locked(int32_t id) {
  // The caller holds the registry mutex and uses the pointer only under it, since DestroyRequest
  // and a failed lookup erase entries from the table.
  RequestEntry* entry = find_http_request_locked(id);
  return entry && entry->request ? entry : nullptr;
}

// The fixed order after an operation that may start a request: wake, pending wakes, submit,
// then pump this request.
void after_start(JSContext* wake, DispatchWorkList& work, int32_t id, uint64_t generation) {
  if (wake) wake_context(wake);
  wake_pending_owners();
  run_dispatch_work(work);
  // An id of 0 says there is no request left to pump; CompleteRequestLookup passes it after
  // erasing a failed request.
  if (id != 0) pump_request_writes(id, generation);
}

}  // namespace

// Checks the options and builds the entry without the lock, then takes the mutex for the id, the
// agent check, the TLS context and the insert. Returns 0 when it refuses. Nothing is sent here; a
// write, flush, end or StartRequest does that.
int32_t HttpMgr::CreateRequest(const HttpRequestOptions& options, JSContext* owner) {
  // The cast lets one comparison refuse both ends of the port range: -1 becomes 4294967295, which
  // is above 65535.
  if (options.url.empty() || (options.family != 0 && options.family != 4 && options.family != 6) ||
      static_cast<uint32_t>(options.localPort) > 65535 || options.keepAliveInitialDelay < 0) {
    return 0;
  }
  // An empty method means GET, while a name that http_method_enum does not know refuses the whole
  // request.
  int method = HTTP_GET_METHOD;
  if (!options.method.empty()) {
    method = http_method_enum(options.method);
    if (method < 0) return 0;
  }
  RequestEntry entry;
  entry.generation = next_generation();
  entry.owner = owner;
  auto request = std::make_shared<HttpRequest>();
  // The library's own User-Agent and Accept never go out; the script's own do.
  request->SuppressDefaultHeaders(true);
  // Nor a content type or length the script did not set: the manager frames its body.
  request->set_message_flag(HttpMessage::kHeadersAsSet, true);
  request->url = without_user_info(options.url);
  request->method = method;
  // Raw headers go first and keep their order, spelling and duplicates in rawHeaders.
  for (const auto& [name, value] : options.rawHeaders) {
    request->SetHeader(name, value);
    entry.rawHeaders.emplace_back(name, value);
  }
  // A header also present once in the raw list replaces that value in place: raw "Accept: a" with
  // "accept: b" becomes "Accept: b", keeping the raw spelling and position. With two or more raw
  // entries of the name, the raw list stays as it is and just the map takes the new value.
  for (const auto& [name, value] : options.headers) {
    request->SetHeader(name, value);
    const auto same = std::count_if(entry.rawHeaders.begin(), entry.rawHeaders.end(),
                                    [&](const auto& pair) { return iequals(pair.first, name); });
    if (same == 0) {
      entry.rawHeaders.emplace_back(name, value);
    } else if (same == 1) {
      std::find_if(entry.rawHeaders.begin(), entry.rawHeaders.end(),
                   [&](const auto& pair) { return iequals(pair.first, name); })
          ->second = value;
    }
  }
  // The library's own timeouts, retries and redirects are turned off. The script's timeout is kept
  // in entry.timeout instead, next to lastActivity.
  request->timeout = 0;
  request->connect_timeout = 0;
  request->retry_count = 0;
  request->retry_delay = 0;
  request->set_flag(HttpRequest::kRedirect, false);
  entry.request = request;
  copy_raw_headers(entry);
  entry.setHost = options.setHost;
  entry.timeout = options.timeout;
  entry.agentId = options.agentId;
  entry.customLookup = options.customLookup;
  entry.maxHeaderSize = options.maxHeaderSize;
  entry.family = options.family;
  entry.localAddress = options.localAddress;
  entry.localPort = options.localPort;
  entry.servername = options.servername;
  entry.cert = options.cert;
  entry.key = options.key;
  entry.ca = options.ca;
  entry.rejectUnauthorized = options.rejectUnauthorized;
  entry.noDelay = options.noDelay;
  entry.keepAlive = options.keepAlive;
  entry.keepAliveInitialDelay = options.keepAliveInitialDelay;
  // Also fills in Host unless the script gave one; the exchange drops it without setHost.
  request->ParseUrl();
  entry.https = request->IsHttps();
  entry.lastActivity = steady_now_ms();

  HttpRegistry& reg = http_registry();
  std::lock_guard lock(reg.mutex);
  entry.id = next_request_id_locked();
  // Both values are copied out because entry is moved into the table below.
  const int32_t id = entry.id;
  const uint64_t generation = entry.generation;
  // The callback captures the id and generation rather than the request. The request owns http_cb,
  // so holding the shared pointer in it would be a cycle that keeps the request alive.
  request->http_cb = [id, generation](HttpMessage* message, http_parser_state state, const char* data, size_t length) {
    on_response_parser_state(id, generation, message, state, data, length);
  };
  // An agent must exist, belong to the same context and not be destroyed. An agentId of 0 or less
  // skips the check. On refusal the entry is dropped before it reaches the table.
  if (entry.agentId > 0) {
    const AgentEntry* agent = find_agent_locked(entry.agentId);
    if (!agent || agent->owner != owner || agent->destroyed) return 0;
  }
  // A missing TLS context does not refuse the request: the entry is marked and the caller still
  // gets an id.
  if (entry.https && !acquire_client_tls_context(entry)) entry.tlsContextFailed = true;
  reg.request_table.emplace(id, std::move(entry));
  return id;
}

// Copies the state out under the mutex, so the caller holds no pointer into the table. A context
// that is not the owner gets the same empty result as for an unknown id.
std::optional<HttpRequestInfo> HttpMgr::GetRequestInfo(int32_t id, JSContext* owner) {
  std::lock_guard lock(http_registry().mutex);
  const RequestEntry* entry = live_request_locked(id);
  if (!entry || entry->owner != owner) return std::nullopt;
  HttpRequestInfo info;
  info.id = entry->id;
  info.generation = entry->generation;
  info.owner = entry->owner;
  info.method = entry->request->Method();
  info.url = entry->request->url;
  info.headers.insert(entry->request->headers.begin(), entry->request->headers.end());
  info.rawHeaders = entry->rawHeaders;
  info.setHost = entry->setHost;
  info.agentId = entry->agentId;
  info.timeout = entry->timeout;
  info.customLookup = entry->customLookup;
  info.maxHeaderSize = entry->maxHeaderSize;
  info.poolKey = entry->poolKey;
  info.connectAddress = entry->connectAddress;
  info.family = entry->family;
  info.localAddress = entry->localAddress;
  info.localPort = entry->localPort;
  info.servername = entry->servername;
  info.cert = entry->cert;
  info.key = entry->key;
  info.ca = entry->ca;
  info.rejectUnauthorized = entry->rejectUnauthorized;
  info.noDelay = entry->noDelay;
  info.keepAlive = entry->keepAlive;
  info.keepAliveInitialDelay = entry->keepAliveInitialDelay;
  info.ended = entry->ended;
  info.submitted = entry->submitted;
  info.destroyed = entry->destroyed;
  info.headersLocked = entry->headersLocked;
  info.needDrain = entry->needDrain;
  info.bufferedBytes = entry->bufferedBytes;
  info.pendingDataWrites = entry->pendingDataWrites;
  return info;
}

// Replaces all earlier values of the name, whatever their case, and puts the new pair at the end
// of the raw list. It is refused once a write, flush or end has locked the headers.
bool HttpMgr::SetRequestHeader(int32_t id, const std::string& name, const std::string& value) {
  std::lock_guard lock(http_registry().mutex);
  RequestEntry* entry = live_request_locked(id);
  if (!entry || entry->headersLocked) return false;
  entry->request->SetHeader(name, value);
  remove_raw_header_entries(entry->rawHeaders, name);
  entry->rawHeaders.emplace_back(name, value);
  copy_raw_headers(*entry);
  return true;
}

// The map holds one joined value and the raw list one pair per value: {"a", "b"} is "a, b" in the
// map and two entries in rawHeaders.
bool HttpMgr::SetRequestHeaderValues(int32_t id, const std::string& name, const std::vector<std::string>& values) {
  std::lock_guard lock(http_registry().mutex);
  RequestEntry* entry = live_request_locked(id);
  if (!entry || entry->headersLocked) return false;
  std::string joined;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += values[i];
  }
  entry->request->SetHeader(name, joined);
  remove_raw_header_entries(entry->rawHeaders, name);
  for (const std::string& value : values) entry->rawHeaders.emplace_back(name, value);
  copy_raw_headers(*entry);
  return true;
}

// True means the headers were still open, not that the name was present.
bool HttpMgr::RemoveRequestHeader(int32_t id, const std::string& name) {
  std::lock_guard lock(http_registry().mutex);
  RequestEntry* entry = live_request_locked(id);
  if (!entry || entry->headersLocked) return false;
  entry->request->headers.erase(name);  // the map's names compare without case
  remove_raw_header_entries(entry->rawHeaders, name);
  copy_raw_headers(*entry);
  return true;
}

void HttpMgr::SetRequestTimeout(int32_t id, int32_t ms) {
  std::lock_guard lock(http_registry().mutex);
  RequestEntry* entry = live_request_locked(id);
  if (!entry) return;
  entry->timeout = ms;
  // Clearing the report mark and restarting the activity clock makes the new timeout count from
  // now, even if an earlier one was already reported.
  entry->timeoutReported = false;
  entry->lastActivity = steady_now_ms();
}

// Stores the setting on the entry and, if an exchange exists, applies it there too. True without a
// client or exchange means the setting has been recorded and nothing more.
bool HttpMgr::SetRequestSocketKeepAlive(int32_t id, bool enable, int32_t initialDelayMs) {
  if (initialDelayMs < 0) return false;
  std::shared_ptr<hv::HttpClient> client;
  hv::HttpClientExchangePtr exchange;
  {
    std::lock_guard lock(http_registry().mutex);
    RequestEntry* entry = live_request_locked(id);
    if (!entry || entry->destroyed) return false;
    entry->keepAlive = enable;
    entry->keepAliveInitialDelay = initialDelayMs;
    // Shared pointers are copied so that both objects outlive the unlock, even if the request is
    // destroyed meanwhile; the call below runs without the mutex.
    client = entry->client;
    exchange = entry->exchange;
  }
  if (!client || !exchange) return true;
  return http_client_exchange_set_keepalive(client->handle(), exchange, enable, initialDelayMs);
}

// Works like SetRequestSocketKeepAlive: record under the mutex, then apply to a present exchange
// outside it.
bool HttpMgr::SetRequestSocketNoDelay(int32_t id, bool enable) {
  std::shared_ptr<hv::HttpClient> client;
  hv::HttpClientExchangePtr exchange;
  {
    std::lock_guard lock(http_registry().mutex);
    RequestEntry* entry = live_request_locked(id);
    if (!entry || entry->destroyed) return false;
    entry->noDelay = enable;
    client = entry->client;
    exchange = entry->exchange;
  }
  if (!client || !exchange) return true;
  return http_client_exchange_set_nodelay(client->handle(), exchange, enable);
}

// Queues one piece of body and asks for a start under the mutex, then wakes, submits and pumps
// through after_start once it is released. A request that is gone, ended or destroyed gives a
// default result.
HttpRequestWriteResult HttpMgr::WriteRequest(int32_t id, hio_bytes data) {
  HttpRequestWriteResult result;
  DispatchWorkList work;
  JSContext* wake = nullptr;
  uint64_t generation = 0;
  {
    std::lock_guard lock(http_registry().mutex);
    RequestEntry* entry = live_request_locked(id);
    if (!entry || entry->ended || entry->destroyed) return {};
    generation = entry->generation;
    const int32_t writeId = next_write_id();
    // Both counts read data.size() before data is moved into the queue. bufferedBytes is weighed
    // against the high water mark, while bodyBytes is what request_body_whole_locked compares with
    // Content-Length.
    entry->bufferedBytes += data.size();
    entry->bodyBytes += data.size();
    // The first field is the kind of item: 0 for a head flush, 1 for data, 2 for the end. Data
    // items alone carry a write id; the other two use 0.
    entry->writeQueue.push_back(RequestWriteItem{1, writeId, std::move(data)});
    entry->pendingDataWrites += 1;
    entry->headersLocked = true;
    // Reaching the mark is enough: with a mark of 100 and 60 bytes buffered, a write of 40 sets
    // needDrain, and the result's second field becomes false. The data is queued either way.
    entry->needDrain = entry->bufferedBytes >= entry->highWaterMark;
    // Filled in before the start and the pump, so the numbers describe the queue as this write
    // left it.
    result = {true, !entry->needDrain, writeId, entry->bufferedBytes};
    start_request_locked(id, work, wake);
  }
  after_start(wake, work, id, generation);
  return result;
}

namespace {

// Records a step on the live request under the lock, then starts the request; false when
// the request is gone or destroyed, or `record` refuses the step.
template <typename Record>
bool record_and_start(int32_t id, Record record) {
  DispatchWorkList work;
  JSContext* wake = nullptr;
  uint64_t generation = 0;
  {
    std::lock_guard lock(http_registry().mutex);
    RequestEntry* entry = live_request_locked(id);
    // The record step comes last in the test, so it sees a live entry, and it runs before the
    // start, so the start finds what it queued. A refusal leaves without starting anything.
    if (!entry || entry->destroyed || !record(*entry)) return false;
    generation = entry->generation;
    start_request_locked(id, work, wake);
  }
  after_start(wake, work, id, generation);
  return true;
}

}  // namespace

bool HttpMgr::FlushRequestHeaders(int32_t id) {
  return record_and_start(id, [](RequestEntry& entry) {
    if (entry.ended) return false;
    entry.headersLocked = true;
    // The mark keeps a repeated flush from queuing a second head item; such a call still asks for
    // a start and returns true. The item goes to the front so that the head precedes body data
    // already waiting.
    if (!entry.headFlushQueued) {
      entry.headFlushQueued = true;
      entry.writeQueue.push_front(RequestWriteItem{0, 0, {}});
    }
    return true;
  });
}

// Queues no item and leaves the headers unlocked, unlike a flush.
bool HttpMgr::StartRequest(int32_t id) {
  return record_and_start(id, [](RequestEntry&) { return true; });
}

bool HttpMgr::EndRequest(int32_t id) {
  return record_and_start(id, [](RequestEntry& entry) {
    if (entry.ended) return false;
    // Setting ended makes later writes, flushes and ends fail, so the end item pushed at the back
    // stays behind all the data.
    entry.ended = true;
    entry.headersLocked = true;
    entry.writeQueue.push_back(RequestWriteItem{2, 0, {}});
    return true;
  });
}

// True when the bytes written so far match the declared length and there is no Transfer-Encoding.
// With "Content-Length: 5", writes of 2 and 3 bytes make it true. A missing length is false, and
// bytes count once queued, not once sent.
bool request_body_whole_locked(const RequestEntry& entry) {
  if (!entry.request) return false;
  const http_headers& headers = entry.request->headers;
  if (headers.find("Transfer-Encoding") != headers.end()) return false;
  const auto length = headers.find("Content-Length");
  return length != headers.end() && http_content_length_value(length->second) == entry.bodyBytes;
}

// reused may be null, and it is written only when the result is true.
bool HttpMgr::RequestHasSocket(int32_t id, bool* reused) {
  std::lock_guard lock(http_registry().mutex);
  const RequestEntry* entry = live_request_locked(id);
  if (!entry || !entry->socketAssigned || entry->destroyed) return false;
  if (reused) *reused = entry->socketReused;
  return true;
}

bool HttpMgr::RequestBodyWhole(int32_t id) {
  std::lock_guard lock(http_registry().mutex);
  const RequestEntry* entry = live_request_locked(id);
  return entry && request_body_whole_locked(*entry);
}

// Ends the wait for the script's lookup in one of two ways: an address lets the request go on, an
// error code reports the failure and removes it. A second call is refused in both cases, since
// customLookup is cleared or the entry is gone.
bool HttpMgr::CompleteRequestLookup(int32_t id, const std::string& address, int32_t family,
                                    const std::string& errorCode, const std::string& errorMessage) {
  // The address and family are checked only on success; with an error code they are ignored.
  if (errorCode.empty() && (address.empty() || (family != 4 && family != 6))) return false;
  HttpRegistry& reg = http_registry();
  DispatchWorkList work;
  JSContext* wake = nullptr;
  uint64_t generation = 0;
  {
    std::lock_guard lock(reg.mutex);
    RequestEntry* entry = live_request_locked(id);
    if (!entry || !entry->customLookup || entry->destroyed) return false;
    generation = entry->generation;
    if (!errorCode.empty()) {
      const std::string host = entry->request->host;
      // Each queued item gets its own failure event first, and the request's error event follows
      // them in the owner's queue.
      for (const RequestWriteItem& item : entry->writeQueue) {
        HttpEvent event = make_write_failure_event(*entry, item, errorMessage, errorCode);
        event.syscall = "getaddrinfo";
        event.address = host;
        append_owner_event_locked(entry->owner, std::move(event));
      }
      HttpEvent error;
      error.type = HttpEventType::ClientError;
      error.requestId = entry->id;
      error.generation = entry->generation;
      error.errorMessage = errorMessage.empty() ? "getaddrinfo failed" : errorMessage;
      error.errorCode = errorCode;
      error.syscall = "getaddrinfo";
      error.address = host;
      wake = entry->owner;
      append_owner_event_locked(entry->owner, std::move(error));
      // The erase ends the life of entry, so everything read from it, including the owner to wake,
      // is taken before. Zeroing id then stops after_start from pumping a request that no longer
      // exists.
      reg.request_table.erase(id);
      id = 0;
    } else {
      entry->customLookup = false;
      entry->connectAddress = address;
      entry->family = family;
      // A start asked for earlier is carried out now that the address is known. Without one, the
      // address just stays on the entry until a start comes.
      if (entry->startRequested) {
        entry->startRequested = false;
        start_request_locked(id, work, wake);
      }
    }
  }
  after_start(wake, work, id, generation);
  return true;
}

// Detaches the request from the table and the owner's event queue under the mutex, then does the
// waking, aborting and submitting outside it. An unknown id does nothing.
void HttpMgr::DestroyRequest(int32_t id) {
  HttpRegistry& reg = http_registry();
  HttpRequestPtr request;
  std::shared_ptr<hv::HttpClient> client;
  hv::HttpClientExchangePtr exchange;
  DispatchWorkList work;
  {
    std::lock_guard lock(reg.mutex);
    RequestEntry* entry = live_request_locked(id);
    if (!entry) return;
    entry->destroyed = true;
    // Once submitted, the request belongs to its client's loop, where the abort cancels it.
    if (!entry->submitted) request = entry->request;
    // Kept alive past the erase below for the abort after the unlock.
    client = entry->client;
    exchange = entry->exchange;
    // Events not yet delivered are withdrawn, so the owner does not hear from a destroyed request.
    // Matching on id and generation leaves other requests' events in the queue, and an emptied
    // queue is removed.
    if (auto queue = reg.owner_event_queues.find(entry->owner); queue != reg.owner_event_queues.end()) {
      std::erase_if(queue->second, [&](const HttpEvent& event) {
        return event.requestId == entry->id && event.generation == entry->generation;
      });
      if (queue->second.empty()) reg.owner_event_queues.erase(queue);
    }
    // Must come before the erase, as it works on the entry itself; the work it collects runs last,
    // after the abort.
    release_request_socket_locked(*entry, work, nullptr, false);
    reg.request_table.erase(id);
  }
  wake_pending_owners();
  if (client && exchange) http_client_exchange_abort(client->handle(), exchange);
  if (request) request->set_flag(HttpRequest::kCancel, true);
  run_dispatch_work(work);
}

}  // namespace NodeCompat
