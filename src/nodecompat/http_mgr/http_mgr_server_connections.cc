// Server connections: accept and close, the parser stages of each request, the request
// handler, connection closes, and the timeout sweep of the owner's turn.

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <optional>
#include <cstring>
#include <limits>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "evlib/http_context.h"
#include "evlib/http_parser.h"
#include "nodecompat/http_mgr/http_server_tables.h"
#include "nodecompat/http_mgr/http_tls.h"

namespace NodeCompat {


namespace HttpServerTables {

namespace {

// The server and listen generation of every accepted socket, so the socket's write callback
// (which gets only the socket) finds its connection.
std::unordered_map<uint32_t, std::pair<int32_t, uint64_t>> socket_servers;

// The size test comes first because std::equal reads as many characters of b as a has. The casts
// to unsigned char matter: std::tolower is undefined for negative values, which a plain char can
// hold for bytes above 127.
bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return x == y || std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Queues one event while the mutex is held; its owner joins the owners to wake after it.
void push_locked(HttpEvent&& e, std::vector<JSContext*>& owners) {
  // A null result means there is no owner to wake for this event. Owners are kept unique, so a
  // closed connection that yields five events for one owner leads to one wake.
  if (JSContext* o = push_http_event_locked(std::move(e))) {
    if (std::find(owners.begin(), owners.end(), o) == owners.end()) owners.push_back(o);
  }
}

// Queues the events while the mutex is held, in order; the owners to wake after it.
std::vector<JSContext*> push_all_locked(std::vector<HttpEvent>& events) {
  // The events are moved out one by one and the caller's vector is then cleared, so no moved-from
  // event stays behind to be pushed again.
  std::vector<JSContext*> owners;
  for (auto& e : events) push_locked(std::move(e), owners);
  events.clear();
  return owners;
}

// Callers run this after the lock scope has ended; the owners were gathered while the mutex was
// held.
void wake_all(const std::vector<JSContext*>& owners) {
  for (JSContext* o : owners) wake_owner_after_loop_turn(o);
}


// The connection's 'clientError': its code and message.
HttpEvent client_error(const ServerEntry& s, const ServerConnectionEntry& c, const char* code, const char* message) {
  // Built on connection_event, so the error carries the peer's address and both generations. A
  // caller that knows the failing step adds it as the syscall, as the TLS and parse paths do.
  HttpEvent e = connection_event(HttpEventType::ServerClientError, s, c);
  e.errorCode = code;
  e.errorMessage = message;
  return e;
}

// A TLS peer that failed its handshake, or (ETIMEDOUT) did not finish it in time.
HttpEvent tls_client_error(const ServerEntry& s, const ServerConnectionEntry& c, int err) {
  HttpEvent e = err == ETIMEDOUT ? client_error(s, c, "ERR_TLS_HANDSHAKE_TIMEOUT", "TLS handshake timeout")
                                 : client_error(s, c, "ERR_TLS_HANDSHAKE", "TLS handshake failed");
  e.syscall = "tls";
  // Both number fields get the same value, so a reader of either one sees the cause.
  e.nativeError = e.errnoValue = err;
  return e;
}

// Makes a record without storing it. on_server_connection puts it in the server's table, while
// on_server_handshake_failure uses it just to fill two events and lets it go. A socket without a
// peer address leaves the address and port at their defaults.
ServerConnectionEntry connection_of_socket(hio_t* io) {
  ServerConnectionEntry c;
  c.id = hio_id(io);
  c.generation = next_generation();
  c.descriptor = hio_fd(io);
  c.socket = io;
  if (const sockaddr_u* peer = hio_peeraddr(io)) {
    c.remoteAddress = sockaddr_ip(peer);
    c.remotePort = sockaddr_port(peer);
  }
  return c;
}

}  // namespace

HttpEvent server_event(HttpEventType type, int32_t serverId, uint64_t serverGeneration, uint32_t connectionId,
                       uint64_t connectionGeneration, JSContext* owner, int32_t responseId,
                       uint64_t responseGeneration) {
  HttpEvent e;
  e.type = type;
  e.serverId = serverId;
  e.serverGeneration = serverGeneration;
  e.connectionId = static_cast<int32_t>(connectionId);
  e.connectionGeneration = connectionGeneration;
  e.owner = owner;
  e.responseId = responseId;
  e.responseGeneration = responseGeneration;
  // The general generation follows the narrowest thing the event names: the response when
  // responseId is nonzero, else the server. With responseId 0 and serverGeneration 12 it is 12;
  // with responseId 5 and responseGeneration 40 it is 40.
  e.generation = responseId != 0 ? responseGeneration : serverGeneration;
  return e;
}

HttpEvent connection_event(HttpEventType type, const ServerEntry& s, const ServerConnectionEntry& c) {
  HttpEvent e = server_event(type, s.id, s.generation, c.id, c.generation, s.owner);
  e.remoteAddress = c.remoteAddress;
  e.remotePort = c.remotePort;
  return e;
}

// The owner is passed in rather than taken from the server, because responses, pending writes and
// upgraded sockets hold owners of their own. For an upgraded socket the response id and generation
// are those of the socket's entry.
HttpEvent response_event(HttpEventType type, const ServerEntry& s, const ServerConnectionEntry& c, int32_t responseId,
                         uint64_t responseGeneration, JSContext* owner) {
  HttpEvent e = server_event(type, s.id, s.generation, c.id, c.generation, owner, responseId, responseGeneration);
  e.remoteAddress = c.remoteAddress;
  e.remotePort = c.remotePort;
  return e;
}

// The sweep and the deadline calculation share this test. If they disagreed, the deadline could
// ask for a turn in which the sweep finds nothing to report, or a time-out could be left without a
// wake. requestComplete covers the gap between the end of a request and its handler.
bool connection_is_active(const ServerConnectionEntry& c) {
  return c.activeResponses > 0 || c.reading || c.requestComplete || c.upgradedSocket != 0;
}

// The inactivity time-out that applies to a connection: its socket's own, else the server's.
int32_t connection_timeout(const ServerConnectionEntry& c, const HttpServerOptions& o) {
  // A negative socketTimeout means none was set. Zero is a real setting that turns the time-out
  // off, since users of the result test for more than 0: a socket value of 0 with a server value
  // of 5000 gives 0, not 5000.
  return c.socketTimeout >= 0 ? c.socketTimeout : o.timeout;
}

bool response_has_header(const ServerResponseEntry& r, const std::string& name) {
  return std::any_of(r.headers.begin(), r.headers.end(), [&](const auto& kv) { return ieq(kv.first, name); });
}

void fill_server_request_event(HttpEvent& e, const HttpRequest& req) {
  e.method = http_method_str(req.method);
  e.url = req.url.empty() ? req.path : req.url;
  e.httpVersionMajor = req.http_major;
  e.httpVersionMinor = req.http_minor;
  for (const auto& [k, v] : req.headers) e.headers[k] = v;
  // The parser's own header list is preferred for the raw headers. Without it they are rebuilt
  // from the map, so their order is then the map's.
  if (!req.header_list.empty()) {
    e.rawHeaders = req.header_list;
  } else {
    for (const auto& [k, v] : req.headers) e.rawHeaders.emplace_back(k, v);
  }
}

void on_server_connection(int32_t serverId, uint64_t generation, const HttpServerRuntimePtr& runtime, hio_t* io,
                          bool opened) {
  const uint32_t id = hio_id(io);
  std::vector<HttpEvent> events;
  std::vector<JSContext*> wake;
  JSContext* owner = nullptr;
  if (opened) {
    // A head and its body often leave as two writes: without this the second waits for the
    // peer's delayed acknowledgement of the first.
    const int on = 1;
    ::setsockopt(hio_fd(io), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The TLS details are read from the socket before the mutex is taken, which keeps that work
    // out of the locked section.
    std::shared_ptr<const HttpTlsInfo> tls;
    if (runtime->tls) tls = make_http_tls_info(io, runtime->requestPeerCertificate);
    hio_setcb_write(io, on_server_socket_write);
    // The owner paces its writes by their done events: every byte it was let write goes out,
    // however much it wrote at once, where the library's bound would cut the connection.
    hio_set_max_write_bufsize(io, SIZE_MAX);
    const int64_t now = steady_now_ms();
    std::lock_guard lock(http_mgr_mutex());
    ServerEntry* s = match_server_locked(serverId, generation, runtime.get());
    // No match means this listen of the server is no longer current. The socket then gets no
    // record, and its later parser stages return early because they find no connection.
    if (!s) return;
    ServerConnectionEntry c = connection_of_socket(io);
    c.tls = tls;
    c.loop = runtime->server->loop();
    // The three clocks start together. connectedAt is the base of the headers time-out for a peer
    // that sends nothing, lastActivity that of the inactivity time-out, and idleSince that of the
    // keep-alive limit.
    c.connectedAt = c.lastActivity = c.idleSince = now;
    // Made from c before c is moved into the table; the push comes after the record is stored,
    // under the same lock.
    HttpEvent e = connection_event(HttpEventType::ServerConnection, *s, c);
    e.tls = tls;
    events.push_back(std::move(e));
    s->connections[id] = std::move(c);
    socket_servers[id] = {serverId, generation};
    owner = s->owner;
    wake = push_all_locked(events);
  } else {
    std::lock_guard lock(http_mgr_mutex());
    // Erased before the server is matched, so the entry goes even when the server has been
    // released or restarted.
    socket_servers.erase(id);
    ServerEntry* s = match_server_locked(serverId, generation, runtime.get());
    ServerConnectionEntry* c = find_connection_locked(s, id);
    if (!c) return;
    c->broken = true;
    const int err = hio_error(io);
    if (runtime->tls && is_tls_failure_number(err)) events.push_back(tls_client_error(*s, *c, err));
    // Writes still pending can't finish, so each gets a failed done event with its token, oldest
    // first. byteCount is the connection's pending count after this write's share has been
    // dropped. These events come ahead of the response and connection closes.
    while (!c->pendingWrites.empty()) {
      PendingServerWrite w = c->pendingWrites.front();
      c->pendingWrites.pop_front();
      drop_count(c->pendingBytes, w.byteCount);
      HttpEvent e = response_event(HttpEventType::ServerWriteDone, *s, *c, w.responseId, w.responseGeneration, w.owner);
      e.writeId = w.token;
      e.byteCount = c->pendingBytes;
      e.ok = false;
      e.nativeError = err;
      e.errorCode = "ERR_HTTP_WRITE_FAILED";
      e.errorMessage = "HTTP response write failed";
      e.syscall = "write";
      events.push_back(std::move(e));
    }
    // Responses still on the connection are told that it closed early. Ids whose record is already
    // gone are skipped. The records themselves are erased further down, after the push.
    for (int32_t rid : c->responses) {
      ServerResponseEntry* r = find_http_response_locked(rid);
      if (!r) continue;
      HttpEvent e = response_event(HttpEventType::ServerResponseClosed, *s, *c, rid, r->generation, r->owner);
      e.errorMessage = "HTTP connection closed before response completed";
      events.push_back(std::move(e));
      // The event is matched before the entry goes: push it now, under the same lock.
    }
    if (c->upgradedSocket != 0) {
      if (UpgradedSocketEntry* u = find_upgraded_socket_locked(c->upgradedSocket)) {
        HttpEvent e = response_event(HttpEventType::UpgradedSocketClose, *s, *c, u->id, u->generation, u->owner);
        e.nativeError = err;
        events.push_back(std::move(e));
      }
    }
    // Queued last, so an owner hears of failed writes, closed responses and a closed upgraded
    // socket before the connection itself. Both ended flags stay false when the socket closed with
    // an error.
    HttpEvent closed = connection_event(HttpEventType::ServerConnectionClose, *s, *c);
    closed.nativeError = err;
    closed.inputEnded = err == 0 && hio_input_ended(io);
    closed.outputEnded = err == 0 && hio_output_ended(io);
    events.push_back(std::move(closed));
    owner = s->owner;
    // Push before the records go, so the push still finds the responses they name.
    wake = push_all_locked(events);
    // The tables are emptied while c is still valid: erasing the connection at the end destroys c
    // and its set of responses. The server's count of active responses first loses this
    // connection's share.
    for (int32_t rid : c->responses) response_table.erase(rid);
    if (c->upgradedSocket != 0) upgraded_socket_table.erase(c->upgradedSocket);
    drop_count(s->activeResponses, c->activeResponses);
    s->connections.erase(id);
  }
  wake_all(wake);
  // Runs with the mutex released, after an accept as well as a close. A server in the Closing
  // state can finish once its connection map is empty, so the removal above may have been the last
  // step it waited for.
  queue_server_close_check(serverId, owner, generation);
}

void on_server_handshake_failure(int32_t serverId, uint64_t generation, const HttpServerRuntimePtr& runtime,
                                 hio_t* io) {
  const int err = hio_error(io);
  // Other socket errors during the handshake end here without an event; the owner hears of TLS
  // failures and of the handshake time-out.
  if (!is_tls_failure_number(err) && err != ETIMEDOUT) return;
  JSContext* owner = nullptr;
  {
    std::lock_guard lock(http_mgr_mutex());
    const ServerEntry* s = match_server_locked(serverId, generation, runtime.get());
    if (!s) return;
    // The connection gets a generation of its own, so that the owner's close of it (an
    // unhandled client error) and its records key on this socket alone.
    const ServerConnectionEntry c = connection_of_socket(io);
    // The owner gets the client error first and then the close, both with the same connection id
    // and generation. The connection was not entered in the server's map, so there are no counts
    // or records to undo.
    HttpEvent closed = connection_event(HttpEventType::ServerConnectionClose, *s, c);
    closed.nativeError = err;
    push_http_event_locked(tls_client_error(*s, c, err));
    push_http_event_locked(std::move(closed));
    owner = s->owner;
  }
  wake_owner(owner);
}

namespace {

// What a parser stage leaves to do once the manager's lock is let go: owners to wake, a
// pause of the connection's reading, a close.
struct StageOutcome {
  // Owners gathered by push, without repeats. They are woken by on_server_http_state after its
  // lock scope.
  std::vector<JSContext*> wake;
  bool stopReading = false;
  // Set by a stage that decides the connection must go: a deferred close whose request is now
  // complete, or a request refused for its missing host.
  std::optional<HttpConnectionCloseAction> closeAction;
  void push(HttpEvent&& e) { push_locked(std::move(e), wake); }
};

// Starts the clock for the headers and request time-outs and forgets the previous request's
// response. While currentResponse is 0, body pieces are ignored, so none can be credited to an
// older request.
void on_message_begin_locked(ServerConnectionEntry& c, int64_t now) {
  c.inMessage = c.reading = true;
  c.headComplete = c.requestComplete = c.idle = false;
  c.requestStartedAt = now;
  c.currentResponse = 0;
}

void on_headers_complete_locked(const HttpServerRuntimePtr& runtime, ServerEntry& s, ServerConnectionEntry& c,
                                const hv::HttpContextPtr& ctx, StageOutcome& out) {
  c.headComplete = true;
  // The call stands left of the || so that it runs whatever stopReading already holds. It also
  // comes before the early return below, so a head without a usable context is still noted.
  out.stopReading = note_unsent_answers_locked(c) || out.stopReading;
  // Without a request and a writer no response record is made. currentResponse stays 0, and the
  // later stages then send neither data nor end for this request.
  if (!ctx || !ctx->request || !ctx->writer) return;
  HttpRequest& req = *ctx->request;
  // Body pieces reach the owner as data events; the library need not also keep the
  // whole body for the complete-request event, which the owner never reads after a head.
  req.http_cb = [](HttpMessage*, http_parser_state, const char*, size_t) {};
  ServerResponseEntry r;
  r.id = next_response_id_locked();
  r.generation = next_generation();
  r.serverGeneration = s.generation;
  r.serverId = s.id;
  r.owner = s.owner;
  r.runtime = runtime;
  r.writer = ctx->writer;
  r.request = ctx->request;
  r.loop = c.loop;
  r.method = http_method_str(req.method);
  r.url = req.url.empty() ? req.path : req.url;
  r.httpMajor = req.http_major;
  r.httpMinor = req.http_minor;
  r.connectionId = static_cast<int32_t>(c.id);
  r.keepAliveTimeout = s.options.keepAliveTimeout;
  r.maxRequests = s.options.maxRequestsPerSocket;
  auto expect = req.headers.find("Expect");
  // A nonempty savedExpect marks a request that waits for 100-continue. The comparison ignores
  // case, and the header's original spelling is what gets saved.
  if (expect != req.headers.end() && ieq(expect->second, "100-continue")) r.savedExpect = expect->second;
  // CONNECT counts as an upgrade whether or not anyone listens. Other methods need an upgrade
  // request and a listener; without the listener the request goes on as an ordinary one.
  r.upgrade = req.method == HTTP_CONNECT_METHOD || (req.IsUpgrade() && s.upgradeListened);
  c.upgradeTaken = r.upgrade;
  ++c.requestSequence;
  r.sequence = c.requestSequence;
  // With a limit of 3, requests 1 and 2 pass as usual, request 3 sets closeAfter so its answer is
  // the last, and request 4 is overLimit. A limit of 0 means no bound. A request that does not ask
  // for keep-alive sets closeAfter at any position.
  const uint64_t limit = r.maxRequests;
  if ((limit != 0 && c.requestSequence == limit) || !req.IsKeepAlive()) r.closeAfter = true;
  r.overLimit = limit != 0 && c.requestSequence > limit;
  // A request over the limit is not counted as active, because on_server_request drops it instead
  // of handing it to the script. The counted flag records which responses were added to the two
  // counts.
  if (!r.overLimit) {
    r.counted = true;
    ++c.activeResponses;
    ++s.activeResponses;
  }
  // The id, generation and owner are also kept on the connection, so that on_body_locked and
  // on_message_complete_locked can still address their events after the response record has gone.
  c.currentResponse = c.lastRequestResponse = r.id;
  c.lastRequestGeneration = r.generation;
  c.lastRequestOwner = r.owner;
  c.responses.insert(r.id);
  // Both flags are read out now, because r is moved into the table before they are used.
  const bool upgrade = r.upgrade;
  const bool ownerAnswersExpect = !r.savedExpect.empty();
  // An upgrade gets no head event here, and its data and end events are held back too. Its
  // response record is still made, for the request handler to find.
  HttpEvent e = upgrade ? HttpEvent{}
                        : response_event(HttpEventType::ServerRequestHead, s, c, r.id, r.generation, r.owner);
  if (!upgrade) {
    fill_server_request_event(e, req);
    e.requestSequence = c.requestSequence;
    e.tls = c.tls;
    e.overLimit = r.overLimit;
  }
  // In the table first, so the push matches the event against its response.
  response_table[r.id] = std::move(r);
  if (!upgrade) {
    // The event was filled while Expect was still in the request. Once erased there, the value
    // survives in savedExpect, and on_message_complete_locked puts it back.
    out.push(std::move(e));
    // The owner answers Expect itself; the event already carries the header.
    if (ownerAnswersExpect) req.headers.erase("Expect");
  }
}

void on_body_locked(ServerEntry& s, ServerConnectionEntry& c, const char* data, size_t len, StageOutcome& out) {
  if (!data || len == 0 || c.currentResponse == 0) return;
  HttpEvent e;
  // Two ways to address the piece: through the live response, or, when its record has gone while
  // the request is still arriving, through the ids saved at the head. The owner thus gets the rest
  // of the body in either case.
  if (ServerResponseEntry* r = find_http_response_locked(c.currentResponse)) {
    if (r->upgrade) return;
    e = response_event(HttpEventType::ServerRequestData, s, c, r->id, r->generation, r->owner);
  } else if (c.currentResponse == c.lastRequestResponse && c.lastRequestOwner) {
    e = response_event(HttpEventType::ServerRequestData, s, c, c.lastRequestResponse, c.lastRequestGeneration,
                       c.lastRequestOwner);
  } else {
    return;
  }
  // The bytes are copied, since the event waits in a queue after the parser has moved on.
  // note_queued_body_locked sees the event before it is moved away and says whether reading should
  // pause.
  e.data.assign(data, len);
  out.stopReading = note_queued_body_locked(c, e);
  out.push(std::move(e));
}

void on_message_complete_locked(const HttpServerRuntimePtr& runtime, ServerEntry& s, ServerConnectionEntry& c,
                                StageOutcome& out) {
  c.reading = false;
  c.requestComplete = true;
  // A close that was put off until the request had arrived takes effect now. It is left in the
  // outcome, to be queued after unlocking, and the end event below is still sent.
  if (c.closeWhenRequestComplete && !c.closing) {
    c.closeWhenRequestComplete = false;
    c.closing = true;
    c.requestComplete = false;
    out.closeAction = HttpConnectionCloseAction{runtime, s.id, s.generation, c.id, false};
  }
  // The ids are copied and the connection's fields reset before anything is looked up, so the
  // early return for upgrades also leaves no stale request behind.
  const int32_t rid = c.currentResponse;
  const int32_t lastId = c.lastRequestResponse;
  const uint64_t lastGen = c.lastRequestGeneration;
  JSContext* lastOwner = c.lastRequestOwner;
  c.currentResponse = c.lastRequestResponse = 0;
  c.lastRequestGeneration = 0;
  c.lastRequestOwner = nullptr;
  if (ServerResponseEntry* r = rid != 0 ? find_http_response_locked(rid) : nullptr) {
    HttpRequest& req = *r->request;
    if (!r->savedExpect.empty()) {
      req.headers["Expect"] = r->savedExpect;
      r->savedExpect.clear();
    }
    r->requestReceived = true;
    if (r->upgrade) return;
    // The handler takes responses from this queue in arrival order. If it already ran for this
    // one, through currentResponse, queueing the id would hand the same response out twice.
    if (!r->handlerRan) c.waitingResponses.push_back(rid);
    HttpEvent e = response_event(HttpEventType::ServerRequestEnd, s, c, rid, r->generation, r->owner);
    e.requestSequence = c.requestSequence;
    // The end carries the trailers, which the parser keeps apart from the head's headers.
    for (const auto& [k, v] : req.trailers) e.headers[k] = v;
    e.rawHeaders.assign(req.trailers.begin(), req.trailers.end());
    out.push(std::move(e));
  } else if (rid != 0 && rid == lastId && lastOwner) {
    // The response record went before the request had fully arrived. The owner still gets the end,
    // addressed by the saved ids and without trailers, as those are read through the record.
    HttpEvent e = response_event(HttpEventType::ServerRequestEnd, s, c, rid, lastGen, lastOwner);
    e.requestSequence = c.requestSequence;
    out.push(std::move(e));
  }
}

// `code` names the parser's cause, as the state hook's HP_ERROR data gives it.
void on_parse_error_locked(const HttpServerRuntimePtr& runtime, ServerEntry& s, ServerConnectionEntry& c,
                           std::string_view code, StageOutcome& out) {
  // Clearing reading and setting closing takes the connection out of the sweep's time-out checks.
  // failed makes a later WriteServerConnection with end close the socket outright instead of
  // ending its output.
  c.reading = c.requestComplete = false;
  c.closing = true;
  c.failed = true;
  // The library answered it with 400; the script hears of no request and no error.
  if (code == HttpParser::kMissingHost) {
    out.closeAction = HttpConnectionCloseAction{runtime, s.id, s.generation, c.id, false};
    return;
  }
  const std::string cause = code.empty() ? std::string("HPE_INVALID_HTTP_MESSAGE") : std::string(code);
  // No close is queued on this path: the owner decides. WriteServerConnection and
  // CloseServerConnection both still accept a connection that is marked closing.
  HttpEvent e = client_error(s, c, cause.c_str(), "HTTP request parser error");
  e.syscall = "parse";
  ServerResponseEntry* r = c.currentResponse != 0 ? find_http_response_locked(c.currentResponse) : nullptr;
  if (!r) {
    out.push(std::move(e));
    return;
  }
  // When the error hits a request whose head was already reported, a second event aborts that
  // request. It is a copy of the client error with the response's id and generation, and it
  // follows the client error in the queue.
  HttpEvent aborted = e;
  aborted.type = HttpEventType::ServerRequestAborted;
  aborted.responseId = r->id;
  aborted.generation = aborted.responseGeneration = r->generation;
  out.push(std::move(e));
  out.push(std::move(aborted));
}

}  // namespace

void on_server_http_state(int32_t serverId, uint64_t generation, const HttpServerRuntimePtr& runtime, hio_t* io,
                          const hv::HttpContextPtr& ctx, http_parser_state state, const char* data, size_t len) {
  // The stages between these come in the same read as the ones around them, so their
  // activity stamp would be the same: they are not worth a turn of the manager's lock.
  if (state != HP_MESSAGE_BEGIN && state != HP_HEADERS_COMPLETE && state != HP_BODY &&
      state != HP_MESSAGE_COMPLETE && state != HP_ERROR) {
    return;
  }
  // Events go straight to their owner's queue, in the order they are made.
  StageOutcome out;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerEntry* s = match_server_locked(serverId, generation, runtime.get());
    ServerConnectionEntry* c = find_connection_locked(s, hio_id(io));
    // This one test covers an unmatched server too: the connection is looked up with whatever the
    // match returned, and s is not dereferenced until a connection has been found.
    if (!c) return;
    const int64_t now = steady_now_ms();
    if (!c->loop) c->loop = runtime->server->loop();
    // Any of the five stages counts as activity. It restarts the inactivity time-out and lets it
    // be reported again.
    c->lastActivity = now;
    c->timeoutReported = false;
    switch (state) {
      case HP_MESSAGE_BEGIN:
        on_message_begin_locked(*c, now);
        break;
      case HP_HEADERS_COMPLETE:
        on_headers_complete_locked(runtime, *s, *c, ctx, out);
        break;
      case HP_BODY:
        on_body_locked(*s, *c, data, len, out);
        break;
      case HP_MESSAGE_COMPLETE:
        on_message_complete_locked(runtime, *s, *c, out);
        break;
      case HP_ERROR:
        on_parse_error_locked(runtime, *s, *c, data ? std::string_view(data, len) : std::string_view(), out);
        break;
      default:
        break;
    }
  }
  // The mutex is free from here on. The owners' events are already queued, so a woken owner finds
  // them.
  wake_all(out.wake);
  // On the connection's loop thread: a resume the owner's turn posts meanwhile runs after this.
  if (out.stopReading) http_server_set_owner_paused(io, true);
  if (out.closeAction) queue_connection_close(*out.closeAction);
}

bool server_connection_takes_upgrade(int32_t serverId, uint64_t generation, const HttpServerRuntimePtr& runtime,
                                     hio_t* io) {
  std::lock_guard lock(http_mgr_mutex());
  ServerEntry* s = match_server_locked(serverId, generation, runtime.get());
  const ServerConnectionEntry* c = find_connection_locked(s, hio_id(io));
  // upgradeTaken is rewritten at each parsed head, so the answer is about the latest request on
  // the connection.
  return c && c->upgradeTaken;
}

void on_server_input_end(int32_t serverId, uint64_t generation, const HttpServerRuntimePtr& runtime, hio_t* io) {
  JSContext* wake = nullptr;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerEntry* s = match_server_locked(serverId, generation, runtime.get());
    ServerConnectionEntry* c = find_connection_locked(s, hio_id(io));
    if (!c || c->closing) return;
    HttpEvent e = connection_event(HttpEventType::ServerInputEnd, *s, *c);
    // Requests parsed later (held behind an answer) are the connection's to answer.
    e.requestSequence = c->requestSequence;
    wake = push_http_event_locked(std::move(e));
  }
  wake_owner_after_loop_turn(wake);
}

void on_server_request(int32_t serverId, uint64_t generation, const HttpServerRuntimePtr& runtime,
                       const HttpRequestPtr& request, const hv::HttpResponseWriterPtr& writer) {
  if (!request || !writer) return;
  HttpEvent e;
  // The parts that come from the request alone are filled in before the lock; owner, peer and
  // response ids need the tables and follow under it.
  e.type = HttpEventType::ServerRequest;
  e.serverId = serverId;
  e.serverGeneration = generation;
  e.data = request->body;
  e.connectionId = static_cast<int32_t>(writer->id());
  fill_server_request_event(e, *request);
  bool drop = false;
  hv::EventLoopPtr loop;
  JSContext* wake = nullptr;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerEntry* s = match_server_locked(serverId, generation, runtime.get());
    // A closing server still serves requests on the connections it has; a server in any other
    // state but Listening ignores them.
    if (!s || (s->state != ServerState::Listening && s->state != ServerState::Closing)) return;
    ServerConnectionEntry* c = find_connection_locked(s, writer->id());
    if (!c) return;
    e.owner = s->owner;
    e.tls = c->tls;
    e.remoteAddress = c->remoteAddress;
    e.remotePort = c->remotePort;
    const int64_t now = steady_now_ms();
    c->inMessage = true;
    c->reading = false;
    c->headComplete = true;
    c->requestComplete = false;
    c->idle = false;
    c->lastActivity = now;
    c->timeoutReported = false;
    // Ids whose records have been erased are discarded first, so the front of the queue is the
    // oldest response that still exists.
    while (!c->waitingResponses.empty() && !find_http_response_locked(c->waitingResponses.front())) {
      c->waitingResponses.pop_front();
    }
    // Waiting responses go before the current one. If 7 and 8 wait while 9 is still being read,
    // this call takes 7 and the next takes 8. With nothing waiting, the handler is running before
    // its message completed, and the current response is the right one.
    int32_t rid = c->currentResponse;
    if (!c->waitingResponses.empty()) {
      rid = c->waitingResponses.front();
      c->waitingResponses.pop_front();
    }
    ServerResponseEntry* r = rid != 0 ? find_http_response_locked(rid) : nullptr;
    if (!r) {
      // No response is left to hand out. The connection becomes idle if nothing else holds it, and
      // its keep-alive time starts now.
      c->requestComplete = false;
      c->idle = c->activeResponses == 0 && !c->reading && c->upgradedSocket == 0;
      if (c->idle) c->idleSince = now;
      return;
    }
    r->writer = writer;
    if (!r->loop) r->loop = c->loop;
    // Tells on_message_complete_locked not to queue this response for a second handler run.
    r->handlerRan = true;
    e.responseId = r->id;
    e.generation = e.responseGeneration = r->generation;
    e.connectionGeneration = c->generation;
    e.requestSequence = c->requestSequence;
    e.url = r->url;
    loop = c->loop;
    // A request over the per-socket limit is reported as dropped, not as a request. The connection
    // is marked closing, the record goes, and the peer gets its answer below.
    drop = r->overLimit;
    if (drop) {
      c->closing = true;
      e.type = HttpEventType::ServerDropRequest;
    }
    // Pushed while the entry still exists, so the push can match it.
    wake = push_http_event_locked(std::move(e));
    if (drop) {
      c->responses.erase(r->id);
      response_table.erase(r->id);
    }
  }
  wake_owner_after_loop_turn(wake);
  if (!drop) return;
  if (loop) {
    // The 503 is sent on the connection's own loop, with the writer captured so that it lives
    // until then. If no loop is known, the connection is closed without an answer.
    loop->queueInLoop([writer] {
      writer->response->status_code = 503;
      writer->response->SetHeader("Connection", "close");
      writer->End();
      writer->close(true);
    });
  } else {
    writer->close(true);
  }
}

