// Server responses: the state a script shapes before the head goes out, the head itself,
// the writes and the end run on the connection's loop, their completion reports, the
// informational heads, and the holds that defer a handler's operations until it returns.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "nodecompat/http_mgr/http_server_tables.h"

namespace NodeCompat {

using namespace HttpServerTables;

namespace {

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return x == y || std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool table_has(const std::unordered_map<std::string, std::string>& table, std::string_view name) {
  return std::any_of(table.begin(), table.end(), [&](const auto& kv) { return ieq(kv.first, name); });
}

void remove_response_header_locked(ServerResponseEntry& r, const std::string& name) {
  std::erase_if(r.headers, [&](const auto& kv) { return ieq(kv.first, name); });
  std::erase_if(r.headerValueLists, [&](const auto& kv) { return ieq(kv.first, name); });
  std::erase_if(r.headerOrder, [&](const std::string& n) { return ieq(n, name); });
}

void set_response_header_locked(ServerResponseEntry& r, const std::string& name, const std::string& value,
                                const std::vector<std::string>* values) {
  remove_response_header_locked(r, name);
  r.headers[name] = value;
  r.headerOrder.push_back(name);
  if (values) r.headerValueLists[name] = *values;
  if (ieq(name, "Connection") && ieq(value, "close")) r.closeAfter = true;
}

// The response when it can still be shaped.
ServerResponseEntry* shapeable_locked(int32_t id) {
  ServerResponseEntry* r = find_http_response_locked(id);
  return r && !r->headSent && !r->ended ? r : nullptr;
}

// What the write and end steps read of a response, taken under the mutex. The head's tables
// move out when the head goes with this step: no later step or call reads them once it is sent.
// The head fields, which only the write that sends the head needs, move to its record.
void take_head_locked(ServerResponseEntry& to, ServerResponseEntry& from) {
  to.reason = std::move(from.reason);
  to.headers = std::move(from.headers);
  to.headerOrder = std::move(from.headerOrder);
  to.headerValueLists = std::move(from.headerValueLists);
}

ServerResponseEntry write_record_locked(ServerResponseEntry& r, bool withHead) {
  ServerResponseEntry out;
  out.id = r.id;
  out.generation = r.generation;
  out.serverGeneration = r.serverGeneration;
  out.serverId = r.serverId;
  out.owner = r.owner;
  out.runtime = r.runtime;
  out.writer = r.writer;
  out.loop = r.loop;
  out.status = r.status;
  if (withHead) take_head_locked(out, r);
  out.sendDate = r.sendDate;
  out.deferredClose = r.deferredClose;
  out.trailers = r.trailers;
  out.method = r.method;
  out.httpMajor = r.httpMajor;
  out.httpMinor = r.httpMinor;
  out.connectionId = r.connectionId;
  out.headSent = r.headSent;
  out.chunked = r.chunked;
  out.whole = r.whole;
  out.hasContentLength = r.hasContentLength;
  out.scriptCodings = r.scriptCodings;
  out.bodyForbidden = r.bodyForbidden;
  out.ended = r.ended;
  out.closeAfter = r.closeAfter;
  out.keepAliveTimeout = r.keepAliveTimeout;
  out.maxRequests = r.maxRequests;
  out.requestReceived = r.requestReceived;
  out.counted = r.counted;
  return out;
}

bool response_body_forbidden(const ServerResponseEntry& r) {
  return r.method == "HEAD" || (r.status >= 100 && r.status <= 199) || r.status == 204 || r.status == 304;
}

const std::string* response_header_value(const ServerResponseEntry& r, std::string_view name) {
  for (const auto& [key, value] : r.headers) {
    if (ieq(key, name)) return &value;
  }
  return nullptr;
}

// How the body of a response is framed, decided here alone as its head is taken (by a write,
// or by the end when `atEnd`): no body where none may follow; the script's own codings, as a
// peer reads them (a last coding of chunked means chunks, any other a body that runs to the
// connection's close); the script's own length; for an HTTP/1.0 request, the length of a body
// given whole at the end, else a body that runs to the close; else chunks when the body is written before
// the end, or when the end goes with a head the script gave (`headGiven`) or with trailers;
// else the body goes whole with the head at the end, with its length. Every step that writes
// the response follows what this sets and reads no header line for it.
void frame_response_locked(ServerResponseEntry& r, bool atEnd, bool headGiven) {
  r.headSent = true;
  r.bodyForbidden = response_body_forbidden(r);
  r.hasContentLength = response_has_header(r, "Content-Length");
  const std::string* codings = response_header_value(r, "Transfer-Encoding");
  r.scriptCodings = codings != nullptr;
  if (r.bodyForbidden) {
    r.chunked = false;
  } else if (codings) {
    r.chunked = http_last_coding_chunked(*codings);
    if (!r.chunked) r.closeAfter = true;
  } else if (r.httpMajor == 1 && r.httpMinor == 0) {
    // An HTTP/1.0 peer knows no chunks: a body not given whole at the end (which goes with
    // its length) runs to the connection's close.
    r.chunked = false;
    if (!r.hasContentLength && !atEnd) r.closeAfter = true;
  } else {
    r.chunked = !r.hasContentLength && (!atEnd || headGiven || !r.trailers.empty());
  }
  // A body given whole at the end goes out with its head in one write: with a length, or
  // as one chunk and the last when the head promised chunks (writeHead before end) and no
  // trailers follow.
  r.whole = atEnd && !r.bodyForbidden && (!r.chunked || (!r.scriptCodings && r.trailers.empty()));
}

std::string keep_alive_header_value(const ServerResponseEntry& r) {
  std::string text;
  if (r.keepAliveTimeout >= 1) text = "timeout=" + std::to_string(r.keepAliveTimeout / 1000);
  if (r.maxRequests != 0) {
    if (!text.empty()) text += ", ";
    text += "max=" + std::to_string(r.maxRequests);
  }
  return text;
}

// The HTTP date of the current second; a server thread formats it once a second.
const std::string& http_date_now() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t formattedAt = -1;
  thread_local std::string text;
  const std::time_t t = std::time(nullptr);
  if (t != formattedAt) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3s, %02d %.3s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = buf;
    formattedAt = t;
  }
  return text;
}

