// The script-thread side of NetMgr's event queue: once per loop turn the queued events
// become the Node events of the context's Socket and Server objects.
#include <climits>

#include "nodecompat/core/events_module.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/net/net_address_api.h"
#include "nodecompat/net/net_bindings.h"
#include "nodecompat/net/net_mgr.h"

namespace NodeCompat::Qjs {

namespace {

qjs::Value js_text(JSContext* ctx, const std::string& text) {
  return qjs::Value::checked(ctx, JS_NewStringLen(ctx, text.data(), text.size()));
}

// Any value but 6 reads as IPv4, including the family of an address that was never filled in.
const char* family_name(int32_t family) { return family == 6 ? "IPv6" : "IPv4"; }

// Port 0 means no port, so the error then carries none. For a failed lookup the address and port
// are removed and the host name takes their place; it comes from error.address when the caller
// passes an empty host, because lookup_error keeps it there.
NodeErrorInfo net_error_info(const NetError& error, const std::string& host) {
  NodeErrorInfo info = make_system_error(error.message, error.code, errno_from_code(error.code, error.errorNumber),
                                         error.syscall, error.address,
                                         error.port != 0 ? std::optional<int32_t>(error.port) : std::nullopt);
  std::string hostname = host;
  if (error.syscall == "getaddrinfo") {
    if (hostname.empty()) hostname = error.address;
    info.address.clear();
    info.port.reset();
  }
  info.hostname = hostname;
  return info;
}

void set_both_states(JSContext* ctx, const qjs::Value& socket, const char* name, bool value) {
  for (const char* state : {"_readableState", "_writableState"}) {
    qjs::Value object = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, socket.get(), state));
    // Either state may be missing or replaced by script, so a value that is not an object is
    // passed over.
    if (object.isObject()) object.set(name, value);
  }
}

// Phase one: the closes queued by the previous turn's Close events.
int deliver_pending_closes(JSContext* ctx) {
  auto& table = net_pending_closes();
  auto it = table.find(ctx);
  if (it == table.end()) return 0;
  // The list is taken out of the table before any listener runs. A 'close' listener may cause more
  // closes to be queued for this context; they go into a fresh list and wait for the next turn,
  // without disturbing this loop.
  std::vector<NetPendingClose> closes = std::move(it->second);
  table.erase(it);
  for (const NetPendingClose& item : closes) {
    // Uses the id and token saved when the Close event was delivered, since the binding may have
    // been erased by then or belong to a newer connection.
    release_handle_token(ctx, HandleKind::NetSocket, item.socketId, item.handleToken);
    try {
      // Both flags are set ahead of the emit so that a 'close' listener already sees the stream as
      // destroyed and closed. If setting them throws, the exception is reported and 'close' is
      // still emitted.
      set_both_states(ctx, item.socket, "destroyed", true);
      set_both_states(ctx, item.socket, "closed", true);
    } catch (const qjs::exception&) {
      report_uncaught_exception(ctx);
    }
    emit_reported(ctx, item.socket.get(), "close", {JS_NewBool(ctx, item.hadError)});
  }
  return static_cast<int>(closes.size());
}

// Phase two: errors that connect start and abort handlers left for this turn.
int deliver_pending_errors(JSContext* ctx) {
  // Ids are collected first because an 'error' listener can add or erase bindings, which would
  // break an iteration over the table. Each one is then looked up again, and one that has gone is
  // skipped.
  std::vector<int32_t> ids;
  for (const auto& [id, binding] : net_socket_bindings()) {
    if (binding->owner == ctx && (!binding->pendingErrorValue.isUndefined() || binding->pendingError)) ids.push_back(id);
  }
  int delivered = 0;
  for (int32_t id : ids) {
    NetSocketBinding* binding = find_socket_binding(id);
    if (!binding) continue;
    qjs::Value error;
    // An error the script supplied as a value is passed on as that same value; a stored record is
    // turned into an error object only now. Either one is cleared before the emit, so it is not
    // delivered again.
    if (!binding->pendingErrorValue.isUndefined()) {
      error = std::move(binding->pendingErrorValue);
      binding->pendingErrorValue.reset();
    } else if (binding->pendingError) {
      JSValue made = new_error_value(ctx, *binding->pendingError);
      binding->pendingError.reset();
      if (JS_IsException(made)) {
        report_uncaught_exception(ctx);
        continue;
      }
      error = qjs::Value(ctx, made);
    } else {
      continue;
    }
    // Kept on the binding for the Close event, which takes hadError and the error for refused
    // writes from it.
    binding->errorValue = error;
    // A copy, so the socket object stays alive even if a listener causes the binding to be erased.
    const qjs::Value socket = binding->socket;
    set_stream_states_property(ctx, socket, "errored", error.get());
    emit_reported(ctx, socket.get(), "error", {error.get()});
    ++delivered;
  }
  return delivered;
}

