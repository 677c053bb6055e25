#include "nodecompat/http/http_event_dispatch.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/context.h"
#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/http/http_atoms.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_dispatch_steps.h"
#include "nodecompat/http/http_header_functions.h"
#include "nodecompat/http/http_incoming_message.h"
#include "nodecompat/http/http_module.h"
#include "nodecompat/http/http_object_records.h"
#include "nodecompat/http/http_native_binding.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/http/http_server_connection_hold.h"
#include "nodecompat/http/http_server_object.h"
#include "nodecompat/http/http_server_response_object.h"
#include "nodecompat/http/http_server_socket.h"
#include "nodecompat/http/http_shared_routines.h"

namespace NodeCompat::Qjs {

using qjs::Value;
using Type = HttpEventType;

namespace {

std::optional<uint64_t> given(uint64_t token) { return token == 0 ? std::nullopt : std::optional<uint64_t>(token); }
uint64_t response_generation_of(const HttpEvent& e) { return e.responseGeneration ? e.responseGeneration : e.generation; }

HttpServerEntry* matched_server(JSContext* ctx, const HttpEvent& e) {
  HttpServerEntry* server = find_server_record(e.serverId);
  return server_event_matches(server, e, ctx) ? server : nullptr;
}

HttpResponseEntry* matched_response(JSContext* ctx, const HttpEvent& e) {
  HttpResponseEntry* r = find_server_response_record(e.responseId);
  if (!r || r->owner != ctx) return nullptr;
  const uint64_t generation = response_generation_of(e);
  if (generation != 0 && generation != r->generation) return nullptr;
  if (e.serverGeneration != 0 && e.serverGeneration != r->serverGeneration) return nullptr;
  return r;
}

HttpIncomingEntry* matched_incoming(JSContext* ctx, const HttpEvent& e) {
  auto& table = http_thread_tables().http_incoming_requests;
  auto found = table.find(e.responseId);
  if (found == table.end() || !incoming_request_event_matches(&found->second, e, ctx)) return nullptr;
  return &found->second;
}

std::optional<HttpResponseEntry> take_matched_response(JSContext* ctx, const HttpEvent& e) {
  return take_server_response_record(ctx, e.responseId, given(response_generation_of(e)), given(e.serverGeneration));
}

std::optional<HttpIncomingEntry> take_matched_incoming(JSContext* ctx, const HttpEvent& e) {
  return take_incoming_request_record(ctx, e.responseId, given(response_generation_of(e)), given(e.serverGeneration));
}

// The facade record of the event's connection, after a server match.
UpgradedSocketEntry* matched_connection(HttpServerEntry& server, const HttpEvent& e, bool upgraded) {
  auto found = server.connections.find(e.connectionId);
  if (found == server.connections.end()) return nullptr;
  UpgradedSocketEntry& facade = found->second;
  if (e.connectionGeneration != 0 && e.connectionGeneration != facade.generation) return nullptr;
  if (upgraded && e.responseId != facade.upgradedSocketId) return nullptr;
  return &facade;
}

Value server_facade(const std::shared_ptr<qjs::Context>& context, const HttpEvent& e, int32_t upgraded_id = 0) {
  return get_server_connection_socket(context, e.serverId, e, upgraded_id);
}

Value data_buffer(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  return event_data_buffer(context, e);
}

Value event_error(JSContext* ctx, NodeErrorInfo info) { return Value::checked(ctx, new_error_value(ctx, info)); }

NodeErrorInfo plain_error(std::string message, std::string code) {
  NodeErrorInfo info;
  info.message = std::move(message);
  info.code = std::move(code);
  return info;
}

void end_and_destroy(JSContext* ctx, const Value& facade) {
  end_step(ctx, facade);
  destroy_step(ctx, facade);
}

void set_socket_pair(const Value& object, const Value& facade) {
  JSContext* ctx = object.context();
  const HttpAtomTable& atoms = http_atoms(ctx);
  set_property(ctx, object.get(), atoms[HttpAtom::Socket], facade);
  set_property(ctx, object.get(), atoms[HttpAtom::Connection], facade);
}

// The message's next read resumes its connection: a full request stream paused it.
Value make_connection_resume_read(const std::shared_ptr<qjs::Context>& context, const HttpEvent& e) {
  const int32_t server_id = e.serverId;
  const int32_t connection_id = e.connectionId;
  const uint64_t generation = e.connectionGeneration;
  return context->newFunction(
      [server_id, connection_id, generation](qjs::Context& c) {
        HttpMgr::ResumeServerConnectionRead(server_id, connection_id, generation);
        return Value(c.ctx, JS_NULL);
      },
      "_read");
}

// Pushes a body chunk on a server request; a full stream stops reading the connection, until
// the stream's next read, the request's end or its response's finish.
void push_request_body(const std::shared_ptr<qjs::Context>& context, HttpIncomingEntry& incoming, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  const Value request = incoming.request;
  if (push_step(ctx, request, data_buffer(context, e).get()) || incoming.responseDone) return;
  if (HttpMgr::PauseServerConnectionRead(e.serverId, e.connectionId, e.connectionGeneration)) {
    incoming.readPaused = true;
    define_data_property(ctx, request.get(), "_read", make_connection_resume_read(context, e));
  }
}

// Reading stopped for a request's body goes on: nothing of the request will ask for it.
void resume_paused_read(HttpIncomingEntry& incoming, const HttpEvent& e) {
  if (!std::exchange(incoming.readPaused, false)) return;
  HttpMgr::ResumeServerConnectionRead(e.serverId, e.connectionId, e.connectionGeneration);
}

void link_request_and_response(const std::shared_ptr<qjs::Context>& context, const HttpEvent& e,
                               const Value& request, const Value& response) {
  JSContext* ctx = context->ctx;
  set_property(ctx, request.get(), http_atoms(ctx)[HttpAtom::Res], response);
  set_property(ctx, response.get(), http_atoms(ctx)[HttpAtom::Req], request);
  Value facade = server_facade(context, e);
  set_socket_pair(request, facade);
  set_socket_pair(response, facade);
  define_data_property(ctx, request.get(), "_destroy",
                       embedded_function(context, "resources/js/nodecompat/http/server_request_destroy.js",
                                         "<http:server_request_destroy>"));
  if (HttpResponseEntry* record = find_server_response_record(e.responseId)) record->request = request;
  // A request has no side of its own to finish: it closes once it has ended.
  destroy_after_end(ctx, request.get());
  // Linked, the pair has every property it is made with: the next pair starts from these.
  keep_http_record(ctx, HttpRecordKind::IncomingMessage, request.get());
  keep_http_record(ctx, HttpRecordKind::ServerResponse, response.get());
}

Value new_response_for(const std::shared_ptr<qjs::Context>& context, const HttpEvent& e) {
  Value response = new_server_response_object(context, e.responseId, e.serverId, e.connectionId,
                                              response_generation_of(e), e.serverGeneration);
  // The manager answers a request over the connection's limit itself.
  if (e.overLimit) drop_server_response_writes(e.responseId);
  return response;
}

// A server request's end: held by the classes until the script reads the request (see
// __nodeHttpEndWhenRead); a message without the classes' routine ends at once.
void end_request_step(JSContext* ctx, const Value& request) {
  if (!method_step(ctx, request, "__nodeHttpEndWhenRead")) end_step(ctx, request);
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void on_request_head(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  HttpServerEntry* server = matched_server(ctx, e);
  if (!server) return;
  const Value server_object = server->server;
  ServerConnectionHold hold(e.serverId, e.connectionId, e.connectionGeneration);
  auto& incoming = http_thread_tables().http_incoming_requests;
  if (auto stale = incoming.find(e.responseId); stale != incoming.end()) {
    if (incoming_request_event_matches(&stale->second, e, ctx)) return;  // a repeat
    incoming.erase(stale);
  }
  Value request = new_incoming_message_object(context, e, false, false, true);
  Value response = new_response_for(context, e);
  link_request_and_response(context, e, request, response);
  const uint64_t generation = response_generation_of(e);
  incoming[e.responseId] =
      HttpIncomingEntry{e.responseId, e.serverId, e.connectionId, generation, e.serverGeneration, ctx, request};
  http_thread_tables().http_early_deliveries[e.responseId] = HttpEarlyDelivery{ctx, generation};

  const std::string expect = lower_ascii(find_header_value_ignoring_case(e, "expect"));
  if (expect == "100-continue") {
    if (!emit_handled_step(ctx, server_object, "checkContinue", {request.get(), response.get()})) {
      HttpMgr::WriteServerInformational(e.responseId, 100, {});
      emit_step(ctx, server_object, "request", {request.get(), response.get()});
    }
  } else if (expect.empty()) {
    emit_step(ctx, server_object, "request", {request.get(), response.get()});
  } else if (!emit_handled_step(ctx, server_object, "checkExpectation", {request.get(), response.get()})) {
    HttpMgr::SetResponseStatus(e.responseId, 417, "Expectation Failed");
    HttpMgr::EndServerResponse(e.responseId, "");
  }
}

void on_request_data(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  HttpIncomingEntry* incoming = matched_incoming(context->ctx, e);
  if (!incoming) return;
  ServerConnectionHold hold(e.serverId, e.connectionId, e.connectionGeneration);
  push_request_body(context, *incoming, e);
}

void on_request_end(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  std::optional<HttpIncomingEntry> incoming = take_matched_incoming(ctx, e);
  if (!incoming) return;
  const Value& request = incoming->request;
  ServerConnectionHold hold(e.serverId, e.connectionId, e.connectionGeneration);
  const HttpAtomTable& atoms = http_atoms(ctx);
  // A request without trailers keeps the empty ones it was made with.
  HeaderPairs held_trailers;
  if (!header_pairs_ref(e, held_trailers).empty()) {
    set_property(ctx, request.get(), atoms[HttpAtom::Trailers], event_headers_object(ctx, e, false));
    set_property(ctx, request.get(), atoms[HttpAtom::TrailersDistinct], event_headers_distinct(ctx, e));
    set_property(ctx, request.get(), atoms[HttpAtom::RawTrailers], event_raw_headers(context, e));
  }
  set_property(ctx, request.get(), atoms[HttpAtom::Complete], Value(ctx, JS_TRUE));
  resume_paused_read(*incoming, e);
  end_request_step(ctx, request);
}

// A refused write (a frozen object, a read-only property) is reported and the event goes on:
// what follows releases handles and settles callbacks that must not be lost with it.
void set_or_report(JSContext* ctx, const Value& object, const char* name, bool value) {
  try {
    object.set(name, value);
  } catch (const qjs::exception&) {
    report_uncaught_exception(ctx);
  }
}

void on_request_aborted(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  std::optional<HttpIncomingEntry> incoming = take_matched_incoming(ctx, e);
  if (!incoming) return;
  const Value& request = incoming->request;
  Value error = event_error(ctx, plain_error(e.errorMessage.empty() ? "HTTP request parser error" : e.errorMessage,
                                             e.errorCode.empty() ? "HPE_INVALID_HTTP_MESSAGE" : e.errorCode));
  peer_abort_step(ctx, request, error.get());
}

void on_whole_request(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  auto& early = http_thread_tables().http_early_deliveries;
  if (auto found = early.find(e.responseId); found != early.end() && found->second.owner == ctx) {
    const uint64_t generation = response_generation_of(e);
    if (generation == 0 || generation == found->second.generation) {
      early.erase(found);  // delivered at head time
      return;
    }
  }
  HttpServerEntry* server = matched_server(ctx, e);
  if (!server) return;
  const Value server_object = server->server;
  Value request = new_incoming_message_object(context, e, true, false, true);
  Value response = new_response_for(context, e);
  link_request_and_response(context, e, request, response);
  emit_step(ctx, server_object, "request", {request.get(), response.get()});
  if (!e.data.empty()) push_step(ctx, request, data_buffer(context, e).get());
  end_request_step(ctx, request);
}

void on_connect_or_upgrade(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  HttpServerEntry* server = matched_server(ctx, e);
  if (!server) return;
  const Value server_object = server->server;
  const bool upgrade = e.type == Type::ServerUpgrade;
  Value request = new_incoming_message_object(context, e, true, upgrade);
  Value facade = server_facade(context, e, e.responseId);
  set_socket_pair(request, facade);
  Value head = data_buffer(context, e);
  if (!emit_handled_step(ctx, server_object, upgrade ? "upgrade" : "connect",
                         {request.get(), facade.get(), head.get()})) {
    HttpMgr::DestroyUpgradedSocket(e.responseId);
  }
}

void on_upgraded_data(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  HttpServerEntry* server = matched_server(ctx, e);
  UpgradedSocketEntry* facade = server ? matched_connection(*server, e, true) : nullptr;
  if (!facade) return;
  const Value socket = facade->socket;
  JSValue result = push_stream_chunk(ctx, socket.get(), data_buffer(context, e).get());
  if (JS_IsException(result)) {
    report_uncaught_exception(ctx);
    return;
  }
  const bool more = JS_ToBool(ctx, result) > 0;
  JS_FreeValue(ctx, result);
  if (!more) HttpMgr::PauseUpgradedSocket(e.responseId);
}

void on_upgraded_close(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  HttpServerEntry* server = matched_server(ctx, e);
  UpgradedSocketEntry* facade = server ? matched_connection(*server, e, true) : nullptr;
  if (!facade) return;
  const Value socket = std::move(facade->socket);
  server->connections.erase(e.connectionId);
  end_and_destroy(ctx, socket);
}

void on_upgraded_end(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  HttpServerEntry* server = matched_server(ctx, e);
  UpgradedSocketEntry* facade = server ? matched_connection(*server, e, true) : nullptr;
  if (!facade) return;
  const Value socket = facade->socket;
  end_step(ctx, socket);
}

void on_write_done(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  HttpResponseEntry* response = matched_response(ctx, e);
  if (!response) return;
  auto found = response->writeCallbacks.find(static_cast<uint64_t>(e.writeId));
  if (found == response->writeCallbacks.end()) return;
  const Value callback = std::move(found->second);
  response->writeCallbacks.erase(found);
  if (e.ok) {
    finish_write_callback(ctx, callback.get(), JS_UNDEFINED);
  } else {
    // A write fails only when the connection is gone. The response closes first, so the
    // failure reaches the write's callback but never becomes an 'error' of the response,
    // which a client that hangs up must not raise.
    const Value response_object = response->response;
    destroy_step(ctx, response_object);
    Value error = new_coded_error_value(ctx, "HTTP response write failed", "ERR_HTTP_WRITE_FAILED");
    finish_write_callback(ctx, callback.get(), error.get());
  }
}

void on_response_finish(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  std::optional<HttpResponseEntry> response = take_matched_response(ctx, e);
  if (!response) return;
  keep_sent_headers(ctx, *response);
  if (response->finalCallback.isFunction()) finish_write_callback(ctx, response->finalCallback.get(), JS_UNDEFINED);
  destroy_step(ctx, response->response);
  // Answered before its body was read: the rest of the body is taken off the connection
  // (dropped when the script never started reading it), so the next request can follow.
  if (HttpIncomingEntry* incoming = matched_incoming(ctx, e)) {
    incoming->responseDone = true;
    resume_paused_read(*incoming, e);
  }
  // A body the script never started reading is discarded, whether it is still arriving or
  // came whole with the head: the request then ends and closes like one that was read.
  const Value request = response->request;
  if (request.isObject() && JS_IsNull(get_property(ctx, request.get(), "readableFlowing").get())) {
    method_step(ctx, request, "resume");
  }
}

void on_response_closed(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  HttpResponseEntry* matched = matched_response(ctx, e);
  if (!matched) return;
  const Value response_object = matched->response;
  const Value request = matched->request;
  destroy_step(ctx, response_object);
  std::optional<HttpResponseEntry> response = take_matched_response(ctx, e);
  if (response) fail_response_write_callbacks(context, *response, "response was destroyed", "ERR_STREAM_DESTROYED");
  // The connection went while the response was being written: a request the script has not
  // read to its end is aborted, and hears why when it listens for errors.
  if (request.isObject() && !get_property(ctx, request.get(), "readableEnded").toBool()) {
    Value error = new_coded_error_value(ctx, "aborted", "ECONNRESET");
    if (!method_step(ctx, request, "__nodeHttpAbortWithSocket", {error.get()})) peer_abort_step(ctx, request, error.get());
  }
}

void on_connection_close(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  if (!matched_server(ctx, e)) return;
  std::vector<std::pair<int32_t, HttpIncomingEntry>> taken;
  auto& incoming = http_thread_tables().http_incoming_requests;
  for (auto it = incoming.begin(); it != incoming.end();) {
    if (it->second.owner == ctx && it->second.serverId == e.serverId && it->second.connectionId == e.connectionId) {
      taken.emplace_back(it->first, std::move(it->second));
      it = incoming.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [id, entry] : taken) {
    Value error = new_coded_error_value(ctx, "HTTP connection closed before request completed", "ECONNRESET");
    peer_abort_step(ctx, entry.request, error.get());
  }
  HttpServerEntry* server = matched_server(ctx, e);  // the listeners may have changed the table
  UpgradedSocketEntry* facade = server ? matched_connection(*server, e, false) : nullptr;
  if (!facade) return;
  const Value socket = std::move(facade->socket);
  server->connections.erase(e.connectionId);
  if (e.inputEnded || e.outputEnded) {
    // A connection socket is not half-open: the peer's end ends its own side too.
    end_connection_socket(context, socket, e.inputEnded, e.outputEnded || e.inputEnded);
  } else {
    end_and_destroy(ctx, socket);
  }
}

void on_socket_timeout(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  HttpServerEntry* server = matched_server(ctx, e);
  if (!server) return;
  const Value server_object = server->server;
  Value request;
  Value response;
  if (HttpResponseEntry* record = matched_response(ctx, e)) {
    request = record->request;
    response = record->response;
  }
  bool handled = false;
  // A request read to its end has nothing left to time out: only its response hears of it.
  if (!request.isUndefined() && !get_named(ctx, request.get(), "complete").toBool() &&
      emit_handled_step(ctx, request, "timeout")) {
    handled = true;
  }
  if (!response.isUndefined() && emit_handled_step(ctx, response, "timeout")) handled = true;
  Value facade = server_facade(context, e);
  if (emit_handled_step(ctx, server_object, "timeout", {facade.get()})) handled = true;
  // A time-out that neither the request, its response nor the server takes up ends the
  // connection; the socket's own listeners hear of it after that, and keep nothing open.
  if (!handled) HttpMgr::CloseServerConnection(e.serverId, e.connectionId, false, e.connectionGeneration);
  if (facade.isObject()) emit_handled_step(ctx, facade, "timeout");
}

JSValue ignore_socket_error(JSContext*, JSValueConst, int, JSValueConst*) { return JS_UNDEFINED; }

void on_client_error(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  HttpServerEntry* server = matched_server(ctx, e);
  if (!server) return;
  const Value server_object = server->server;
  NodeErrorInfo info = plain_error(e.errorMessage, e.errorCode.empty() ? "HPE_INVALID_REQUEST" : e.errorCode);
  if (e.errnoValue != 0) info.errno_value = e.errnoValue;
  info.syscall = e.syscall.empty() ? "parse" : e.syscall;
  info.address = e.address;
  if (e.port >= 1) info.port = e.port;
  Value error = event_error(ctx, std::move(info));
  Value facade = server_facade(context, e);
  // Errors of this socket after the failure (an answer to a peer already gone) must not end
  // the process: it listens for them itself, and the script may listen too.
  if (facade.isObject()) {
    Value ignore(ctx, JS_NewCFunction(ctx, ignore_socket_error, "ignoreSocketError", 1));
    attach_listener(ctx, facade.get(), "error", ignore.get(), false);
  }
  // Unheard, a time-out is answered 408 and a malformed request not at all.
  if (!emit_handled_step(ctx, server_object, "clientError", {error.get(), facade.get()})) {
    HttpMgr::CloseServerConnection(e.serverId, e.connectionId, e.errorCode == "ERR_HTTP_REQUEST_TIMEOUT",
                                   e.connectionGeneration);
  }
}

void on_drop_request(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  HttpServerEntry* server = matched_server(ctx, e);
  if (!server) return;
  const Value server_object = server->server;
  Value request = new_incoming_message_object(context, e, true, false);
  Value facade = server_facade(context, e);
  set_socket_pair(request, facade);
  emit_step(ctx, server_object, "dropRequest", {request.get(), facade.get()});
}

void on_listening(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  HttpServerEntry* server = matched_server(ctx, e);
  if (!server) return;
  server->active = true;
  const Value server_object = server->server;
  set_or_report(ctx, server_object, "listening", true);
  activate_handle(ctx, HandleKind::HttpServer, e.serverId, server->generation);
  emit_step(ctx, server_object, "listening");
}

void on_server_close(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  HttpServerEntry* server = matched_server(ctx, e);
  if (!server) return;
  server->active = false;
  const Value server_object = server->server;
  set_or_report(ctx, server_object, "listening", false);
  std::vector<Value> facades;
  for (auto& [id, connection] : server->connections) facades.push_back(std::move(connection.socket));
  server->connections.clear();
  for (const Value& facade : facades) end_and_destroy(ctx, facade);
  // Emitted by the context's next turn, never by this one. The server's handle stays live
  // until then, so the loop cannot end between the two turns.
  add_pending_server_close(BoundJsValue{context, server_object});
}

void on_server_error(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  HttpServerEntry* server = matched_server(ctx, e);
  if (!server) return;
  const Value server_object = server->server;
  NodeErrorInfo info;
  info.message = e.detail.empty() ? e.errorMessage : e.errorMessage + ": " + e.detail;
  // The manager names every failure; a missing name stays missing rather than a wrong one.
  info.code = e.errorCode;
  info.errno_value = event_errno(e, e.errorCode);
  info.syscall = e.syscall.empty() ? "listen" : e.syscall;
  info.address = e.address;
  if (e.port >= 1) info.port = e.port;
  Value error = event_error(ctx, std::move(info));
  emit_step(ctx, server_object, "error", {error.get()});
}

// The handle of a server whose 'close' is due: it no longer keeps the loop alive.
void deactivate_closed_server(JSContext* ctx, const Value& server_object) {
  for (const auto& [id, server] : http_thread_tables().http_servers) {
    const bool same = JS_VALUE_GET_PTR(server.server.get()) == JS_VALUE_GET_PTR(server_object.get());
    if (server.owner == ctx && !server.active && same) {
      deactivate_handle(ctx, HandleKind::HttpServer, id, server.generation);
      return;
    }
  }
}

void on_connection(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  JSContext* ctx = context->ctx;
  HttpServerEntry* server = matched_server(ctx, e);
  if (!server) return;
  const Value server_object = server->server;
  Value facade = server_facade(context, e);
  emit_step(ctx, server_object, "connection", {facade.get()});
}

// The peer ended its data after requests it sent whole. The answers are weighed on the
// context's next http step, once the handlers of those requests and what they started at
// once ran (the microtasks and immediates of this turn, the stream steps among them, and
// the next turn's due timers): answers they ended go out before the close; one still owed
// then means a peer that hung up.
void on_input_end(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  if (!matched_server(context->ctx, e)) return;
  http_thread_tables().http_input_end_decisions[context->ctx].push_back(
      {e.serverId, e.connectionId, e.connectionGeneration, e.requestSequence});
}

// Answers the script left unended mean a peer that hung up: the manager, which knows which
// answers are owed, closes the connection now. Otherwise it closes after the last answer, as
// the server does on its own.
int decide_input_ends(JSContext* ctx) {
  auto& table = http_thread_tables().http_input_end_decisions;
  auto due = table.find(ctx);
  if (due == table.end()) return 0;
  const std::vector<HttpInputEndDecision> decisions = std::move(due->second);
  table.erase(due);
  for (const HttpInputEndDecision& d : decisions) {
    if (!may_run_script(ctx)) break;  // an exiting context answers nothing more
    HttpMgr::EndServerConnectionInput(d.serverId, d.connectionId, d.connectionGeneration, d.requestSequence);
  }
  return static_cast<int>(decisions.size());
}

using ServerHandler = void (*)(const std::shared_ptr<qjs::Context>&, HttpEvent&);

// The server kinds, indexed from ServerListening.
constexpr ServerHandler kServerHandlers[] = {
    on_listening,          // ServerListening
    on_connection,         // ServerConnection
    on_request_head,       // ServerRequestHead
    on_request_data,       // ServerRequestData
    on_request_end,        // ServerRequestEnd
    on_request_aborted,    // ServerRequestAborted
    on_whole_request,      // ServerRequest
    on_connect_or_upgrade, // ServerConnect
    on_connect_or_upgrade, // ServerUpgrade
    on_upgraded_data,      // UpgradedSocketData
    on_upgraded_close,     // UpgradedSocketClose
    on_write_done,         // ServerWriteDone
    on_response_finish,    // ServerResponseFinish
    on_response_closed,    // ServerResponseClosed
    on_connection_close,   // ServerConnectionClose
    on_socket_timeout,     // ServerSocketTimeout
    on_client_error,       // ServerClientError
    on_drop_request,       // ServerDropRequest
    nullptr,               // ServerCloseCheck
    on_server_close,       // ServerClose
    on_server_error,       // ServerError
    on_input_end,          // ServerInputEnd
    on_upgraded_end,       // UpgradedSocketEnd
};
static_assert(std::size(kServerHandlers) ==
              static_cast<size_t>(Type::UpgradedSocketEnd) - static_cast<size_t>(Type::ServerListening) + 1);

void dispatch_event(const std::shared_ptr<qjs::Context>& context, HttpEvent& e) {
  const auto type = static_cast<int32_t>(e.type);
  const auto first = static_cast<int32_t>(Type::ServerListening);
  const auto last = static_cast<int32_t>(Type::UpgradedSocketEnd);
  if (type >= first && type <= last) {
    if (ServerHandler handler = kServerHandlers[type - first]) handler(context, e);
  } else if (is_client_event(e.type)) {
    dispatch_client_event(context, e);
  }
}

// The end (exclusive) of a run from `first` of one request's response head or body events
// that its end closes, within the taken events; `first` + 1 when there is none.
size_t whole_response_run_end(const std::vector<HttpEvent>& events, size_t first) {
  const HttpEvent& start = events[first];
  if (start.type != Type::ClientResponse && start.type != Type::ClientResponseData) return first + 1;
  for (size_t i = first + 1; i < events.size(); ++i) {
    const HttpEvent& next = events[i];
    if (next.requestId != start.requestId || next.generation != start.generation) break;
    if (next.type == Type::ClientResponseEnd) return i + 1;
    if (next.type != Type::ClientResponseData) break;
  }
  return first + 1;
}

}  // namespace

int drain_http_events(const std::shared_ptr<qjs::Context>& context) {
  if (!context || !context->ctx) return 0;
  JSContext* ctx = context->ctx;
  int total = 0;
  for (const BoundJsValue& closed : take_pending_server_closes(ctx)) {
    deactivate_closed_server(ctx, closed.value);
    emit_step(ctx, closed.value, "close");
    ++total;
  }
  // Those of the turn before, ahead of the new events as a timer of that turn would be.
  total += decide_input_ends(ctx);
  // Owned here: a body chunk's bytes become its Buffer without a copy.
  std::vector<HttpEvent> events = HttpMgr::TakeEvents(ctx);
  std::optional<ScriptCallGroup> whole_response;
  size_t whole_response_end = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    HttpEvent& event = events[i];
    // A response that arrived whole in this turn is one callback, as one read of its
    // connection is: its head, body and end reach the streams before any tick runs, so a
    // reader sees the whole small body and its end in one 'readable'.
    if (!whole_response && i >= whole_response_end) {
      whole_response_end = whole_response_run_end(events, i);
      if (whole_response_end > i + 1) {
        settle_writes_before_response(context, event);
        whole_response.emplace(ctx);
      }
    }
    // Every taken event is handled: one that fails is reported and the next one runs, so
    // no completion, finish or close of the turn is lost.
    try {
      dispatch_event(context, event);
    } catch (const qjs::exception&) {
      report_uncaught_exception(ctx);
    } catch (const std::exception& failure) {
      JS_ThrowInternalError(ctx, "%s", failure.what());
      report_uncaught_exception(ctx);
    }
    if (whole_response && i + 1 >= whole_response_end) whole_response.reset();
  }
  if (may_run_script(ctx)) sync_upgrade_listeners(ctx);
  return total + static_cast<int>(events.size());
}

void install_http_loop_hooks() {
  LoopModuleHooks hooks;
  hooks.drain = &drain_http_events;
  hooks.has_pending_work = &http_has_pending_work;
  hooks.next_timeout_ms = &http_next_timeout_ms;
  hooks.cleanup = &cleanup_http_context;
  set_loop_module_hooks(LoopModule::Http, hooks);
}

}  // namespace NodeCompat::Qjs