// The text of the status line: the script's reason (a line break in it becomes a space),
// else the code's phrase; empty for a code without one.
std::string status_text_of(const ServerResponseEntry& r) {
  std::string text = r.reason.empty() ? std::string(http_status_reason(r.status)) : r.reason;
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return text;
}

// The head's lines in order: the script's headers in the order they were last set, then
// "Date", "Keep-Alive" (`keepAlive`, ours, replaces the script's when set) and "Connection".
template <typename Line>
void for_each_head_line(const ServerResponseEntry& r, const std::string& keepAlive, Line&& line) {
  for (const std::string& name : r.headerOrder) {
    if (!keepAlive.empty() && ieq(name, "Keep-Alive")) continue;
    if (auto list = r.headerValueLists.find(name); list != r.headerValueLists.end()) {
      for (const std::string& v : list->second) line(name, v);
    } else if (auto value = r.headers.find(name); value != r.headers.end()) {
      line(name, value->second);
    }
  }
  if (r.sendDate && !table_has(r.headers, "Date")) line("Date", http_date_now());
  if (!keepAlive.empty()) line("Keep-Alive", keepAlive);
  if (!table_has(r.headers, "Connection")) line("Connection", r.closeAfter ? "close" : "keep-alive");
}

std::string keep_alive_line_value(const ServerResponseEntry& r) {
  return r.closeAfter ? std::string() : keep_alive_header_value(r);
}

// Loop thread, on the entry as it was when the write or end was accepted. The library's
// response arrives holding only its own "Connection" entry, which the script's or ours
// replaces.
void build_server_response_head(const ServerResponseEntry& r, HttpResponse& resp) {
  resp.status_code = r.status;
  if (const std::string text = status_text_of(r); !text.empty()) resp.SetStatusText(text);
  resp.set_suppress_date(true);
  resp.set_ordered_headers(true);
  // A script's response carries the headers it set and the framing the manager gives it.
  resp.set_message_flag(HttpMessage::kHeadersAsSet, true);
  resp.DelHeader("Connection");
  resp.header_list.reserve(resp.header_list.size() + r.headerOrder.size() + 3);
  for_each_head_line(r, keep_alive_line_value(r),
                     [&resp](std::string_view name, std::string_view value) { resp.AddHeader(name, value); });
  if (r.chunked && !r.scriptCodings) resp.AddHeader("Transfer-Encoding", "chunked");
  // The library keeps the connection; the manager closes it once the request is read whole.
  if (r.deferredClose) resp.headers["Connection"] = "keep-alive";
}

// The head built above goes out, and the writer frames the body writes after it as the record
// says.
int end_server_response_head(hv::HttpResponseWriter& writer, const ServerResponseEntry& r) {
  writer.chunked = r.chunked;
  return writer.EndHeaders();
}