// Drops events of an earlier connection on the same id: with handleToken 5, an event of generation
// 4 finds no target. Generation 0 marks an event tied to no particular connection and matches any
// token.
NetSocketBinding* socket_target(JSContext* ctx, const NetEvent& event) {
  NetSocketBinding* binding = find_socket_binding(event.socketId);
  if (!binding || binding->owner != ctx) return nullptr;
  if (event.generation != 0 && binding->handleToken != event.generation) return nullptr;
  return binding;
}

qjs::Value drop_address(JSContext* ctx, const NetEvent& event) {
  qjs::Value object = qjs::Value::checked(ctx, JS_NewObject(ctx));
  object.set("localAddress", event.local.address);
  object.set("localPort", event.local.port);
  object.set("localFamily", family_name(event.local.family));
  object.set("remoteAddress", event.remote.address);
  object.set("remotePort", event.remote.port);
  object.set("remoteFamily", family_name(event.remote.family));
  return object;
}

// The family is passed as the number 4 or 6 here, whereas drop_address gives it as text.
void emit_attempt(JSContext* ctx, const qjs::Value& socket, const char* name, const NetEvent& event, bool with_error) {
  qjs::Value address = js_text(ctx, event.remote.address);
  const JSValue port = JS_NewInt32(ctx, event.remote.port);
  const JSValue family = JS_NewInt32(ctx, event.remote.family);
  if (with_error) {
    qjs::Value error = new_net_error_value(ctx, event.error, "");
    emit_reported(ctx, socket.get(), name, {address.get(), port, family, error.get()});
  } else {
    emit_reported(ctx, socket.get(), name, {address.get(), port, family});
  }
}

void deliver_data(JSContext* ctx, const qjs::Value& socket, const NetEvent& event) {
  JSValue buffer = new_buffer_object(ctx, reinterpret_cast<const uint8_t*>(event.data.data()), event.data.size());
  if (JS_IsException(buffer)) {
    report_uncaught_exception(ctx);
    return;
  }
  // Cleared before the push, so that finding it set afterwards means that a read was asked for
  // during this very push.
  if (NetSocketBinding* binding = find_socket_binding(event.socketId)) binding->readAsked = 0;
  JSValue pushed = push_stream_chunk(ctx, socket.get(), buffer);
  JS_FreeValue(ctx, buffer);
  if (JS_IsException(pushed)) {
    report_uncaught_exception(ctx);
    return;
  }
  // JS_ToBool gives -1 when the conversion throws; comparing with 0 makes that count as a full
  // stream.
  const bool more = JS_ToBool(ctx, pushed) > 0;
  JS_FreeValue(ctx, pushed);
  // Back-pressure: the stream's next _read resumes the socket. A read the push itself
  // brought about (a reader taking data inside it) is that next read already.
  NetSocketBinding* binding = find_socket_binding(event.socketId);
  // Pauses when the push returned false and no read came in meanwhile. Pausing after such a read
  // would stall the socket, because the read that should resume it has already happened. The
  // binding is looked up again after the push, which can run script, and mayBePaused is set only
  // if the pause took effect.
  if (!more && !(binding && binding->readAsked) && NetMgr::Pause(event.socketId)) {
    if (binding) binding->mayBePaused = 1;
  }
}

