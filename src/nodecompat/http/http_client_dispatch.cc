// The client half of the http dispatch: what each event of a client request or an agent
// does to the ClientRequest, its socket facade, the IncomingMessage of its response and the
// agent.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/context.h"
#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_dispatch_steps.h"
#include "nodecompat/http/http_header_rules.h"
#include "nodecompat/http/http_keyed_function.h"
#include "nodecompat/http/http_module.h"
#include "nodecompat/http/http_atoms.h"
#include "nodecompat/http/http_native_binding.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/http/http_shared_routines.h"
#include "nodecompat/http/http_socket_facade.h"

namespace NodeCompat::Qjs {

using qjs::Value;
using Type = HttpEventType;
using AF = ArgumentFamily;

namespace {

// The response's own 'end' listener. The request closes once the script has seen the end:
// with a pooled connection before the response closes, its socket then free; with any other
// once the response has closed, just before its socket, which is destroyed then. A
// connection the peer did not end is ended from our side first, so its socket finishes
// before the request closes.
constexpr const char* kResponseCloseSource = R"((function () {
  const release = this.__nodeHttpReleaseAfterEnd;
  delete this.__nodeHttpReleaseAfterEnd;
  const step = release.call(this);
  // A body still going out closes its request when its connection closes or fails.
  if (step === 'body') return void this.destroy();
  const req = this.req;
  const socket = this.socket;
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    if (req.__nodeHttpClosedWithSocket !== true) req.emit('close');
    if (step === 'destroy' || step === 'finish') socket.destroy();
    if (step === 'pooled') {
      delete socket.__nodeHttpFreePending;
      if (!socket.destroyed) socket.emit('free');
    }
  };
  const finish = () => {
    socket.once('finish', close);
    socket.end((error) => { if (error) close(); });
  };
  if (step === 'pooled') queueMicrotask(close);
  else if (step === 'finish') this.once('close', finish);
  else if (step) this.once('close', close);
  this.destroy();
}))";

void settle_body(JSContext* ctx, const HttpEvent& e, HttpRequestEntry& entry);
void stop_idle_body(JSContext* ctx, int32_t id, uint64_t generation);

HttpRequestEntry* matched_request(JSContext* ctx, const HttpEvent& e) {
  HttpRequestEntry* entry = find_client_request_record(e.requestId);
  if (!entry || entry->owner != ctx) return nullptr;
  if (e.generation != 0 && e.generation != entry->generation) return nullptr;
  return entry;
}

// The request's record while it still is the one the event was matched against.
HttpRequestEntry* same_request(JSContext* ctx, int32_t id, uint64_t generation) {
  HttpRequestEntry* entry = find_client_request_record(id);
  return entry && entry->owner == ctx && entry->generation == generation ? entry : nullptr;
}

void define_flag(JSContext* ctx, const Value& object, const char* name, bool value) {
  define_named(ctx, object.get(), name, Value(ctx, JS_NewBool(ctx, value)));
}

std::string http_version_text(const HttpEvent& e) {
  return std::to_string(e.httpVersionMajor) + "." + std::to_string(e.httpVersionMinor);
}

void on_socket(const std::shared_ptr<qjs::Context>& context, const HttpEvent& e, HttpRequestEntry& entry) {
  JSContext* ctx = context->ctx;
  const bool fresh_connect = e.type == Type::ClientConnect && !e.reusedSocket;
  const bool connected = e.type == Type::ClientConnect || e.reusedSocket;
  const int32_t id = e.requestId;
  const uint64_t generation = entry.generation;
  const Value request = entry.request;
  if (entry.socketAssigned && !entry.socket.isUndefined()) {
    entry.connected = entry.connected || connected;
    const Value facade = entry.socket;
    apply_tls_info(context, facade.get(), e.tls);
    set_socket_facade_state(ctx, facade.get(), e, connected, false);
    set_named_value(ctx, request, "reusedSocket", e.reusedSocket);
  } else {
    Value facade = new_client_socket_facade(context, id, generation, e);
    entry.socket = facade;
    entry.socketAssigned = true;
    entry.connected = connected;
    entry.socketClosed = false;
    set_named_value(ctx, request, "socket", facade);
    set_named_value(ctx, request, "connection", facade);
    set_named_value(ctx, request, "reusedSocket", e.reusedSocket);
    emit_step(ctx, request, "socket", {facade.get()});
  }
  if (!fresh_connect) return;
  HttpRequestEntry* now = same_request(ctx, id, generation);
  if (!now || now->socket.isUndefined() || now->socketClosed) return;
  const Value facade = now->socket;
  set_socket_facade_state(ctx, facade.get(), e, true, false);
  now->connected = true;
  now->connectEmitted = true;
  emit_step(ctx, facade, "connect");
  now = same_request(ctx, id, generation);
  if (now && !now->socketClosed) emit_step(ctx, facade, "ready");
}