// A response that goes out whole at its end (a body allowed, no trailers), as
// build_server_response_head and the writer's End would write it, but made in one pass over
// the lines with no header table. `keepAlive` is whether the connection stays open after it.
// Reads only the record, so the owner's thread may make it too.
std::string whole_server_response(const ServerResponseEntry& r, const std::string& body, bool& keepAlive) {
  const std::string keepAliveValue = keep_alive_line_value(r);
  thread_local std::vector<http_header_line> lines;
  lines.clear();
  std::optional<std::string_view> connection;
  for_each_head_line(r, keepAliveValue, [&](std::string_view name, std::string_view value) {
    lines.emplace_back(name, value);
    if (ieq(name, "Connection")) connection = value;
  });
  // The library keeps the connection; the manager closes it once the request is read whole.
  if (r.deferredClose) connection = "keep-alive";
  const auto major = static_cast<unsigned short>(r.httpMajor);
  const auto minor = static_cast<unsigned short>(r.httpMinor);
  keepAlive = http_keep_alive(connection, major, minor);
  // The body's length or its chunked framing, after the lines, unless the script framed
  // the body itself.
  const std::string length = std::to_string(body.size());
  if (r.chunked) {
    lines.emplace_back("Transfer-Encoding", "chunked");
  } else if (!r.hasContentLength && !r.scriptCodings) {
    lines.emplace_back("Content-Length", length);
  }
  std::string out;
  out.reserve(256 + body.size());
  http_dump_listed_response_head(out, major, minor, r.status, status_text_of(r), lines);
  if (!r.chunked) {
    out += body;
    return out;
  }
  // The chunks the writer would make of it: the body as one (when there is one), then the last.
  if (!body.empty()) http_append_chunk(out, body.data(), body.size());
  out += "0\r\n\r\n";
  return out;
}

HttpEvent make_server_write_event(const ServerEntry& s, const ServerConnectionEntry& c, const PendingServerWrite& w,
                                  bool ok, int code) {
  HttpEvent e = response_event(HttpEventType::ServerWriteDone, s, c, w.responseId, w.responseGeneration, w.owner);
  e.writeId = w.token;
  e.byteCount = c.pendingBytes;
  e.ok = ok;
  if (!ok) {
    e.nativeError = code;
    e.errorCode = "ERR_HTTP_WRITE_FAILED";
    e.errorMessage = "HTTP response write failed";
    e.syscall = "write";
  }
  return e;
}

// The connection of a response when it can take writes.
ServerConnectionEntry* writable_connection_locked(const ServerResponseEntry& r, ServerEntry** server = nullptr) {
  ServerEntry* s = match_server_locked(r.serverId, r.serverGeneration, r.runtime.get());
  ServerConnectionEntry* c = find_connection_locked(s, static_cast<uint32_t>(r.connectionId));
  if (!c || c->broken) return nullptr;
  if (server) *server = s;
  return c;
}

// The connection whose write step runs on this thread, from its begin to its end. Its socket's
// write callback on this thread only notes that bytes left (as the callback's own lock turn
// would, the step's write being in flight): the step's end reports them in its lock turn.
struct WriteStepOnThread {
  uint32_t connectionId = 0;
  bool bytesLeft = false;
};
thread_local WriteStepOnThread write_step;

void mark_write_step_locked(ServerConnectionEntry& c) {
  if (c.inFlightWrites++ == 0) c.progressPending = false;
  write_step = {c.id, false};
}

bool begin_server_write(const ServerResponseEntry& r, int32_t token, bool ending) {
  std::lock_guard lock(http_mgr_mutex());
  ServerConnectionEntry* c = writable_connection_locked(r);
  ServerResponseEntry* live = find_http_response_locked(r.id);
  if (!c || !live || live->generation != r.generation) return false;
  if (token != 0) {
    auto it = std::find_if(c->pendingWrites.begin(), c->pendingWrites.end(),
                           [&](const PendingServerWrite& w) { return w.token == token; });
    if (it == c->pendingWrites.end()) return false;
    it->submitted = true;
  }
  if (ending) live->endSubmitted = true;
  mark_write_step_locked(*c);
  return true;
}

void end_server_write(const ServerResponseEntry& r, int result) {
  const bool bytesLeft = std::exchange(write_step, {}).bytesLeft;
  ServerWriteAfterUnlock after;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerEntry* s = match_server_locked(r.serverId, r.serverGeneration, r.runtime.get());
    ServerConnectionEntry* c = find_connection_locked(s, static_cast<uint32_t>(r.connectionId));
    bool progress = false;
    if (c && c->inFlightWrites > 0) {
      if (bytesLeft) c->progressPending = true;
      --c->inFlightWrites;
      progress = c->inFlightWrites == 0 && c->progressPending;
    }
    if (result < 0 || progress) {
      on_server_write_progress_locked(r.serverId, r.serverGeneration, r.runtime.get(),
                                      static_cast<uint32_t>(r.connectionId), result < 0, result, true, after);
    }
  }
  after.run();
}

