// Turning a recorded client request into traffic: the start (private client or agent
// queue), submission as a streaming exchange, the write pump and the finish.

#include <algorithm>

#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/http_mgr/http_mgr_client.h"
#include "nodecompat/http_mgr/http_tls.h"
#include "nodecompat/core/ascii_case.h"
#include "nodecompat/core/wake_registry.h"

namespace NodeCompat {

namespace {

bool has_header_named(const HttpHeaderPairs& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const auto& pair) {
    // The size test must come first: std::equal gets no end for the second range and would read
    // past a shorter header name.
    return pair.first.size() == name.size() &&
           std::equal(name.begin(), name.end(), pair.first.begin(), [](char a, char b) {
             // The cast keeps bytes of 0x80 and above from reaching tolower as negative values,
             // for which its behaviour is undefined.
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

// A start failure: one failed write event per queued item, then the request's error; the
// request is removed and its owner returned for the wake.
void fail_start_locked(RequestEntry& entry, const char* message, const char* code, const char* itemSyscall,
                       const char* errorSyscall, const char* detail, JSContext*& wake) {
  for (const RequestWriteItem& item : entry.writeQueue) {
    HttpEvent event = make_write_failure_event(entry, item, message, code);
    // Replaces the "write" that make_write_failure_event sets, so a TLS start failure reports its
    // items under "tls".
    event.syscall = itemSyscall;
    append_owner_event_locked(entry.owner, std::move(event));
  }
  HttpEvent error;
  error.type = HttpEventType::ClientError;
  error.requestId = entry.id;
  error.generation = entry.generation;
  error.errorMessage = message;
  error.errorCode = code;
  error.syscall = errorSyscall;
  error.detail = detail;
  // The owner is copied out before the erase below; callers must not touch the entry once this
  // function returns.
  wake = entry.owner;
  append_owner_event_locked(entry.owner, std::move(error));
  http_registry().request_table.erase(entry.id);
}

// A Connection header set by the caller wins, whether it sits in the raw list or in the request's
// map. Otherwise the value comes from the agent, and a request with no agent, or whose agent is
// not found, gets "close".
void apply_default_connection_header(RequestEntry& entry) {
  if (has_header_named(entry.rawHeaders, "Connection") ||
      entry.request->headers.find("Connection") != entry.request->headers.end()) {
    return;
  }
  bool keep = false;
  if (entry.agentId != 0) {
    const AgentEntry* agent =
        find_agent_locked(entry.agentId == -1 ? default_agent_for_owner_locked(entry.owner) : entry.agentId);
    // Either condition is enough: an agent with keepAlive off but maxSockets at 5 still sends
    // "keep-alive", while keepAlive off with maxSockets at -1 sends "close".
    keep = agent && (agent->keepAlive || agent->maxSockets != -1);
  }
  const char* value = keep ? "keep-alive" : "close";
  entry.request->SetHeader("Connection", value);
  entry.rawHeaders.emplace_back("Connection", value);
  // Rebuilt after the append, so the ordered list carries the new header as well.
  entry.request->header_list.assign(entry.rawHeaders.begin(), entry.rawHeaders.end());
}

HttpEventType write_event_type(int32_t kind) {
  return kind == 0 ? HttpEventType::ClientHeadWritten
                   : kind == 2 ? HttpEventType::ClientEndWritten : HttpEventType::ClientChunkWritten;
}

// Opens the exchange without holding the registry mutex, which it takes briefly before and after.
// The entry can vanish in each gap, so it is looked up anew every time and no pointer is carried
// across.
void submit_dispatch_work(DispatchWork& work) {
  HttpRegistry& reg = http_registry();
  auto usable = [&]() -> RequestEntry* {
    RequestEntry* entry = find_http_request_locked(work.requestId);
    // The generation must match too, so work recorded for one request cannot act on another found
    // under the same id.
    return entry && entry->generation == work.generation && !entry->destroyed ? entry : nullptr;
  };
  {
    std::lock_guard lock(reg.mutex);
    RequestEntry* entry = usable();
    if (!entry) return;
    entry->submitted = true;
  }
  const int32_t id = work.requestId;
  const uint64_t generation = work.generation;
  hv::HttpClientExchangeCallbacks callbacks;
  // The callbacks carry id and generation rather than an entry pointer, because they may run after
  // the entry has been erased; the handlers look it up again.
  callbacks.on_response = [id, generation, request = work.request](const HttpResponsePtr& response) {
    on_exchange_response(id, generation, request, response);
  };
  callbacks.on_write = [id, generation](const hv::HttpClientExchangeWriteEvent& event) {
    on_exchange_write_event(id, generation, event);
  };
  callbacks.on_socket = [id, generation](const hv::HttpClientExchangeSocketEvent& event) {
    on_exchange_socket_event(id, generation, event);
  };
  hv::HttpClientExchangeOptions options;
  {
    std::lock_guard lock(reg.mutex);
    RequestEntry* entry = usable();
    if (!entry) return;
    options.high_water_mark = entry->highWaterMark;
    options.ssl_ctx = entry->tlsContext ? entry->tlsContext->get() : nullptr;
    options.sni_host = entry->servername;
    options.connect_host = entry->connectAddress;
    options.family = entry->family;
    options.local_host = entry->localAddress;
    options.local_port = entry->localPort;
    options.set_host = entry->setHost;
    options.no_delay = entry->noDelay;
    options.keep_alive = entry->keepAlive;
    options.keep_alive_delay_ms = entry->keepAliveInitialDelay;
  }
  hv::HttpClientExchangePtr exchange =
      http_client_exchange_open(work.client->handle(), work.request, std::move(callbacks), options);
  if (exchange) {
    bool pump = false;
    {
      std::lock_guard lock(reg.mutex);
      // The request may have been destroyed while the exchange was opening. Then nothing would
      // hold the exchange, so it is aborted; otherwise it is stored first, since the pump returns
      // at once for an entry without one.
      if (RequestEntry* entry = usable()) {
        entry->exchange = exchange;
        pump = true;
      } else {
        http_client_exchange_abort(work.client->handle(), exchange);
      }
    }
    if (pump) pump_request_writes(id, generation);
    return;
  }
  // No exchange was opened, so finish_request fails the writes still queued, appends this error
  // after them and offers no connection for reuse.
  HttpEvent error;
  error.type = HttpEventType::ClientError;
  error.requestId = id;
  error.generation = generation;
  error.errorMessage = "request submission failed";
  error.errorCode = "ERR_HTTP_REQUEST_SUBMIT";
  error.syscall = "request";
  error.address = work.request->host;
  error.port = work.request->port;
  finish_request(id, generation, false, std::move(error));
}

}  // namespace

std::shared_ptr<hv::HttpClient> make_origin_client(const HttpRequest& request, JSContext* owner,
                                                   bool private_client) {
  auto client = make_owned_http_client(request.host, request.port, request.IsHttps(), owner, private_client);
  http_client_clear_headers(client->handle());
  http_client_set_timeout(client->handle(), 0);
  return client;
}

// The length in front keeps a '|' or ':' inside the text from being read as a separator: "a|b"
// becomes "3:a|b|" and an empty text "0:|".
void append_length_prefixed(std::string& out, const std::string& text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
  out += '|';
}

// Joins what a connection depends on, so requests that differ in one of these values get different
// keys. An http request with no port and an empty connect address has "80" followed directly by
// "0:|".
std::string make_pool_key(const RequestEntry& entry) {
  const HttpRequest& request = *entry.request;
  std::string key = entry.https ? "https://" : "http://";
  std::string host = request.host;
  to_lower_ascii(host);
  // Brackets keep the colons of an IPv6 literal apart from the one before the port.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  key += host;
  key += ':';
  key += std::to_string(request.port > 0 ? request.port : entry.https ? 443 : 80);
  append_length_prefixed(key, entry.connectAddress);
  key += "family=" + std::to_string(entry.family) + "|";
  append_length_prefixed(key, entry.localAddress);
  key += "local-port=" + std::to_string(entry.localPort) + "|";
  std::string servername = entry.servername;
  append_length_prefixed(key, to_lower_ascii(servername));
  // The context counts by identity, not content: two contexts built from the same certificates
  // give different keys, and a request without one gives 0.
  key += "tls=" + std::to_string(reinterpret_cast<uintptr_t>(entry.tlsContext.get()));
  return key;
}

// Runs with the registry mutex held, so it opens nothing itself: ready requests go into work, for
// run_dispatch_work once the mutex is released. False means the request is unknown or has just
// been failed and erased, with wake set in the latter case; a repeated start returns true and
// changes nothing.
bool start_request_locked(int32_t id, DispatchWorkList& work, JSContext*& wake) {
  RequestEntry* entry = find_http_request_locked(id);
  if (!entry || !entry->request) return false;
  if (entry->startRequested) return true;
  if (entry->https && (entry->tlsContextFailed || !entry->tlsContext)) {
    fail_start_locked(*entry, "TLS context initialization failed", "ERR_TLS_CONTEXT_INIT", "tls", "tls",
                      "invalid certificate, private key, or CA PEM", wake);
    return false;
  }
  entry->startRequested = true;
  // With a custom lookup this call merely records the start; it makes no pool key, client or queue
  // entry.
  if (entry->customLookup) return true;
  entry->lastActivity = steady_now_ms();
  entry->timeoutReported = false;
  entry->poolKey = make_pool_key(*entry);
  apply_default_connection_header(*entry);
  if (entry->agentId == 0) {
    entry->socketAssigned = true;
    entry->privateClient = true;
    entry->client = make_origin_client(*entry->request, entry->owner, true);
    work.push_back(DispatchWork{entry->id, entry->generation, entry->request, entry->client});
    return true;
  }
  // The real id replaces -1 for good, because the lookup below and the later choice to keep the
  // connection, which needs an id above 0, both read it.
  if (entry->agentId == -1) entry->agentId = default_agent_for_owner_locked(entry->owner);
  AgentEntry* agent = find_agent_locked(entry->agentId);
  if (!agent || agent->destroyed || agent->owner != entry->owner) {
    fail_start_locked(*entry, "HTTP Agent is unavailable", "ERR_HTTP_AGENT_DESTROYED", "write", "request", "", wake);
    return false;
  }
  // Queued before the pump runs, so that this same call can already pick the request up.
  agent->pendingRequests.push_back(id);
  pump_agent_queue_locked(*agent, work);
  return true;
}

void run_dispatch_work(DispatchWorkList& work) {
  for (DispatchWork& item : work) submit_dispatch_work(item);
  work.clear();
}

// The pumping flag lets one caller at a time drain the queue, which keeps writes in order though
// the mutex is released around each exchange call.
void pump_request_writes(int32_t id, uint64_t generation) {
  HttpRegistry& reg = http_registry();
  {
    std::lock_guard lock(reg.mutex);
    RequestEntry* entry = find_http_request_locked(id);
    if (!entry || entry->generation != generation || !entry->exchange || entry->pumping || entry->destroyed) return;
    entry->pumping = true;
  }
  for (;;) {
    RequestWriteItem item;
    std::shared_ptr<hv::HttpClient> client;
    hv::HttpClientExchangePtr exchange;
    {
      std::lock_guard lock(reg.mutex);
      RequestEntry* entry = find_http_request_locked(id);
      if (!entry || entry->generation != generation) return;
      // The empty check and the flag's reset share one lock, so an item queued afterwards finds
      // the flag down and a new pump can take it.
      if (entry->destroyed || !entry->client || !entry->exchange || entry->writeQueue.empty()) {
        entry->pumping = false;
        return;
      }
      item = std::move(entry->writeQueue.front());
      entry->writeQueue.pop_front();
      // These shared copies keep client and exchange alive during the unlocked call, even if the
      // request is erased meanwhile.
      client = entry->client;
      exchange = entry->exchange;
    }
    hv::HttpClientExchangeWriteResult written;
    // Going through uint32_t avoids sign extension: -1 becomes 4294967295, which
    // on_exchange_write_event casts back to -1.
    const auto token = static_cast<uint64_t>(static_cast<uint32_t>(item.writeId));
    const size_t size = item.data.size();  // the bytes go to the exchange, not copied
    if (item.kind == 0) {
      written = http_client_exchange_flush_headers(client->handle(), exchange, token);
    } else if (item.kind == 2) {
      written = http_client_exchange_end(client->handle(), exchange, token);
    } else {
      written = http_client_exchange_write(client->handle(), exchange, token, std::move(item.data));
    }
    client.reset();
    // An accepted item is reported later by on_exchange_write_event, which also lowers the byte
    // count; a refused one is settled here, and the loop goes on to the next.
    if (written.accepted) continue;
    uint64_t buffered = 0;
    {
      std::lock_guard lock(reg.mutex);
      RequestEntry* entry = find_http_request_locked(id);
      if (entry && entry->generation == generation) {
        if (item.kind == 1) {
          // Capped because the count is unsigned: 10 buffered less a size of 15 gives 0 instead of
          // wrapping round.
          entry->bufferedBytes -= std::min<uint64_t>(entry->bufferedBytes, size);
          if (entry->pendingDataWrites > 0) entry->pendingDataWrites -= 1;
        }
        buffered = entry->bufferedBytes;
      }
    }
    HttpEvent event;
    event.type = write_event_type(item.kind);
    event.requestId = id;
    event.generation = generation;
    event.writeId = item.writeId;
    event.byteCount = buffered;
    event.ok = false;
    event.errorMessage = "HTTP request transport is no longer writable";
    event.errorCode = "ERR_HTTP_REQUEST_WRITE";
    event.syscall = "write";
    push_http_event(std::move(event));
  }
}

HttpEvent make_write_failure_event(const RequestEntry& entry, const RequestWriteItem& item,
                                   const std::string& message, const std::string& code) {
  HttpEvent event;
  event.type = write_event_type(item.kind);
  event.requestId = entry.id;
  event.generation = entry.generation;
  event.owner = entry.owner;
  event.writeId = item.writeId;
  event.ok = false;
  event.errorMessage = message;
  event.errorCode = code;
  event.syscall = "write";
  return event;
}

// Ends a request once: a second call finds no entry and returns.
void finish_request(int32_t id, uint64_t generation, bool reusable, std::optional<HttpEvent> last) {
  HttpRegistry& reg = http_registry();
  DispatchWorkList work;
  {
    std::lock_guard lock(reg.mutex);
    RequestEntry* entry = find_http_request_locked(id);
    if (!entry || entry->generation != generation) return;
    // Items that never reached the exchange still complete, so that no write waits for ever.
    for (const RequestWriteItem& item : entry->writeQueue) {
      HttpEvent event = make_write_failure_event(*entry, item, "HTTP request transport is no longer writable",
                                                 "ERR_HTTP_REQUEST_WRITE");
      append_owner_event_locked(entry->owner, std::move(event));
    }
    if (last) {
      // Filled in here, so callers may pass an event without id or generation, as the exchange's
      // body outcome does.
      last->requestId = id;
      last->generation = generation;
      append_owner_event_locked(entry->owner, std::move(*last));
      add_pending_wake_locked(entry->owner);
    }
    // Comes before the erase because it reads the entry. Reuse needs both the caller's consent and
    // the keepSocket decision made when the response completed.
    release_request_socket_locked(*entry, work, nullptr, reusable && entry->keepSocket);
    reg.request_table.erase(id);
  }
  wake_pending_owners();
  // Runs after the mutex is released, since submitting work takes it again.
  run_dispatch_work(work);
}

}  // namespace NodeCompat