// Takes over the result of a script call: an exception goes to the uncaught handler, anything else
// is freed. Callers must not use the value afterwards.
void call_reported_result(JSContext* ctx, JSValue result) {
  if (JS_IsException(result)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, result);
  }
}

// Fails the writes the manager refused once their connection had gone (see
// refusedWriteCallbacks), with `error`, or "Socket is closed" when the close carried none.
void fail_refused_writes(JSContext* ctx, int32_t id, JSValueConst error) {
  NetSocketBinding* binding = find_socket_binding(id);
  if (!binding || binding->refusedWriteCallbacks.empty()) return;
  // Moved out first, as a callback may add to the list or erase the binding. The loop below works
  // on the local copy and does not touch the binding again.
  std::vector<qjs::Value> callbacks = std::move(binding->refusedWriteCallbacks);
  binding->refusedWriteCallbacks.clear();
  qjs::Value closed;
  if (JS_IsUndefined(error)) {
    NodeErrorInfo info;
    info.code = "ERR_SOCKET_CLOSED";
    info.message = "Socket is closed";
    // The error parameter is borrowed, so closed, declared outside this block, has to hold the new
    // value until the last callback has run.
    closed = error_value_of(ctx, info);
    error = closed.get();
  }
  for (const qjs::Value& callback : callbacks) {
    call_reported_result(ctx, call_write_callback_with_error(ctx, callback.get(), error));
  }
}

// One destroyed side is enough to answer true.
bool stream_destroyed(JSContext* ctx, const qjs::Value& socket) {
  for (const char* state : {"_readableState", "_writableState"}) {
    qjs::Value object = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, socket.get(), state));
    if (object.isObject() && object["destroyed"].toBool()) return true;
  }
  return false;
}

// Write callbacks held back until the script had its connection's 'connect' and 'ready'.
void run_early_write_callbacks(JSContext* ctx, int32_t id) {
  NetSocketBinding* binding = find_socket_binding(id);
  if (!binding || binding->earlyWriteCallbacks.empty()) return;
  // Emptied before the calls so that a callback that writes again cannot change the list being
  // walked or run twice.
  std::vector<qjs::Value> callbacks = std::move(binding->earlyWriteCallbacks);
  binding->earlyWriteCallbacks.clear();
  for (const qjs::Value& callback : callbacks) call_reported_result(ctx, call_write_callback(ctx, callback.get()));
}

// The binding may be gone after a listener ran: it is looked up again.
void settle_socket_target(JSContext* ctx, const NetEvent& event) {
  if (NetSocketBinding* binding = socket_target(ctx, event)) settle_socket_handle(ctx, *binding);
}