// The whole response in one write, once its write has begun; -1 when it could not be sent.
int write_whole_response(const ServerResponseEntry& r, const std::string& last) {
  hv::HttpResponseWriter& writer = *r.writer;
  writer.Begin();
  bool keepAlive = true;
  const std::string whole = whole_server_response(r, last, keepAlive);
  return writer.EndWhole(whole, keepAlive);
}

// A whole response from the owner's thread: its write began in the end's lock turn. One that
// closes the connection after it is written from the loop, which owns the socket's close.
void run_whole_end(const ServerResponseEntry& r, const std::string& last) {
  bool keepAlive = true;
  std::string whole = whole_server_response(r, last, keepAlive);
  if (!keepAlive) {
    // The step goes on on the loop thread, where the socket's callback reports its bytes.
    write_step = {};
    run_on_server_loop(r.loop, [r, whole = std::move(whole)] {
      hv::HttpResponseWriter& writer = *r.writer;
      writer.Begin();
      const int rc = writer.EndWhole(whole, false);
      end_server_write(r, rc);
      if (rc < 0) writer.close(true);
    });
    return;
  }
  r.writer->Begin();
  const int rc = r.writer->EndWhole(whole, true);
  end_server_write(r, rc);
  if (rc < 0) run_on_server_loop(r.loop, [writer = r.writer] { writer->close(true); });
}

void run_write_step(const ServerResponseEntry& r, const std::string& bytes, int32_t token, bool sendHead) {
  if (!begin_server_write(r, token, false)) return;
  hv::HttpResponseWriter& writer = *r.writer;
  int rc = 0;
  if (sendHead) {
    writer.Begin();
    build_server_response_head(r, *writer.response);
    rc = end_server_response_head(writer, r);
  }
  if (rc >= 0 && !r.bodyForbidden && !bytes.empty()) {
    const int n = static_cast<int>(bytes.size());
    rc = r.chunked ? writer.WriteChunked(bytes.data(), n) : writer.WriteBody(bytes.data(), n);
  }
  end_server_write(r, rc);
  if (rc < 0) writer.close(true);
}

http_headers trailer_table(const ServerResponseEntry& r) {
  http_headers t;
  for (const auto& [k, v] : r.trailers) t[k] = v;
  return t;
}

void run_end_step(ServerResponseEntry& r, const std::string& last, bool headBefore) {
  if (r.closeAfter) {
    std::lock_guard lock(http_mgr_mutex());
    ServerResponseEntry* live = find_http_response_locked(r.id);
    if (live && live->generation == r.generation && !live->requestReceived) live->deferredClose = r.deferredClose = true;
  }
  if (!begin_server_write(r, 0, true)) return;
  hv::HttpResponseWriter& writer = *r.writer;
  if (r.deferredClose) writer.response->headers["Connection"] = "keep-alive";
  const int n = static_cast<int>(last.size());
  int rc = 0;
  bool wroteBytes = true;
  auto step = [&rc](auto&& call) {
    if (rc >= 0) rc = call();
  };
  if (headBefore && r.chunked) {
    if (!last.empty()) step([&] { return writer.WriteChunked(last.data(), n); });
    if (!r.trailers.empty()) {
      step([&] { return writer.EndChunkedWithTrailers(trailer_table(r)); });
    } else {
      step([&] { return writer.WriteChunked(nullptr, 0); });
    }
    step([&] { return writer.End(); });
  } else if (headBefore) {
    if (!r.bodyForbidden && !last.empty()) {
      step([&] { return writer.WriteBody(last.data(), n); });
    } else {
      wroteBytes = false;
    }
    step([&] { return writer.End(); });
  } else if (r.whole) {
    rc = write_whole_response(r, last);
  } else {
    writer.Begin();
    build_server_response_head(r, *writer.response);
    if (r.chunked) {
      step([&] { return end_server_response_head(writer, r); });
      if (!last.empty()) step([&] { return writer.WriteChunked(last.data(), n); });
      step([&] { return writer.EndChunkedWithTrailers(trailer_table(r)); });
      step([&] { return writer.End(); });
    } else if (r.method == "HEAD" && !r.hasContentLength) {
      step([&] { return writer.EndHeaders(); });
      step([&] { return writer.End(); });
    } else {
      step([&] { return writer.End(); });
    }
  }
  end_server_write(r, rc);
  if (rc < 0) writer.close(true);
  if (!wroteBytes && rc >= 0) {
    on_server_write_progress(r.serverId, r.serverGeneration, r.runtime.get(), static_cast<uint32_t>(r.connectionId),
                             false, 0, false);
  }
}

// An owner still answering events it took this long ago is working through a long batch (a
// script turn, say): a write from its thread would cost it time it is short of, while the loop
// thread, reading for it meanwhile, writes the end on its next pass. An owner that answers soon
// after its take has the time, and writing itself saves the loop a wake and the response a hop.
constexpr int64_t kOwnerBusyAfterNs = 200'000;