// Marks a socket whose 'end' reached its listeners.
constexpr const char* kSocketEndSeenSource = R"((function () {
  Object.defineProperty(this, '__nodeHttpEndSeen', { value: true, configurable: true });
}))";

// The peer ended its data: the socket ends (a flowing facade tells 'end' on the next tick,
// ahead of the end of a response this gives).
void on_socket_end(const std::shared_ptr<qjs::Context>& context, HttpRequestEntry& entry) {
  if (entry.socket.isUndefined() || entry.socketClosed || entry.peerEnded) return;
  entry.peerEnded = true;
  const Value facade = entry.socket;
  attach_evaluated_listener(context, facade, "end", kSocketEndSeenSource, "<http-socket-end-seen>", true);
  end_step(context->ctx, facade);
}

bool reads_flowing(JSContext* ctx, const Value& stream) {
  const Value flowing = get_property(ctx, stream.get(), "readableFlowing");
  return JS_IsBool(flowing.get()) && flowing.toBool();
}

void on_socket_close(JSContext* ctx, const HttpEvent& e, HttpRequestEntry& entry) {
  if (entry.bodyPending) return settle_body(ctx, e, entry);
  if (entry.socket.isUndefined() || entry.socketClosed) return;
  entry.connected = false;
  entry.socketClosed = true;
  const Value facade = entry.socket;
  define_flag(ctx, facade, "connecting", false);
  define_named(ctx, facade.get(), "readyState", new_string_value(ctx, "closed"));
  // The socket closes after the request: an exchange still going on ends with its error or
  // its response's end, which close the request and then the socket; a response that ended
  // and is being read reaches its end first, and the release at that end closes the socket.
  if (!entry.responseEnded || (!entry.response.isUndefined() && reads_flowing(ctx, entry.response))) {
    entry.closeAfterResponse = true;
    return;
  }
  // A response that ended unread: its request closes with the socket, before the socket's
  // own 'close', as the end the script reads later can no longer close it.
  if (!entry.closeEmitted) {
    entry.closeEmitted = true;
    const Value request = entry.request;
    emit_step(ctx, request, "close");
  }
  destroy_step(ctx, facade);
}

void on_socket_error(JSContext* ctx, const HttpEvent& e, HttpRequestEntry& entry) {
  if (entry.socket.isUndefined() || !has_listeners(ctx, entry.socket.get(), "error")) return;
  const Value facade = entry.socket;
  NodeErrorInfo info;
  info.message = e.errorMessage.empty() ? "HTTP request socket failed" : e.errorMessage;
  info.code = e.errorCode.empty() ? "ERR_HTTP_SOCKET" : e.errorCode;
  info.errno_value = event_errno(e, info.code);
  info.syscall = e.syscall.empty() ? "connect" : e.syscall;
  info.address = e.address.empty() ? e.remoteAddress : e.address;
  if (e.port >= 1) {
    info.port = e.port;
  } else if (e.remotePort >= 1) {
    info.port = e.remotePort;
  }
  Value error = Value::checked(ctx, new_error_value(ctx, info));
  emit_step(ctx, facade, "error", {error.get()});
}

// A write completion never carries an error: the request's one 'error' is the manager's
// account of why the exchange failed, which comes after it. A write that did not go out
// waits for the request's outcome: its error fails it, its response completes it.
void on_chunk_written(JSContext* ctx, const HttpEvent& e, HttpRequestEntry& entry) {
  auto found = entry.writeCallbacks.find(static_cast<uint64_t>(e.writeId));
  if (found == entry.writeCallbacks.end() || !e.ok) return;
  const Value callback = std::move(found->second);
  entry.writeCallbacks.erase(found);
  const uint64_t generation = entry.generation;
  finish_write_callback(ctx, callback.get(), JS_UNDEFINED);
  stop_idle_body(ctx, e.requestId, generation);
}