void queue_connection_close(const HttpConnectionCloseAction& action) {
  // The action holds the runtime, which keeps the server and its loops alive until the queued task
  // has run.
  if (!action.runtime || !action.runtime->server) return;
  hv::EventLoopPtr loop = action.runtime->server->loop(0);
  if (!loop) return;
  loop->queueInLoop([action] {
    hio_t* io = nullptr;
    {
      std::lock_guard lock(http_mgr_mutex());
      // Everything is looked up again on the loop, because the connection may have closed or the
      // server restarted since the action was made. The lock is held just long enough to fetch the
      // socket; the id check then rejects a socket object that now serves another connection.
      ServerEntry* s = match_server_locked(action.serverId, action.serverGeneration, action.runtime.get());
      ServerConnectionEntry* c = find_connection_locked(s, action.connectionId);
      if (!c) return;
      io = c->socket;
    }
    if (!io || hio_id(io) != action.connectionId || hio_is_closed(io)) return;
    // The 408 is written directly to the socket ahead of the close, as no response record belongs
    // to it.
    if (action.send408) {
      HttpResponse resp;
      resp.status_code = 408;
      resp.SetHeader("Connection", "close");
      const std::string text = resp.Dump(true, true);
      hio_write(io, text.data(), text.size());
    }
    hio_close(io);
  });
}