bool owner_keeping_up_locked(JSContext* owner) {
  const auto& takes = http_registry().owner_takes;
  const auto it = takes.find(owner);
  return it == takes.end() || steady_now_ns() - it->second.takenAtNs < kOwnerBusyAfterNs;
}

// Whether an end whose response goes whole may write it from the calling thread rather
// than the connection's loop: only when nothing of the connection waits for the loop or in
// its socket's order (no held operations, queued writes or ends, informational head, close),
// and once the request was read and handed over whole, so the owner's events keep the order
// the loop gives them (the request's end before the response's finish).
bool whole_end_from_owner_locked(const ServerResponseEntry& r, const ServerConnectionEntry& c) {
  if (!r.whole || !r.trailers.empty() || r.upgrade || r.informationalQueued || !r.requestReceived ||
      !r.handlerRan || !r.writer) {
    return false;
  }
  if (c.holds != 0 || c.closing || c.upgradedSocket != 0 || !c.pendingWrites.empty() || c.inFlightWrites != 0) {
    return false;
  }
  return std::none_of(c.responses.begin(), c.responses.end(), [&](int32_t rid) {
    const ServerResponseEntry* other = rid == r.id ? nullptr : find_http_response_locked(rid);
    return other && other->ended && !other->endSubmitted;
  });
}

// Drops CRLF + "<name>: ..." from a serialised head.
void strip_head_line(std::string& head, std::string_view name) {
  const std::string needle = "\r\n" + std::string(name) + ": ";
  const size_t at = head.find(needle);
  if (at == std::string::npos) return;
  const size_t end = head.find("\r\n", at + 2);
  if (end == std::string::npos) return;
  head.erase(at, end - at);
}

}  // namespace