void on_end_written(JSContext* ctx, const HttpEvent& e, HttpRequestEntry& entry) {
  if (!e.ok) return;
  const Value callback = std::move(entry.finalCallback);
  entry.finalCallback = Value(ctx, JS_UNDEFINED);
  entry.finished = true;
  if (callback.isFunction()) finish_write_callback(ctx, callback.get(), JS_UNDEFINED);
}

void on_agent_socket_retired(JSContext* ctx, const HttpEvent& e) {
  auto& agents = http_thread_tables().http_agent_objects;
  auto found = agents.find(e.agentId);
  if (found == agents.end() || found->second.owner != ctx) return;
  const Value agent = found->second.agent;
  JSValue retire = JS_GetPropertyStr(ctx, agent.get(), "__nodecompatRetireIdleSocket");
  if (JS_IsException(retire)) {
    report_uncaught_exception(ctx);
    return;
  }
  Value held(ctx, retire);
  if (!held.isFunction()) return;
  Value key = new_string_value(ctx, e.url);
  Value peer_ended(ctx, JS_NewBool(ctx, e.peerEnded));
  JSValueConst argv[] = {key.get(), peer_ended.get()};
  JSValue result = call_script(ctx, retire, agent.get(), 2, argv);
  if (JS_IsException(result)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, result);
  }
}

// The response's next read resumes the exchange that a full response stream paused.
Value response_read(RequestTokenCapture& cap, JSContext* ctx) {
  HttpMgr::ResumeRequestRead(cap.requestId);
  return Value(ctx, JS_NULL);
}

// After a response the script destroyed before its end has closed, its request closes, and
// then its socket.
constexpr const char* kRequestCloseAfterResponseSource =
    "(function () { this.req.emit('close'); if (this.socket) this.socket.destroy(); })";

// A response destroyed before the script saw its end is aborted: its exchange and socket go,
// and the request closes after the response, as when its connection is lost.
Value response_destroy(RequestTokenCapture& cap, JSContext* ctx, Value, Value callback) {
  const std::shared_ptr<qjs::Context> context = locked_context(cap.context);
  // A response read to its end leaves its request to the body still going out.
  if (HttpRequestEntry* live = same_request(ctx, cap.requestId, cap.generation); live && live->endSeen) {
    defer_completion(context, callback, "http.incoming._destroy");
    return Value(ctx, JS_NULL);
  }
  std::optional<HttpRequestEntry> entry = take_client_request_record(ctx, cap.requestId, cap.generation, true);
  if (entry) {
    HttpMgr::DestroyRequest(cap.requestId);
    // A connection kept for this response serves nobody once the response is destroyed.
    HttpMgr::ReleaseHeldSocket(cap.requestId, cap.generation, false);
    const Value response = entry->response;
    const Value request = entry->request;
    // A request being destroyed (the connection's loss aborting this response) closes itself.
    if (context && !response.isUndefined() && !entry->closeEmitted &&
        !get_property(ctx, request.get(), "destroyed").toBool()) {
      if (!get_property(ctx, response.get(), "aborted").toBool()) {
        response.set("aborted", true);
        emit_step(ctx, response, "aborted");
      }
      attach_evaluated_listener(context, response, "close", kRequestCloseAfterResponseSource,
                                "<http-request-close>", true);
    }
  }
  defer_completion(context, callback, "http.incoming._destroy");
  return Value(ctx, JS_NULL);
}