// Turns one manager event into the stream calls, callbacks and emits the script sees. Listeners
// run inside the emits and may alter or erase the binding, so work that follows them mostly goes
// by socket id and looks the binding up again.
void deliver_socket_event(JSContext* ctx, NetSocketBinding& binding, const NetEvent& event) {
  const qjs::Value socket = binding.socket;
  switch (event.kind) {
    case NetEventKind::Lookup:
      // Listeners get four arguments in both cases: error, undefined, undefined and host for a
      // failure, or null, address, family and host for an address found. Connect queues one such
      // event per candidate, so 'lookup' can fire several times for one connect.
      if (!event.error.code.empty()) {
        qjs::Value error = new_net_error_value(ctx, event.error, event.host);
        qjs::Value host = js_text(ctx, event.host);
        emit_reported(ctx, socket.get(), "lookup", {error.get(), JS_UNDEFINED, JS_UNDEFINED, host.get()});
      } else {
        qjs::Value address = js_text(ctx, event.remote.address);
        qjs::Value host = js_text(ctx, event.host);
        emit_reported(ctx, socket.get(), "lookup",
                      {JS_NULL, address.get(), JS_NewInt32(ctx, event.remote.family), host.get()});
      }
      break;
    case NetEventKind::ConnectionAttempt:
      emit_attempt(ctx, socket, "connectionAttempt", event, false);
      break;
    case NetEventKind::ConnectionAttemptFailed:
      emit_attempt(ctx, socket, "connectionAttemptFailed", event, true);
      break;
    case NetEventKind::ConnectionAttemptTimeout:
      emit_attempt(ctx, socket, "connectionAttemptTimeout", event, false);
      break;
    case NetEventKind::Connect:
      binding.hasConnected = 1;
      binding.connectDelivered = event.generation;
      // Activated before the listeners run, so that whatever a 'connect' listener does to the
      // handle comes after the activation and is not overridden by it.
      activate_handle(ctx, HandleKind::NetSocket, event.socketId, binding.handleToken);
      emit_reported(ctx, socket.get(), "connect", {});
      break;
    case NetEventKind::Ready:
      emit_reported(ctx, socket.get(), "ready", {});
      // Runs behind the 'ready' listeners, which is the point of holding these callbacks back.
      run_early_write_callbacks(ctx, event.socketId);
      break;
    case NetEventKind::Data:
      deliver_data(ctx, socket, event);
      break;
    case NetEventKind::End:
      // Set before the end is pushed: settle_socket_handle does nothing until it sees this flag.
      binding.readEndSeen = 1;
      call_reported_result(ctx, push_stream_end(ctx, socket.get()));
      settle_socket_target(ctx, event);
      break;
    case NetEventKind::Finish: {
      // Taken out before the calls, which both guards the walk against changes and lets
      // settle_socket_target see that no final callback is left.
      std::vector<qjs::Value> callbacks = std::move(binding.finalCallbacks);
      binding.finalCallbacks.clear();
      for (const qjs::Value& callback : callbacks) call_reported_result(ctx, call_write_callback(ctx, callback.get()));
      settle_socket_target(ctx, event);
      break;
    }
    case NetEventKind::Close: {
      // When a connection closes before its Ready was delivered, this is the last chance to run
      // the callbacks still held back. If Ready did come, the list is already empty.
      run_early_write_callbacks(ctx, event.socketId);
      binding.closeSeen = 1;
      fail_refused_writes(ctx, event.socketId, binding.errorValue.get());
      // Read before errorValue is reset on the next line; the other way round, an error known only
      // to the binding would be lost. Either source is enough for 'close' to report hadError as
      // true.
      const bool hadError = event.hadError != 0 || !binding.errorValue.isUndefined();
      binding.errorValue.reset();
      // Nothing is emitted here: deliver_pending_closes does that at the start of the next drain.
      // The record holds its own reference to the socket and its own copy of the token, so it
      // outlives the binding.
      net_pending_closes()[ctx].push_back(NetPendingClose{socket, hadError, event.socketId, binding.handleToken});
      // The counts stay readable once the manager lets the socket go.
      if (binding.counters) *binding.counters = NetByteCounters{event.bytesRead, event.bytesWritten};
      // With scriptCreated at 0 the manager's entry and the binding both go now. The erase
      // destroys the binding this function was handed, so nothing after it may touch it. Other
      // sockets keep their binding.
      if (binding.scriptCreated == 0) {
        const int32_t id = event.socketId;
        NetMgr::ReleaseSocket(id);
        net_socket_bindings().erase(id);
      }
      break;
    }
    case NetEventKind::Error: {
      // A failed connection destroys its socket with the error, which emits 'error' once.
      // A socket destroyed already (by the script, or by a write that failed first) has
      // had its 'error', or was meant to end without one.
      qjs::Value error = new_net_event_error_value(ctx, event);
      if (!stream_destroyed(ctx, socket)) call_method_reported(ctx, socket, "destroy", {error.get()});
      fail_refused_writes(ctx, event.socketId, error.get());
      break;
    }
    case NetEventKind::Timeout:
      emit_reported(ctx, socket.get(), "timeout", {});
      break;
    case NetEventKind::WriteDone: {
      // A write id that is not in the table has no callback left to call. A known one is erased
      // before its callback runs, so it is called once even if the callback writes or destroys the
      // socket.
      auto it = binding.writeCallbacks.find(event.writeId);
      if (it == binding.writeCallbacks.end()) break;
      const qjs::Value callback = std::move(it->second);
      binding.writeCallbacks.erase(it);
      if (event.ok) {
        call_reported_result(ctx, call_write_callback(ctx, callback.get()));
      } else {
        qjs::Value error = new_net_error_value(ctx, event.error, "");
        call_reported_result(ctx, call_write_callback_with_error(ctx, callback.get(), error.get()));
      }
      // This may have been the last write holding the handle active after the peer ended its side.
      settle_socket_target(ctx, event);
      break;
    }
    default:
      break;
  }
}