namespace HttpServerTables {

bool defer_while_held_locked(int32_t serverId, uint32_t connectionId, std::function<void()>& operation) {
  ServerConnectionEntry* c = find_connection_locked(find_http_server_locked(serverId), connectionId);
  if (!c || c->holds == 0) return false;
  c->deferredOperations.push_back(std::move(operation));
  return true;
}

void run_on_server_loop(const hv::EventLoopPtr& loop, std::function<void()> operation) {
  if (loop) {
    loop->queueInLoop(std::move(operation));
  } else {
    operation();
  }
}

void post_to_server_connection(int32_t serverId, uint32_t connectionId, const hv::EventLoopPtr& loop,
                               std::function<void()> operation) {
  {
    std::lock_guard lock(http_mgr_mutex());
    if (defer_while_held_locked(serverId, connectionId, operation)) return;
  }
  run_on_server_loop(loop, std::move(operation));
}

bool note_write_of_step(uint32_t connectionId) {
  if (write_step.connectionId == 0 || write_step.connectionId != connectionId) return false;
  write_step.bytesLeft = true;
  return true;
}

void ServerWriteAfterUnlock::run() {
  wake_owner(wake);
  for (const auto& action : closes) queue_connection_close(action);
  for (const auto& [serverId, owner, generation] : closeChecks) queue_server_close_check(serverId, owner, generation);
}

void on_server_write_progress_locked(int32_t serverId, uint64_t generation, const HttpServerRuntime* runtime,
                                     uint32_t connectionId, bool failed, int code, bool reportSubmitted,
                                     ServerWriteAfterUnlock& after) {
  ServerEntry* s = match_server_locked(serverId, generation, runtime);
  ServerConnectionEntry* c = find_connection_locked(s, connectionId);
  if (!c) return;
  if (failed) {
    c->broken = true;
  } else if (c->inFlightWrites > 0) {
    c->progressPending = true;
    return;
  }
  const bool flushed = !c->broken && c->inFlightWrites == 0 &&
                       (!c->socket || hio_is_closed(c->socket) || hio_write_bufsize(c->socket) == 0);
  if (flushed && c->answersBacked) {
    c->answersBacked = false;
    resume_backed_answers_locked(serverId, *c);
  }
  if (!c->broken && !flushed) return;
  // Events go to the owner's queue as they are made, before the finished responses leave
  // the table, so the push still matches them.
  auto push = [&after](HttpEvent&& e) {
    if (JSContext* o = push_http_event_locked(std::move(e))) after.wake = o;
  };
  if (c->broken || reportSubmitted) {
    while (!c->pendingWrites.empty()) {
      const PendingServerWrite w = c->pendingWrites.front();
      if (!c->broken && !w.submitted) break;
      c->pendingWrites.pop_front();
      drop_count(c->pendingBytes, w.byteCount);
      push(make_server_write_event(*s, *c, w, !c->broken, c->broken ? code : 0));
    }
  }
  struct Finished {
    int32_t id;
    bool counted, deferredClose;
  };
  std::vector<Finished> finished;
  if (flushed) {
    // Once, not per response: a connection may hold many answers, each with writes pending.
    std::set<std::pair<int32_t, uint64_t>> writesLeft;
    for (const PendingServerWrite& w : c->pendingWrites) writesLeft.emplace(w.responseId, w.responseGeneration);
    for (int32_t rid : c->responses) {
      ServerResponseEntry* r = find_http_response_locked(rid);
      if (!r || !r->ended || !r->endSubmitted || r->connectionId != static_cast<int32_t>(c->id)) continue;
      if (writesLeft.count({rid, r->generation}) != 0) continue;
      HttpEvent e;
      e.type = HttpEventType::ServerResponseFinish;
      e.serverId = s->id;
      e.responseId = rid;
      e.generation = e.responseGeneration = r->generation;
      e.serverGeneration = s->generation;
      e.owner = r->owner;
      e.connectionId = static_cast<int32_t>(c->id);
      e.connectionGeneration = c->generation;
      e.byteCount = c->pendingBytes;
      push(std::move(e));
      finished.push_back({rid, r->counted, r->deferredClose});
    }
  }
  for (const Finished& f : finished) {
    response_table.erase(f.id);
    finish_server_response_locked(*s, *c, f.id, f.counted, f.deferredClose, after);
  }
}

void on_server_write_progress(int32_t serverId, uint64_t generation, const HttpServerRuntime* runtime,
                              uint32_t connectionId, bool failed, int code, bool reportSubmitted) {
  ServerWriteAfterUnlock after;
  {
    std::lock_guard lock(http_mgr_mutex());
    on_server_write_progress_locked(serverId, generation, runtime, connectionId, failed, code, reportSubmitted, after);
  }
  after.run();
}

void finish_server_response_locked(ServerEntry& s, ServerConnectionEntry& c, int32_t responseId, bool counted,
                                   bool deferredClose, ServerWriteAfterUnlock& after) {
  c.responses.erase(responseId);
  if (counted) {
    drop_count(c.activeResponses);
    drop_count(s.activeResponses);
  }
  const int64_t now = steady_now_ms();
  c.requestComplete = false;
  c.lastActivity = now;
  c.timeoutReported = false;
  c.idle = !connection_is_active(c);
  if (c.idle) c.idleSince = now;
  if (deferredClose && c.reading) {
    c.closeWhenRequestComplete = true;
  } else if ((deferredClose || s.state == ServerState::Closing) && !c.closing) {
    c.closing = true;
    after.closes.push_back(HttpConnectionCloseAction{s.runtime, s.id, s.generation, c.id, false});
  }
  // Only a closing server has anything to check.
  if (s.state == ServerState::Closing) after.closeChecks.emplace_back(s.id, s.owner, s.generation);
}

void finish_server_response(const ServerResponseEntry& r) {
  ServerWriteAfterUnlock after;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerEntry* s = match_server_locked(r.serverId, r.serverGeneration, r.runtime.get());
    ServerConnectionEntry* c = find_connection_locked(s, static_cast<uint32_t>(r.connectionId));
    if (!c) return;
    finish_server_response_locked(*s, *c, r.id, r.counted, r.deferredClose, after);
  }
  after.run();
}

}  // namespace HttpServerTables

const char* http_status_reason(int32_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a Teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 509: return "Bandwidth Limit Exceeded";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

bool HttpMgr::SetResponseStatus(int32_t id, int32_t status, const std::string& reason) {
  if (status < 100 || status > 999) return false;
  std::lock_guard lock(http_mgr_mutex());
  ServerResponseEntry* r = shapeable_locked(id);
  if (!r) return false;
  r->status = status;
  r->reason = reason;
  return true;
}

bool HttpMgr::SetResponseHeader(int32_t id, const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  std::lock_guard lock(http_mgr_mutex());
  ServerResponseEntry* r = shapeable_locked(id);
  if (!r) return false;
  set_response_header_locked(*r, name, value, nullptr);
  return true;
}

bool HttpMgr::SetResponseHeaderValues(int32_t id, const std::string& name, const std::vector<std::string>& values) {
  if (name.empty()) return false;
  const char* sep = ieq(name, "Cookie") ? "; " : ", ";
  std::string joined;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) joined += sep;
    joined += values[i];
  }
  std::lock_guard lock(http_mgr_mutex());
  ServerResponseEntry* r = shapeable_locked(id);
  if (!r) return false;
  set_response_header_locked(*r, name, joined, &values);
  return true;
}

bool HttpMgr::RemoveResponseHeader(int32_t id, const std::string& name) {
  std::lock_guard lock(http_mgr_mutex());
  ServerResponseEntry* r = shapeable_locked(id);
  if (!r) return false;
  remove_response_header_locked(*r, name);
  return true;
}