// Frees the script-side request state once the response ended; the native request stays.
// A body that went out after all has nothing left to wait for: its pending writes complete,
// and what the script writes or ends afterwards completes too. A body still going out keeps
// the request ("body") until its connection closes or fails, which closes the request then.
// Otherwise returns what the request's close still owes its socket: nothing when it went
// back to the pool ("pooled") or is gone already ("closed"), its destruction after the peer's
// end ("destroy"), else our end and then its destruction ("finish"); null once the request
// closed.
Value release_after_end(RequestTokenCapture& cap, JSContext* ctx) {
  if (HttpRequestEntry* going = same_request(ctx, cap.requestId, cap.generation); going && going->bodyPending) {
    going->endSeen = true;
    if (std::shared_ptr<const HttpEvent> outcome = std::move(going->bodyOutcome)) {
      settle_body(ctx, *outcome, *going);
    } else {
      stop_idle_body(ctx, cap.requestId, cap.generation);
    }
    return new_string_value(ctx, "body");
  }
  std::optional<HttpRequestEntry> entry = take_client_request_record(ctx, cap.requestId, cap.generation, true);
  if (!entry) return Value(ctx, JS_NULL);
  const char* step = nullptr;
  if (!entry->closeEmitted) {
    if (entry->socket.isUndefined() || (entry->socketClosed && !entry->closeAfterResponse)) {
      step = "closed";
    } else if (entry->keepSocket && !entry->socketClosed) {
      step = "pooled";
    } else {
      step = entry->peerEnded ? "destroy" : "finish";
    }
  }
  // The script has seen the end: a connection the pool keeps goes back to it now (a pooled
  // step), or closes if the socket went meanwhile.
  if (entry->keepSocket) {
    HttpMgr::ReleaseHeldSocket(cap.requestId, cap.generation, step != nullptr && std::string_view(step) == "pooled");
  }
  Value result = step ? new_string_value(ctx, step) : Value(ctx, JS_NULL);
  if (entry->finished) return result;
  if (!entry->endCalled) http_thread_tables().http_answered_requests.insert(cap.requestId);
  for (auto& [id, callback] : entry->writeCallbacks) finish_write_callback(ctx, callback.get(), JS_UNDEFINED);
  if (entry->finalCallback.isFunction()) finish_write_callback(ctx, entry->finalCallback.get(), JS_UNDEFINED);
  return result;
}

KeyedMethodSet make_client_response_method_set(const std::shared_ptr<qjs::Context>& context) {
  JSContext* ctx = context->ctx;
  KeyedMethodSet set = new_keyed_method_set(ctx, "responseRequestId", true);
  const KeyedMethodSet& keys = set;
  set.methods = {new_keyed_function<AF::None, response_read>(ctx, keys, "_read"),
                 new_keyed_function<AF::TwoValues, response_destroy>(ctx, keys, "_destroy"),
                 new_keyed_function<AF::None, release_after_end>(ctx, keys, "__nodeHttpReleaseAfterEnd")};
  return set;
}

}  // namespace

const KeyedMethodSet& client_response_method_set(const std::shared_ptr<qjs::Context>& context) {
  return shared_keyed_methods(context, &HttpKeyedMethods::clientResponse, &make_client_response_method_set);
}