// Without a binding there is no server object to hand the connection to, so the socket is
// destroyed at once and not left open in the manager.
void deliver_connection(JSContext* ctx, const NetCtx& context, NetServerBinding* binding, const NetEvent& event) {
  if (!binding) {
    NetMgr::Destroy(event.socketId);
    return;
  }
  const qjs::Value server = binding->server;
  if (!binding->blockList.isUndefined()) {
    bool blocked = false;
    if (block_list_check(ctx, binding->blockList.get(), event.remote.address.data(), event.remote.address.size(),
                         event.remote.family, blocked) &&
        blocked) {
      // The socket is closed before the 'drop' listeners run, and no Socket object is built for
      // it; listeners get just the addresses.
      NetMgr::Destroy(event.socketId);
      qjs::Value address = drop_address(ctx, event);
      emit_reported(ctx, server.get(), "drop", {address.get()});
      return;
    }
  }
  qjs::Value socket = build_socket_object(context, event.socketId, 0, qjs::Value());
  emit_reported(ctx, server.get(), "connection", {socket.get()});
}

void deliver_server_event(JSContext* ctx, const NetCtx& context, const NetEvent& event) {
  // serverGeneration is preferred when it is filled in: 7 and 3 give 7, while 0 and 3 give 3.
  const uint64_t generation = event.serverGeneration != 0 ? event.serverGeneration : event.generation;
  NetServerBinding* binding = find_server_binding_for_event(event.serverId, ctx, generation);
  // Handled ahead of the null check below, since a connection whose server binding has gone still
  // needs its socket destroyed.
  if (event.kind == NetEventKind::Connection) {
    deliver_connection(ctx, context, binding, event);
    return;
  }
  if (!binding) return;
  const qjs::Value server = binding->server;
  switch (event.kind) {
    case NetEventKind::Error: {
      // A failed listen held the server's handle only until this error.
      if (!NetMgr::ServerSnapshot(event.serverId).listening) {
        release_handle_token(ctx, HandleKind::NetServer, event.serverId, binding->handleToken);
      }
      qjs::Value error = new_net_event_error_value(ctx, event);
      emit_reported(ctx, server.get(), "error", {error.get()});
      break;
    }
    case NetEventKind::Listening:
      // A server closed in the turn it began to listen never reports listening: its close
      // has let the handle go, and a 'listening' after 'close' would hold the loop for ever.
      if (!NetMgr::ServerSnapshot(event.serverId).listening) break;
      activate_handle(ctx, HandleKind::NetServer, event.serverId, binding->handleToken);
      emit_reported(ctx, server.get(), "listening", {});
      break;
    case NetEventKind::ServerClose:
      // A repeated ServerClose of the same generation is ignored. The token is stored before the
      // emit, so 'close' is reported once per generation.
      if (binding->closeToken == event.generation) break;
      binding->closeToken = event.generation;
      release_handle_token(ctx, HandleKind::NetServer, event.serverId, binding->handleToken);
      emit_reported(ctx, server.get(), "close", {});
      break;
    case NetEventKind::Drop: {
      qjs::Value address = drop_address(ctx, event);
      emit_reported(ctx, server.get(), "drop", {address.get()});
      break;
    }
    default:
      break;
  }
}