bool HttpMgr::SetResponseSendDate(int32_t id, bool flag) {
  std::lock_guard lock(http_mgr_mutex());
  ServerResponseEntry* r = find_http_response_locked(id);
  if (!r) return false;
  if (r->headSent || r->ended) return r->sendDate == flag;
  r->sendDate = flag;
  return true;
}

bool HttpMgr::AddResponseTrailer(int32_t id, const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  std::lock_guard lock(http_mgr_mutex());
  ServerResponseEntry* r = find_http_response_locked(id);
  if (!r || r->ended) return false;
  r->trailers[name] = value;
  return true;
}

HttpWriteResult HttpMgr::WriteServerResponseWithToken(int32_t id, std::string bytes) {
  const int32_t token = next_write_id();
  ServerResponseEntry copy;
  bool sendHead = false;
  HttpWriteResult result;
  HttpEvent immediate;
  bool post = false;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerResponseEntry* r = find_http_response_locked(id);
    if (!r || r->ended || !r->runtime || !r->runtime->server || !r->writer) return result;
    sendHead = !r->headSent;
    if (sendHead) frame_response_locked(*r, false, false);
    ServerEntry* s = nullptr;
    ServerConnectionEntry* c = writable_connection_locked(*r, &s);
    if (!c) return result;
    c->lastActivity = steady_now_ms();
    c->timeoutReported = false;
    result.accepted = true;
    result.token = token;
    PendingServerWrite w{r->id, r->generation, r->serverGeneration, r->owner, token, bytes.size(), false};
    if (sendHead || (!r->bodyForbidden && !bytes.empty())) {
      c->pendingWrites.push_back(w);
      c->pendingBytes += bytes.size();
      copy = write_record_locked(*r, sendHead);
      post = true;
    } else {
      immediate = make_server_write_event(*s, *c, w, true, 0);
    }
    result.bufferedBytes = c->pendingBytes;
  }
  if (post) {
    const int32_t serverId = copy.serverId;
    const auto connectionId = static_cast<uint32_t>(copy.connectionId);
    hv::EventLoopPtr loop = copy.loop;
    post_to_server_connection(serverId, connectionId, loop,
                              [copy = std::move(copy), bytes = std::move(bytes), token, sendHead] {
                                run_write_step(copy, bytes, token, sendHead);
                              });
  } else {
    push_http_event(std::move(immediate));
  }
  return result;
}

bool HttpMgr::EndServerResponse(int32_t id, std::string lastBytes, bool headGiven) {
  hv::EventLoopPtr loop;
  std::function<void()> operation;
  ServerResponseEntry direct;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerResponseEntry* r = find_http_response_locked(id);
    ServerConnectionEntry* c = r && !r->ended ? writable_connection_locked(*r) : nullptr;
    if (!c) return false;
    r->endCalled = r->ended = true;
    const bool headBefore = r->headSent;
    if (!headBefore) frame_response_locked(*r, true, headGiven);
    if (!r->runtime || !r->runtime->server || !r->writer) return false;
    if (!headBefore && owner_keeping_up_locked(r->owner) && whole_end_from_owner_locked(*r, *c)) {
      // Its write begins in this lock turn, as the loop's would; the bytes go from here.
      r->endSubmitted = true;
      mark_write_step_locked(*c);
      direct = write_record_locked(*r, true);
    } else {
      loop = r->loop;
      const int32_t serverId = r->serverId;
      const auto connectionId = static_cast<uint32_t>(r->connectionId);
      // An end from a 'request' listener: held back until the listener returns, and then,
      // when nothing else was held back with it, written by the release as a direct end.
      auto record = std::make_shared<ServerResponseEntry>(write_record_locked(*r, !headBefore));
      auto bytes = std::make_shared<std::string>(std::move(lastBytes));
      if (!headBefore && c->holds != 0 && c->deferredOperations.empty()) {
        c->heldWholeEnd = {r->id, r->generation, record, bytes};
      }
      operation = [record, bytes, headBefore] { run_end_step(*record, *bytes, headBefore); };
      // A held connection keeps the end for its release; the same lock turn decides it.
      if (defer_while_held_locked(serverId, connectionId, operation)) return true;
    }
  }
  if (direct.id != 0) {
    run_whole_end(direct, lastBytes);
  } else {
    run_on_server_loop(loop, std::move(operation));
  }
  return true;
}

void HttpMgr::NoteServerResponseEnding(int32_t id) {
  std::lock_guard lock(http_mgr_mutex());
  if (ServerResponseEntry* r = find_http_response_locked(id)) r->endCalled = true;
}