namespace {

// Writes and an end the manager refused because the exchange had ended, once a response is
// heard of that came after the whole body went out: the end added nothing to the wire.
void complete_refused_writes(JSContext* ctx, HttpRequestEntry& entry) {
  std::vector<Value> callbacks;
  for (auto it = entry.writeCallbacks.lower_bound(kRefusedWriteBase); it != entry.writeCallbacks.end();) {
    callbacks.push_back(std::move(it->second));
    it = entry.writeCallbacks.erase(it);
  }
  Value final_callback(ctx, JS_UNDEFINED);
  if (entry.endRefused) {
    entry.endRefused = false;
    entry.finished = true;
    final_callback = std::move(entry.finalCallback);
    entry.finalCallback = Value(ctx, JS_UNDEFINED);
  }
  for (const Value& callback : callbacks) finish_write_callback(ctx, callback.get(), JS_UNDEFINED);
  if (final_callback.isFunction()) finish_write_callback(ctx, final_callback.get(), JS_UNDEFINED);
}

// 'finish' comes before 'response' for a body that went out whole.
void settle_refused_writes(JSContext* ctx, const HttpEvent& e, HttpRequestEntry& heard_of) {
  heard_of.bodyWhole = e.requestBodyWhole;
  if (heard_of.bodyWhole) complete_refused_writes(ctx, heard_of);
}

void on_response(const std::shared_ptr<qjs::Context>& context, const HttpEvent& e, HttpRequestEntry& heard_of) {
  JSContext* ctx = context->ctx;
  const uint64_t generation = heard_of.generation;
  settle_refused_writes(ctx, e, heard_of);
  HttpRequestEntry* current = same_request(ctx, e.requestId, generation);
  if (!current) return;
  HttpRequestEntry& entry = *current;
  const Value request = entry.request;
  const KeyedMethodSet& natives = client_response_method_set(context);
  Value response = new_duplex(context);
  set_named_value(ctx, response, "_read", natives.methods[kResponseRead]);
  define_keyed_ids(ctx, response.get(), natives, e.requestId, entry.generation);
  set_http_class_prototype(ctx, response.get(), static_cast<int>(HttpClassKind::IncomingMessage));
  set_named_value(ctx, response, "statusCode", e.statusCode);
  set_named_value(ctx, response, "statusMessage", e.statusMessage);
  set_named_value(ctx, response, "httpVersion", http_version_text(e));
  set_named_value(ctx, response, "httpVersionMajor", e.httpVersionMajor);
  set_named_value(ctx, response, "httpVersionMinor", e.httpVersionMinor);
  set_named_value(ctx, response, "complete", false);
  set_named_value(ctx, response, "aborted", false);
  set_named_value(ctx, response, "upgrade", false);
  const Value socket = entry.socket.isUndefined() ? Value(ctx, JS_NULL) : entry.socket;
  set_named_value(ctx, response, "socket", socket);
  set_named_value(ctx, response, "connection", socket);
  set_named_value(ctx, response, "req", request);
  set_named_value(ctx, response, "headers", event_headers_object(ctx, e, entry.joinDuplicateHeaders));
  set_named_value(ctx, response, "headersDistinct", event_headers_distinct(ctx, e));
  set_named_value(ctx, response, "rawHeaders", event_raw_headers(context, e));
  set_named_value(ctx, response, "trailers", new_null_prototype_object(ctx));
  set_named_value(ctx, response, "trailersDistinct", new_null_prototype_object(ctx));
  set_named_value(ctx, response, "rawTrailers", new_array_value(ctx));
  set_named_value(ctx, response, "_destroy", natives.methods[kResponseDestroy]);
  entry.response = response;
  // A connection that retires finds its socket, not its exchange: the socket keeps the
  // response, whose reading decides how the socket closes.
  if (socket.isObject()) define_hidden_named(ctx, socket.get(), "__nodeHttpResponse", response);
  const Value callback = entry.callback;
  // A response nobody listens for is read and dropped, so that it ends and frees its request.
  const bool heard = !callback.isUndefined() || has_listeners(ctx, request.get(), "response");
  emit_step(ctx, request, "response", {response.get()});
  if (!heard) method_step(ctx, response, "resume");
  if (!callback.isUndefined()) {
    JSValueConst argv[] = {response.get()};
    JSValue result = call_script(ctx, callback.get(), JS_UNDEFINED, 1, argv);
    if (JS_IsException(result)) {
      report_uncaught_exception(ctx);
    } else {
      JS_FreeValue(ctx, result);
    }
  }
}

void on_information(const std::shared_ptr<qjs::Context>& context, const HttpEvent& e, HttpRequestEntry& entry) {
  JSContext* ctx = context->ctx;
  const Value request = entry.request;
  Value info = context->newObject();
  set_named_value(ctx, info, "statusCode", e.statusCode);
  set_named_value(ctx, info, "statusMessage", e.statusMessage);
  set_named_value(ctx, info, "httpVersion", http_version_text(e));
  set_named_value(ctx, info, "headers", event_headers_object(ctx, e, entry.joinDuplicateHeaders));
  set_named_value(ctx, info, "rawHeaders", event_raw_headers(context, e));
  if (e.statusCode == 100) emit_step(ctx, request, "continue");
  emit_step(ctx, request, "information", {info.get()});
}

void on_response_data(const std::shared_ptr<qjs::Context>& context, HttpEvent& e, HttpRequestEntry& entry) {
  if (entry.response.isUndefined()) return;
  const Value response = entry.response;
  if (!push_step(context->ctx, response, event_data_buffer(context, e).get())) HttpMgr::PauseRequestRead(e.requestId);
}

// Trailer writes that fail are skipped: the end of the body must still come.
void set_ignoring_failure(JSContext* ctx, const Value& object, const char* name, Value value) {
  if (JS_SetProperty(ctx, object.get(), name_atom(ctx, name), value.release()) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
  }
}

Value client_error(JSContext* ctx, const HttpEvent& e) {
  NodeErrorInfo info;
  info.message = e.errorMessage;
  if (!e.errorCode.empty()) {
    info.code = e.errorCode;
  } else {
    info.code = e.nativeError != 0 ? "ERR_HTTP_REQUEST_FAILED" : "ECONNRESET";
  }
  if (!e.syscall.empty()) {
    info.errno_value = event_errno(e, info.code);
    info.syscall = e.syscall;
    info.address = e.address;
    if (e.port >= 1) info.port = e.port;
  }
  return Value::checked(ctx, new_error_value(ctx, info));
}

// The reset of a response's connection, as the request hears it: "read ECONNRESET".
void emit_reset(JSContext* ctx, const Value& request, const HttpEvent& e) {
  NodeErrorInfo info;
  info.message = "read ECONNRESET";
  info.code = "ECONNRESET";
  info.syscall = "read";
  info.errno_value = event_errno(e, info.code);
  Value error = Value::checked(ctx, new_error_value(ctx, info));
  emit_step(ctx, request, "error", {error.get()});
}

void on_response_end(const std::shared_ptr<qjs::Context>& context, const HttpEvent& e, HttpRequestEntry& entry) {
  JSContext* ctx = context->ctx;
  const Value facade = entry.socket;
  const bool closed = entry.socketClosed;
  const Value request = entry.request;
  const Value response = entry.response;
  const bool join = entry.joinDuplicateHeaders;
  entry.responseEnded = true;
  entry.keepSocket = e.keepSocket;
  entry.bodyPending = e.requestBodyPending;
  entry.answerCloses = e.answerClosesConnection;
  // A reset cut the connection a response was read to the close of: the body may be short.
  // The request hears the reset, and the response still ends with what arrived.
  if (!e.errorCode.empty()) emit_reset(ctx, request, e);
  if (!response.isUndefined()) {
    set_ignoring_failure(ctx, response, "complete", Value(ctx, JS_TRUE));
    set_ignoring_failure(ctx, response, "trailers", event_headers_object(ctx, e, join));
    set_ignoring_failure(ctx, response, "trailersDistinct", event_headers_distinct(ctx, e));
    set_ignoring_failure(ctx, response, "rawTrailers", event_raw_headers(context, e));
    define_hidden_named(ctx, response.get(), "__nodeHttpReleaseAfterEnd",
                        client_response_method_set(context).methods[kReleaseAfterEnd]);
    attach_evaluated_listener(context, response, "end", kResponseCloseSource, "<http-response-close>", false);
    // The pool has the connection now, but the socket is free only once the script saw the
    // end: a connection that retires before then finds its socket by this mark.
    if (!facade.isUndefined() && !closed && e.keepSocket) {
      define_hidden_named(ctx, facade.get(), "__nodeHttpFreePending", Value(ctx, JS_TRUE));
    }
    // The exchange is over unless the body still goes out: a response the script never reads
    // to its end keeps no loop alive (what it still reads later comes with the script's own
    // timers and events).
    if (!entry.bodyPending) unref_handle_token(ctx, HandleKind::HttpClientRequest, e.requestId, entry.generation);
    end_step(ctx, response);
    return;
  }
  if (!facade.isUndefined() && !closed) {
    if (e.keepSocket) {
      emit_step(ctx, facade, "free");
    } else {
      destroy_step(ctx, facade);
    }
  }
  // An exchange that ended with no response for the script (a switch of protocols nobody
  // takes over) leaves nothing to wait for.
  const uint64_t generation = entry.generation;
  take_client_request_record(ctx, e.requestId, generation, true);
  emit_step(ctx, request, "close");
}

// The outcome of a body that went on after its response ended, once the script has seen that
// end: the request hears the connection's failure and closes, or just closes with it.
void settle_body(JSContext* ctx, const HttpEvent& e, HttpRequestEntry& entry) {
  if (!entry.endSeen) {
    entry.bodyOutcome = std::make_shared<const HttpEvent>(e);
    return;
  }
  const Value request = entry.request;
  if (!entry.socket.isUndefined() && !entry.socketClosed) {
    entry.connected = false;
    entry.socketClosed = true;
    define_flag(ctx, entry.socket, "connecting", false);
    define_named(ctx, entry.socket.get(), "readyState", new_string_value(ctx, "closed"));
  }
  // The request's destruction takes its record and the socket with it.
  if (e.type == Type::ClientError) {
    Value error = client_error(ctx, e);
    destroy_step(ctx, request, error.get());
  } else {
    destroy_step(ctx, request);
  }
}

// After the script saw its response end, a body still going out over a connection that
// closes after the exchange goes on only with what the script had written by then: once
// nothing of it is left on its way, the request closes with its connection, and what the
// script writes later is never sent. Over a kept connection the body goes on to its end.
void stop_idle_body(JSContext* ctx, int32_t id, uint64_t generation) {
  HttpRequestEntry* entry = same_request(ctx, id, generation);
  if (!entry || !entry->bodyPending || !entry->answerCloses || !entry->endSeen || !entry->writeCallbacks.empty() ||
      (entry->endCalled && !entry->finished)) {
    return;
  }
  const Value request = entry->request;
  if (get_property(ctx, request.get(), "writableLength").toBool()) return;
  destroy_step(ctx, request);
}

void on_error(const std::shared_ptr<qjs::Context>& context, const HttpEvent& e, HttpRequestEntry& entry) {
  JSContext* ctx = context->ctx;
  if (entry.bodyPending) return settle_body(ctx, e, entry);
  const Value request = entry.request;
  const Value response = entry.response;
  const uint64_t generation = entry.generation;
  Value error = client_error(ctx, e);
  // The record goes whatever the listeners do: its handle must not keep the loop alive.
  struct TakeOnExit {
    JSContext* ctx;
    int32_t id;
    uint64_t generation;
    ~TakeOnExit() { take_client_request_record(ctx, id, generation, true); }
  } take{ctx, e.requestId, generation};
  const Value facade = entry.socket;
  if (response.isUndefined()) {
    destroy_step(ctx, request, error.get());
    if (!facade.isUndefined()) destroy_step(ctx, facade);
    return;
  }
  // The request closes before its socket, and both before the response, as when the
  // connection goes; one cut by a reset hears the reset first.
  set_ignoring_failure(ctx, response, "complete", Value(ctx, JS_FALSE));
  if (e.nativeError != 0 && e.errorCode == "ECONNRESET") emit_reset(ctx, request, e);
  if (!e.parseErrorCode.empty()) {
    NodeErrorInfo info;
    info.message = e.parseErrorMessage;
    info.code = e.parseErrorCode;
    Value parse_error = Value::checked(ctx, new_error_value(ctx, info));
    emit_step(ctx, request, "error", {parse_error.get()});
  }
  destroy_step(ctx, request);
  if (!facade.isUndefined()) destroy_step(ctx, facade);
  peer_abort_step(ctx, response, error.get());
}

struct ErrorEventCapture {
  std::weak_ptr<qjs::Context> context;
  HttpEvent event;
};

// The peer's end has reached the socket but not yet its listeners: the error it caused comes
// after that 'end', as the end is what cut the exchange short.
bool socket_end_pending(JSContext* ctx, const HttpRequestEntry& entry) {
  if (!entry.peerEnded || entry.socket.isUndefined()) return false;
  const Value& facade = entry.socket;
  return reads_flowing(ctx, facade) && !get_property(ctx, facade.get(), "__nodeHttpEndSeen").toBool() &&
         !get_property(ctx, facade.get(), "destroyed").toBool();
}

// Runs the error once the socket ended, after the script's own 'end' listeners, or once it
// closed without ending; whichever comes second finds the request gone.
void fail_after_socket_end(const std::shared_ptr<qjs::Context>& context, const HttpEvent& e,
                           const HttpRequestEntry& entry) {
  JSContext* ctx = context->ctx;
  Value fail = make_native_function<AF::None>(
      *context, ErrorEventCapture{context, e},
      [](ErrorEventCapture& cap, JSContext* ctx) -> Value {
        const std::shared_ptr<qjs::Context> held = locked_context(cap.context);
        if (HttpRequestEntry* now = held ? matched_request(ctx, cap.event) : nullptr) on_error(held, cap.event, *now);
        return Value(ctx, JS_NULL);
      },
      "failAfterSocketEnd");
  attach_listener(ctx, entry.socket.get(), "end", fail.get(), true);
  attach_listener(ctx, entry.socket.get(), "close", fail.get(), true);
}

void on_timeout(JSContext* ctx, HttpRequestEntry& entry) {
  const Value request = entry.request;
  const Value response = entry.response;
  if (!entry.socket.isUndefined() && !entry.socketClosed) emit_step(ctx, entry.socket, "timeout");
  emit_step(ctx, request, "timeout");
  // A response still being read hears its socket's time-out too (its setTimeout listens there).
  if (response.isObject() && !get_property(ctx, response.get(), "complete").toBool() &&
      !get_property(ctx, response.get(), "destroyed").toBool()) {
    emit_step(ctx, response, "timeout");
  }
}

}  // namespace