bool is_server_event(const NetEvent& event) {
  switch (event.kind) {
    case NetEventKind::Listening:
    case NetEventKind::ServerClose:
    case NetEventKind::Connection:
    case NetEventKind::Drop:
      return true;
    case NetEventKind::Error:
      // Sockets and servers share the Error kind; a server id other than 0 tells them apart.
      return event.serverId != 0;
    default:
      return false;
  }
}

void deliver_event(JSContext* ctx, const NetCtx& context, const NetEvent& event) {
  if (is_server_event(event)) {
    deliver_server_event(ctx, context, event);
    return;
  }
  if (NetSocketBinding* binding = socket_target(ctx, event)) deliver_socket_event(ctx, *binding, event);
}

template <typename Table>
void drop_owned(Table& table, JSContext* ctx) {
  // Records are moved here and their table slots erased before any is destroyed. Freeing script
  // values can run finalizers, and these then meet a table that is complete and no longer holds
  // the records. A null ctx takes the records of every context.
  std::vector<typename Table::mapped_type> dropped;
  for (auto it = table.begin(); it != table.end();) {
    if (ctx && it->second->owner != ctx) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(it->second));
    it = table.erase(it);
  }
}

}  // namespace

void settle_socket_handle(JSContext* ctx, NetSocketBinding& b) {
  // Before the peer has ended its side the connection itself keeps the handle active, and after
  // Close the handle is being released, so both cases are left alone.
  if (!b.readEndSeen || b.closeSeen) return;
  // Once the peer has ended, the handle stays active just while some callback or an end of ours is
  // outstanding. With one write pending it is activated; when that write's WriteDone empties the
  // table, the next call deactivates it and an idle half-open socket no longer keeps the loop
  // running.
  const bool busy = b.closing || !b.writeCallbacks.empty() || !b.finalCallbacks.empty() ||
                    !b.earlyWriteCallbacks.empty() || !b.refusedWriteCallbacks.empty();
  if (busy) {
    // Only a handle the socket still holds: a released one stays released.
    if (has_socket_handle(ctx, b.socketId)) activate_handle(ctx, HandleKind::NetSocket, b.socketId, b.handleToken);
  } else {
    deactivate_handle(ctx, HandleKind::NetSocket, b.socketId, b.handleToken);
  }
}

qjs::Value new_net_error_value(JSContext* ctx, const NetError& error, const std::string& host) {
  return error_value_of(ctx, net_error_info(error, host));
}

qjs::Value new_net_event_error_value(JSContext* ctx, const NetEvent& event) {
  // Two or more failed attempts become one aggregate error with the code of the overall failure.
  // With a single one, finish_failed_connect has already put that attempt's error into
  // event.error, so the plain path gives the right result.
  if (event.nestedErrors.size() >= 2) {
    std::vector<NodeErrorInfo> nested;
    nested.reserve(event.nestedErrors.size());
    for (const NetError& error : event.nestedErrors) nested.push_back(net_error_info(error, ""));
    return error_value_of(ctx, make_aggregate_error("", event.error.code, std::move(nested)));
  }
  return new_net_error_value(ctx, event.error, "");
}

void set_stream_states_property(JSContext* ctx, const qjs::Value& socket, const char* name, JSValueConst value) {
  for (const char* state : {"_readableState", "_writableState"}) {
    qjs::Value object = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, socket.get(), state));
    // The value is borrowed from the caller and set takes a reference, so each of the two states
    // needs a duplicate of its own.
    if (object.isObject()) object.set(name, JS_DupValue(ctx, value));
  }
}

// Finds the binding and also keeps its token up to date when the server has listened again. With
// token 3, an event of generation 4 is accepted if the manager's snapshot is at 4 as well; an
// event of generation 2 is stale and gives null.
NetServerBinding* find_server_binding_for_event(int32_t serverId, JSContext* ctx, uint64_t generation) {
  NetServerBinding* binding = find_server_binding(serverId);
  if (!binding || binding->owner != ctx) return nullptr;
  if (generation == 0 || generation == binding->handleToken) return binding;
  const NetServerSnapshot snap = NetMgr::ServerSnapshot(serverId);
  if (!snap.found || snap.generation != generation) return nullptr;
  // The newer generation is taken over and the handle registered under it, keeping the script's
  // choice about unreferencing, so that later activate and release calls name the current token.
  binding->handleToken = generation;
  register_handle_token(ctx, HandleKind::NetServer, serverId, !binding->unreferenced, false, generation);
  return binding;
}