bool HttpMgr::ServerResponseEnding(int32_t id) {
  std::lock_guard lock(http_mgr_mutex());
  const ServerResponseEntry* r = find_http_response_locked(id);
  return r && (r->endCalled || r->ended);
}

bool HttpMgr::WriteServerInformational(int32_t id, int32_t status,
                                             const std::unordered_map<std::string, std::string>& headers) {
  if (status < 100 || status > 199) return false;
  http_headers table;
  for (const auto& [k, v] : headers) {
    table.erase(k);
    table[k] = v;
  }
  const bool hasDate = table.count("Date") != 0;
  hv::HttpResponseWriterPtr writer;
  hv::EventLoopPtr loop;
  int32_t serverId = 0;
  uint32_t connectionId = 0;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerResponseEntry* r = find_http_response_locked(id);
    if (!r || r->ended || r->headSent || !r->runtime || !r->runtime->server || !r->writer) return false;
    r->informationalQueued = true;
    writer = r->writer;
    loop = r->loop;
    serverId = r->serverId;
    connectionId = static_cast<uint32_t>(r->connectionId);
  }
  post_to_server_connection(serverId, connectionId, loop, [writer, status, table, hasDate] {
    HttpResponse resp;
    resp.status_code = status;
    resp.headers = table;
    resp.SetStatusText(http_status_reason(status));
    if (!hasDate) resp.set_suppress_date(true);
    resp.set_message_flag(HttpMessage::kHeadersAsSet, true);
    std::string head = resp.Dump(true, false);
    if (!hasDate) strip_head_line(head, "Date");
    hio_t* io = writer->io();
    if (writer->isOpened() && io) hio_write(io, head.data(), head.size());
  });
  return true;
}

bool HttpMgr::DestroyServerResponse(int32_t id) {
  ServerResponseEntry copy;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerResponseEntry* r = find_http_response_locked(id);
    if (!r) return false;
    copy = *r;
    ServerEntry* s = match_server_locked(r->serverId, r->serverGeneration, r->runtime.get());
    if (ServerConnectionEntry* c = find_connection_locked(s, static_cast<uint32_t>(r->connectionId))) c->broken = true;
  }
  if (!copy.runtime || !copy.runtime->server || !copy.writer) return false;
  on_server_write_progress(copy.serverId, copy.serverGeneration, copy.runtime.get(),
                           static_cast<uint32_t>(copy.connectionId), true, -1, true);
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerResponseEntry* r = find_http_response_locked(id);
    if (r && r->generation == copy.generation) response_table.erase(id);
  }
  auto task = [copy] {
    hv::HttpResponseWriter& writer = *copy.writer;
    if (writer.isOpened()) writer.close(false);
    finish_server_response(copy);
  };
  if (copy.loop) {
    copy.loop->queueInLoop(task);
  } else {
    task();
  }
  return true;
}

bool HttpMgr::AcquireServerConnectionHold(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration) {
  std::lock_guard lock(http_mgr_mutex());
  ServerConnectionEntry* c = find_connection_locked(find_http_server_locked(serverId), static_cast<uint32_t>(connectionId));
  if (!c || (connectionGeneration != 0 && c->generation != connectionGeneration)) return false;
  ++c->holds;
  return true;
}

void HttpMgr::ReleaseServerConnectionHold(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration) {
  std::vector<std::function<void()>> operations;
  hv::EventLoopPtr loop;
  ServerResponseEntry direct;
  std::string directBytes;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerConnectionEntry* c =
        find_connection_locked(find_http_server_locked(serverId), static_cast<uint32_t>(connectionId));
    if (!c || (connectionGeneration != 0 && c->generation != connectionGeneration) || c->holds == 0) return;
    if (--c->holds == 0) {
      operations.swap(c->deferredOperations);
      ServerConnectionEntry::HeldWholeEnd held = std::exchange(c->heldWholeEnd, {});
      ServerResponseEntry* r = held.responseId != 0 && operations.size() == 1 ? find_http_response_locked(held.responseId)
                                                                              : nullptr;
      // The held end alone, and the connection as an end outside a hold would find it: the
      // owner writes it now, as EndServerResponse would have, and saves the loop the hop.
      if (r && r->generation == held.generation && owner_keeping_up_locked(r->owner) &&
          whole_end_from_owner_locked(*r, *c)) {
        operations.clear();
        r->endSubmitted = true;
        mark_write_step_locked(*c);
        direct = write_record_locked(*r, false);
        take_head_locked(direct, *held.record);
        directBytes = std::move(*held.lastBytes);
      }
    }
    loop = c->loop;
  }
  if (direct.id != 0) {
    run_whole_end(direct, directBytes);
    return;
  }
  for (auto& op : operations) {
    if (loop) {
      loop->queueInLoop(std::move(op));
    } else {
      op();
    }
  }
}

}  // namespace NodeCompat