void emit_request_socket(const std::shared_ptr<qjs::Context>& context, int32_t request_id) {
  HttpRequestEntry* entry = find_client_request_record(request_id);
  bool reused = false;
  if (!entry || entry->owner != context->ctx || entry->socketAssigned || !HttpMgr::RequestHasSocket(request_id, &reused)) {
    return;
  }
  HttpEvent e;
  e.type = Type::ClientSocket;
  e.requestId = request_id;
  e.generation = entry->generation;
  e.reusedSocket = reused;
  on_socket(context, e, *entry);
}

bool is_client_event(HttpEventType type) {
  return type == Type::ClientSocketEnd || (static_cast<int32_t>(type) >= static_cast<int32_t>(Type::ClientSocket) &&
                                           static_cast<int32_t>(type) <= static_cast<int32_t>(Type::ClientTimeout));
}

void settle_writes_before_response(const std::shared_ptr<qjs::Context>& context, const HttpEvent& e) {
  JSContext* ctx = context->ctx;
  if (e.type != Type::ClientResponse) return;
  if (HttpRequestEntry* entry = matched_request(ctx, e)) {
    ScriptCallGroup callback(ctx);
    settle_refused_writes(ctx, e, *entry);
  }
}

void dispatch_client_event(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  if (e.type == Type::AgentSocketRetired) {
    on_agent_socket_retired(ctx, e);
    return;
  }
  HttpRequestEntry* entry = matched_request(ctx, e);
  if (!entry) return;
  switch (e.type) {
    case Type::ClientSocket:
    case Type::ClientConnect:
      on_socket(context, e, *entry);
      break;
    case Type::ClientSocketEnd:
      on_socket_end(context, *entry);
      break;
    case Type::ClientSocketClose:
      on_socket_close(ctx, e, *entry);
      break;
    case Type::ClientSocketError:
      on_socket_error(ctx, e, *entry);
      break;
    case Type::ClientHeadWritten:
      set_named_value(ctx, entry->request, "headersSent", true);
      break;
    case Type::ClientChunkWritten:
      on_chunk_written(ctx, e, *entry);
      break;
    case Type::ClientDrain:
      entry->needDrain = false;
      break;
    case Type::ClientEndWritten:
      on_end_written(ctx, e, *entry);
      break;
    case Type::ClientResponse:
      on_response(context, e, *entry);
      break;
    case Type::ClientInformation:
      on_information(context, e, *entry);
      break;
    case Type::ClientResponseData:
      on_response_data(context, e, *entry);
      break;
    case Type::ClientResponseEnd:
      on_response_end(context, e, *entry);
      break;
    case Type::ClientError:
      if (socket_end_pending(ctx, *entry)) {
        fail_after_socket_end(context, e, *entry);
      } else {
        on_error(context, e, *entry);
      }
      break;
    case Type::ClientTimeout:
      on_timeout(ctx, *entry);
      break;
    default:
      break;
  }
}

}  // namespace NodeCompat::Qjs