void on_server_socket_write(hio_t* io, const void*, int) {
  const uint32_t id = hio_id(io);
  // A write noted as part of a step is finished with here, before the mutex is taken.
  if (note_write_of_step(id)) return;
  ServerWriteAfterUnlock after;
  {
    std::lock_guard lock(http_mgr_mutex());
    auto it = socket_servers.find(id);
    if (it == socket_servers.end()) return;
    const auto [serverId, generation] = it->second;
    ServerEntry* s = find_http_server_locked(serverId);
    // The stored generation must still be the server's own, so a late write callback from an
    // earlier listen does not touch the new one.
    if (!s || s->generation != generation || !s->runtime) return;
    on_server_write_progress_locked(serverId, generation, s->runtime.get(), id, false, 0, true, after);
  }
  // Work that must not run under the mutex was collected in after, and runs now that the lock is
  // gone.
  after.run();
}

void sweep_server_connections_locked(JSContext* owner, int64_t now, std::vector<HttpEvent>& events, SweepResult& out) {
  for (auto& [sid, s] : server_table) {
    if ((owner && s.owner != owner) || !s.runtime) continue;
    const HttpServerOptions& o = s.options;
    // The headers and request limits are checked once per connectionsCheckingInterval; inactivity
    // and keep-alive are checked in every sweep. A null owner means the servers of all owners.
    const bool full = now - s.lastSweepTime >= o.connectionsCheckingInterval;
    if (full) s.lastSweepTime = now;
    for (auto& [cid, c] : s.connections) {
      if (c.closing) continue;
      if (full) {
        // Two cases: a peer that has not begun a request is timed from its connect, one partway
        // through a head from the start of that request. With a 60000 ms limit and full sweeps at
        // 30000, 60000 and 90000, a silent connection made at 1000 is reported at 90000, since at
        // 60000 it is 59000 ms old.
        const bool headLate = o.headersTimeout > 0 &&
                              ((!c.inMessage && now - c.connectedAt >= o.headersTimeout) ||
                               (c.reading && !c.headComplete && now - c.requestStartedAt >= o.headersTimeout));
        const bool requestLate = o.requestTimeout > 0 && c.reading && now - c.requestStartedAt >= o.requestTimeout;
        if (headLate || requestLate) {
          // The owner answers (or, with nobody listening, closes it with a 408).
          c.closing = true;
          c.failed = true;
          events.push_back(client_error(s, c, "ERR_HTTP_REQUEST_TIMEOUT", "Request timeout"));
          continue;
        }
      }
      const int32_t timeout = connection_timeout(c, o);
      // Reported once per quiet spell: timeoutReported holds until new activity clears it. The
      // connection stays open here; the owner decides what follows.
      if (timeout > 0 && connection_is_active(c) && !c.timeoutReported && now - c.lastActivity >= timeout) {
        HttpEvent e = connection_event(HttpEventType::ServerSocketTimeout, s, c);
        int32_t rid = c.upgradedSocket;
        uint64_t rgen = 0;
        if (rid != 0) {
          if (auto* u = find_upgraded_socket_locked(rid)) rgen = u->generation;
        } else if (!c.responses.empty()) {
          rid = *c.responses.begin();
          if (auto* r = find_http_response_locked(rid)) rgen = r->generation;
        }
        // rgen stays 0 when there is no upgraded socket or response, or when its record is gone.
        // The event then names the connection alone.
        if (rgen != 0) {
          e.responseId = rid;
          e.responseGeneration = rgen;
        }
        events.push_back(std::move(e));
        c.timeoutReported = true;
      }
      // Widened to 64 bits before the addition, so two large int32 settings can't overflow. A
      // timeout of 5000 with a buffer of 1000 closes the connection after 6000 ms of idling,
      // without a 408.
      const int64_t limit = static_cast<int64_t>(o.keepAliveTimeout) + o.keepAliveTimeoutBuffer;
      if (o.keepAliveTimeout != 0 && c.idle && c.inMessage && limit > 0 && now - c.idleSince >= limit) {
        c.closing = true;
        out.closes.push_back({s.runtime, s.id, s.generation, cid, false});
      }
    }
    // A closing server is done when its last connection has gone. Its runtime passes to the caller
    // together with the close event. With no runtime left, later sweeps skip the server, so the
    // event is made once.
    if (s.state == ServerState::Closing && s.connections.empty()) {
      HttpEvent e;
      e.type = HttpEventType::ServerClose;
      e.serverId = s.id;
      e.generation = e.serverGeneration = s.generation;
      e.owner = s.owner;
      out.closedServers.emplace_back(std::move(s.runtime), std::move(e));
      s.runtime.reset();
      s.state = ServerState::Closed;
    }
  }
}