// One turn of delivery: the closes left by the previous turn, then the errors left for this one,
// then the newly taken events. A Close among the new events just adds to the pending closes, which
// is why 'close' reaches the script a turn later. The result counts what was processed, including
// events whose target had gone.
int drain_net_events(const NetCtx& context) {
  if (!context) return 0;
  JSContext* ctx = context->ctx;
  int count = deliver_pending_closes(ctx);
  count += deliver_pending_errors(ctx);
  std::vector<NetEvent> events = NetMgr::TakeEvents(ctx);
  count += static_cast<int>(events.size());
  const auto deliver = [&](const NetEvent& event) {
    // Caught per event, so an exception from one is reported and the rest of the batch, already
    // taken from the manager, is still delivered.
    try {
      deliver_event(ctx, context, event);
    } catch (const qjs::exception&) {
      report_uncaught_exception(ctx);
    }
  };
  for (size_t i = 0; i < events.size(); ++i) {
    // A connection's 'connect' and 'ready' are one callback: what the 'connect' listeners
    // start (an end(), a write) goes on only after 'ready'. NetMgr queues the two together.
    if (events[i].kind == NetEventKind::Connect && i + 1 < events.size() &&
        events[i + 1].kind == NetEventKind::Ready && events[i + 1].socketId == events[i].socketId &&
        events[i + 1].generation == events[i].generation) {
      // Lives until the end of this block and so spans both deliveries.
      const ScriptCallGroup callback(ctx);
      deliver(events[i]);
      deliver(events[++i]);
      continue;
    }
    deliver(events[i]);
  }
  return count;
}

bool net_has_pending_work(JSContext* ctx) {
  if (!ctx) return false;
  if (NetMgr::HasPendingWork(ctx)) return true;
  auto& closes = net_pending_closes();
  auto it = closes.find(ctx);
  // A close waiting for its turn counts as work: the manager may have nothing left for the socket,
  // and a loop that stopped now would not emit 'close'.
  return it != closes.end() && !it->second.empty();
}

int64_t net_next_timeout_ms(JSContext* ctx) {
  // The largest value stands for no deadline.
  if (!ctx) return INT64_MAX;
  return NetMgr::NextTimeout(ctx);
}

void cleanup_net_context(const NetCtx& context) {
  JSContext* ctx = context ? context->ctx : nullptr;
  // The manager lets go of the context's sockets and servers before the bindings are freed. A null
  // context reaches this as a null owner, and the code below then clears the tables for every
  // context.
  NetMgr::ReleaseOwner(ctx);
  // The records own script values: free them while the context still exists.
  // Only this context's records go: another context on the thread keeps its own. They
  // own script values, so they are freed while the context still exists.
  drop_owned(net_socket_bindings(), ctx);
  drop_owned(net_server_bindings(), ctx);
  forget_watched_signals(ctx);
  if (ctx) {
    net_pending_closes().erase(ctx);
    net_module_states().erase(ctx);
  } else {
    net_pending_closes().clear();
    // Moved out first so that the states are destroyed when this block ends, after the table has
    // been emptied.
    auto states = std::move(net_module_states());
    net_module_states().clear();
  }
}

// Connects this module to the event loop, which reaches the four functions through these pointers;
// without the call, queued events would stay undelivered.
void install_net_loop_hooks() {
  LoopModuleHooks hooks;
  hooks.drain = &drain_net_events;
  hooks.has_pending_work = &net_has_pending_work;
  hooks.next_timeout_ms = &net_next_timeout_ms;
  hooks.cleanup = &cleanup_net_context;
  set_loop_module_hooks(LoopModule::Net, hooks);
}

}  // namespace NodeCompat::Qjs