// Gives the milliseconds until the sweep next has work, or best if that is sooner. It mirrors the
// conditions in sweep_server_connections_locked, so a time-out added there needs its deadline
// here.
int64_t server_next_deadline_locked(JSContext* owner, int64_t now, int64_t best) {
  // Overdue deadlines count as 0. With now at 10000, a last activity at 8000 and a timeout of
  // 5000, the wait is 3000.
  auto consider = [&](int64_t deadline) { best = std::min(best, std::max<int64_t>(0, deadline - now)); };
  for (const auto& [sid, s] : server_table) {
    if ((owner && s.owner != owner) || !s.runtime) continue;
    const HttpServerOptions& o = s.options;
    bool waitsForSweep = false;
    for (const auto& [cid, c] : s.connections) {
      if (c.closing) continue;
      const int32_t timeout = connection_timeout(c, o);
      if (timeout > 0 && connection_is_active(c) && !c.timeoutReported) consider(c.lastActivity + timeout);
      if (o.keepAliveTimeout > 0 && c.idle && c.inMessage) {
        consider(c.idleSince + o.keepAliveTimeoutBuffer + o.keepAliveTimeout);
      }
      if ((o.headersTimeout > 0 && (!c.inMessage || (c.reading && !c.headComplete))) ||
          (o.requestTimeout > 0 && c.reading)) {
        waitsForSweep = true;
      }
    }
    // The headers and request limits take effect in a full sweep, so the next one is the deadline,
    // not the moment at which a limit runs out.
    if (waitsForSweep) consider(s.lastSweepTime + o.connectionsCheckingInterval);
    if (s.state == ServerState::Closing && s.connections.empty()) consider(now);
  }
  return best;
}

// A null owner releases everything. No events are queued. The caller's vectors take over the
// references, so erasing a record does not drop its last one under the lock. The same runtime can
// appear more than once, and a server that already closed adds a null one.
void release_owner_servers_locked(JSContext* owner, std::vector<HttpServerRuntimePtr>& runtimes,
                                  std::vector<hv::HttpRawChannelPtr>& channels) {
  for (auto it = response_table.begin(); it != response_table.end();) {
    if (!owner || it->second.owner == owner) {
      runtimes.push_back(it->second.runtime);
      it = response_table.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = upgraded_socket_table.begin(); it != upgraded_socket_table.end();) {
    if (!owner || it->second.owner == owner) {
      if (it->second.channel) channels.push_back(it->second.channel);
      it = upgraded_socket_table.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = server_table.begin(); it != server_table.end();) {
    if (!owner || it->second.owner == owner) {
      runtimes.push_back(it->second.runtime);
      // Without this, a late write callback would still find an entry for a server that has gone.
      for (const auto& [cid, c] : it->second.connections) socket_servers.erase(cid);
      it = server_table.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace HttpServerTables

using namespace HttpServerTables;

bool HttpMgr::CloseAllServerConnections(int32_t serverId) {
  std::vector<HttpConnectionCloseAction> closes;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerEntry* s = find_http_server_locked(serverId);
    if (!s || !s->runtime) return false;
    // The closes are collected under the lock and queued after it. The result says that the server
    // is running, not that a connection was found to close.
    close_connections_locked(*s, false, closes);
  }
  for (const auto& a : closes) queue_connection_close(a);
  return true;
}

bool HttpMgr::CloseIdleServerConnections(int32_t serverId) {
  std::vector<HttpConnectionCloseAction> closes;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerEntry* s = find_http_server_locked(serverId);
    if (!s || !s->runtime) return false;
    // The true flag limits the closes to idle connections; otherwise this works as
    // CloseAllServerConnections does.
    close_connections_locked(*s, true, closes);
  }
  for (const auto& a : closes) queue_connection_close(a);
  return true;
}

namespace {

// The connection of a running server that a script names, when it is still the one the
// script knew (a generation of 0 matches any); `server` gets its server.
ServerConnectionEntry* named_connection_locked(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration,
                                               ServerEntry*& server) {
  // server may be set even when the result is null, so callers use it just after checking the
  // connection. The id is cast back to unsigned because events carry the socket's uint32 id as an
  // int32.
  server = find_http_server_locked(serverId);
  if (!server || !server->runtime) return nullptr;
  ServerConnectionEntry* c = find_connection_locked(server, static_cast<uint32_t>(connectionId));
  if (!c || (connectionGeneration != 0 && c->generation != connectionGeneration)) return nullptr;
  return c;
}

}  // namespace

bool HttpMgr::EndServerConnectionInput(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration,
                                       uint64_t requestSequence) {
  HttpConnectionCloseAction action;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerEntry* s = nullptr;
    ServerConnectionEntry* c = named_connection_locked(serverId, connectionId, connectionGeneration, s);
    if (!c || c->closing) return false;
    // An answer is owed until the script calls end; one it ended still goes out whole before
    // the connection closes.
    const bool owed = std::any_of(c->responses.begin(), c->responses.end(), [&](int32_t rid) {
      const ServerResponseEntry* r = find_http_response_locked(rid);
      return r && !r->endCalled && r->sequence <= requestSequence;
    });
    // With no answer owed the connection is left alone, and false tells the caller that nothing
    // was closed.
    if (!owed) return false;
    c->closing = true;
    action = {s->runtime, s->id, s->generation, c->id, false};
  }
  queue_connection_close(action);
  return true;
}

bool HttpMgr::CloseServerConnection(int32_t serverId, int32_t connectionId, bool send408,
                                          uint64_t connectionGeneration) {
  HttpConnectionCloseAction action;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerEntry* s = nullptr;
    ServerConnectionEntry* c = named_connection_locked(serverId, connectionId, connectionGeneration, s);
    // A connection already marked closing is accepted, unlike in EndServerConnectionInput:
    // time-outs and parse errors set that mark and then leave the close to the owner.
    if (!c) return false;
    c->closing = true;
    action = {s->runtime, s->id, s->generation, c->id, send408};
  }
  queue_connection_close(action);
  return true;
}

bool HttpMgr::SetServerConnectionTimeout(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration,
                                         int32_t ms) {
  std::lock_guard lock(http_mgr_mutex());
  ServerEntry* s = nullptr;
  ServerConnectionEntry* c = named_connection_locked(serverId, connectionId, connectionGeneration, s);
  // Negative values become 0, which switches the time-out off. They can't restore the server's
  // default, as that needs a negative socketTimeout.
  if (!c) return false;
  // As a socket's own time-out does, the new one counts from now.
  c->socketTimeout = std::max(ms, 0);
  c->lastActivity = steady_now_ms();
  c->timeoutReported = false;
  return true;
}

HttpMgr::RawWrite HttpMgr::WriteServerConnection(int32_t serverId, int32_t connectionId,
                                                 uint64_t connectionGeneration, const std::string& bytes, bool end) {
  hv::EventLoopPtr loop;
  HttpServerRuntimePtr runtime;
  uint64_t serverGeneration = 0;
  uint64_t generation = 0;
  bool failed = false;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerEntry* s = nullptr;
    ServerConnectionEntry* c = named_connection_locked(serverId, connectionId, connectionGeneration, s);
    if (!c || c->broken) return RawWrite::Gone;
    loop = c->loop ? c->loop : s->runtime->server->loop(0);
    runtime = s->runtime;
    serverGeneration = s->generation;
    // The connection's real generation is captured, even if the script passed 0 for any. The
    // queued task can then tell this connection from a later one.
    generation = c->generation;
    failed = c->failed;
  }
  if (!loop) return RawWrite::Gone;
  // On the connection's loop, in the order of the owner's calls: the bytes, then the end
  // (which lets the queued bytes go out first). A connection gone meanwhile takes nothing.
  auto operation = [runtime, serverId, serverGeneration, connectionId, generation, bytes, end, failed] {
    // The task owns a copy of the bytes and repeats the lookup on the loop. The lock is released
    // before the socket is written to.
    hio_t* io = nullptr;
    {
      std::lock_guard lock(http_mgr_mutex());
      ServerEntry* s = match_server_locked(serverId, serverGeneration, runtime.get());
      ServerConnectionEntry* c = find_connection_locked(s, static_cast<uint32_t>(connectionId));
      if (!c || c->generation != generation) return;
      io = c->socket;
    }
    if (!io || hio_id(io) != static_cast<uint32_t>(connectionId) || hio_is_closed(io)) return;
    if (!bytes.empty()) hio_write(io, bytes.data(), bytes.size());
    if (!end) return;
    // After a parse error or a request time-out the socket is closed at once; otherwise just the
    // output side is ended.
    if (failed) {
      hio_close(io);
    } else {
      hio_end_write(io);
    }
  };
  if (failed) {
    // A failed connection's bytes go straight to the loop, while others pass through
    // post_to_server_connection.
    loop->queueInLoop(std::move(operation));
  } else {
    HttpServerTables::post_to_server_connection(serverId, static_cast<uint32_t>(connectionId), loop,
                                                std::move(operation));
  }
  // Queued means that the task was handed over. If the connection goes before it runs, the bytes
  // are dropped without a report from here.
  return RawWrite::Queued;
}

}  // namespace NodeCompat
