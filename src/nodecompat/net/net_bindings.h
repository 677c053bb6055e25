#pragma once

// The script side of the net module: the per-context module state, the records that tie
// NetMgr's socket and server ids to their script objects, and the small routines the
// Socket and Server classes, their stream natives, connect start and event delivery share.
// Everything here runs on the thread of the owning context; the tables are that thread's
// own and take no lock.

#include <quickjs.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/qjs.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/net/net_types.h"

namespace NodeCompat::Qjs {

using NetCtx = std::shared_ptr<qjs::Context>;
using NetArgs = qjs::rest<qjs::Value>;

struct NetModuleState {
  NetCtx context;
  qjs::Value socketConstructor;
  qjs::Value serverConstructor;
  qjs::Value defer;
  qjs::Value autoDestroy;

  ~NetModuleState() {
    // The held values go before the context that keeps them valid.
    autoDestroy.reset();
    defer.reset();
    serverConstructor.reset();
    socketConstructor.reset();
    context.reset();
  }
};

// A socket's byte counts as last read from the manager: they outlive its entry there.
struct NetByteCounters {
  uint64_t read = 0;
  uint64_t written = 0;
};

struct NetSocketBinding {
  int32_t socketId = 0;
  int32_t serverId = 0;  // the accepting server; 0 for a socket a script created
  JSContext* owner = nullptr;
  uint64_t handleToken = 0;  // the connect generation of the socket's keep-alive handle
  qjs::Value socket;
  qjs::Value streamOptions;
  uint8_t scriptCreated = 0;
  uint8_t hasConnected = 0;
  // Whether the manager may hold the socket paused: set at creation (pause on connect) and
  // by back-pressure, cleared by the resume the stream's next read makes. Only this thread
  // pauses a socket, so while it is clear a read has nothing to resume.
  uint8_t mayBePaused = 0;
  // The stream asked for more (its _read) while a chunk was being pushed: a reader took data
  // inside the push, so the push answering false must not pause the socket, whose next
  // chunk that reader now waits for.
  uint8_t readAsked = 0;
  uint64_t connectDelivered = 0;  // the connect generation whose 'connect' the script has seen
  std::unordered_map<uint64_t, qjs::Value> writeCallbacks;
  // Callbacks of writes that completed before the script saw their connection's 'connect'.
  std::vector<qjs::Value> earlyWriteCallbacks;
  // Callbacks of writes the manager refused because the connection had already failed or
  // closed on the net thread, while the script had not had that news yet: they fail with
  // the connection's own error when its 'error' or close arrives, as the script sees it.
  std::vector<qjs::Value> refusedWriteCallbacks;
  uint8_t closeSeen = 0;  // the connection's close reached the script; cleared by a connect
  // The peer's end reached the script. From then on the connection keeps the loop alive only
  // while writes of its own are under way: data nobody reads holds nothing.
  uint8_t readEndSeen = 0;
  uint8_t closing = 0;  // destroyed by the script: its close is on the way; cleared by a connect
  std::vector<qjs::Value> finalCallbacks;
  qjs::Value errorValue;
  qjs::Value blockList;
  std::optional<NodeErrorInfo> pendingError;
  qjs::Value pendingErrorValue;
  std::optional<int32_t> timeout;
  std::shared_ptr<NetByteCounters> counters;  // shared with the socket's byte-count getters
};

struct NetServerBinding {
  int32_t serverId = 0;
  JSContext* owner = nullptr;
  uint64_t handleToken = 0;  // the listen generation of the server's keep-alive handle
  uint64_t closeToken = 0;   // the listen generation whose 'close' is already on its way
  qjs::Value server;
  qjs::Value blockList;
  uint8_t dropMaxConnection = 0;
  uint8_t dropMaxConnectionSet = 0;
  bool unreferenced = false;  // the script's last ref or unref, kept for a later listen
};

// A 'close' for the next turn. The socket's keep-alive handle (id and token) is let go
// when the 'close' is emitted, so that a loop which looks only at its handles still makes
// that turn.
struct NetPendingClose {
  qjs::Value socket;
  bool hadError = false;
  int32_t socketId = 0;
  uint64_t handleToken = 0;
};

// Whether the socket holds a keep-alive handle: none before it connects, nor once its close
// let the handle go; ref then keeps nothing alive.
bool has_socket_handle(JSContext* ctx, int32_t id);
// After the peer's end, the socket's keep-alive handle is active only while writes or an
// end of the socket's own are still to complete.
void settle_socket_handle(JSContext* ctx, NetSocketBinding& binding);

// The thread's tables. An insertion under a present id keeps the present record.
std::unordered_map<JSContext*, std::unique_ptr<NetModuleState>>& net_module_states();
std::unordered_map<int32_t, std::unique_ptr<NetSocketBinding>>& net_socket_bindings();
std::unordered_map<int32_t, std::unique_ptr<NetServerBinding>>& net_server_bindings();
std::unordered_map<JSContext*, std::vector<NetPendingClose>>& net_pending_closes();

// Module and state.
qjs::Value build_net_module(const NetCtx& context);
void ensure_net_module_state(const NetCtx& context);
NetModuleState* find_net_module_state(JSContext* ctx);
qjs::Value socket_class_prototype(const NetCtx& context);
qjs::Value server_class_prototype(const NetCtx& context);
// The shared reference of a context that runs the net module (its module state holds
// one); empty when the module was never built there.
NetCtx net_context_of(JSContext* ctx);

// Lookups.
NetSocketBinding* find_socket_binding(int32_t id);
// A client connection that is up on the net loop while its 'connect' has not reached the
// script yet. The script sees it still connecting: its state changes with the events it
// takes, as a socket's does in Node, not when another thread gets there.
inline bool connect_undelivered(const NetSocketBinding& b) {
  return b.serverId == 0 && b.handleToken != 0 && b.connectDelivered != b.handleToken;
}
// A connection that was started (or accepted) and whose close the script has not seen.
inline bool connection_unclosed(const NetSocketBinding& b) {
  return (b.serverId != 0 || b.handleToken != 0) && !b.closeSeen;
}
NetServerBinding* find_server_binding(int32_t id);
qjs::Value socket_object_by_id(JSContext* ctx, int32_t id);
qjs::Value server_object_by_id(JSContext* ctx, int32_t id);

// Shared routines.
void define_accessor(JSContext* ctx, const qjs::Value& object, const char* name, qjs::Value getter,
                     qjs::Value setter = {});
qjs::Value hold_value(JSContext* ctx, JSValue value);
void defer_call(const NetCtx& context, const qjs::Value& function);
void watch_abort_signal(const NetCtx& context, const qjs::Value& signal, const qjs::Value& handler);
qjs::Value make_address_object(JSContext* ctx, const NetAddress& address);
// Calls object[method](args...) when it is callable; a throw is reported, never raised.
void call_method_reported(JSContext* ctx, const qjs::Value& object, const char* method,
                          std::initializer_list<JSValueConst> args);
// Calls the function with `this` undefined; a throw is reported.
void call_reported(JSContext* ctx, JSValueConst function, std::initializer_list<JSValueConst> args);
// Emits an event on the target; a throw is reported.
void emit_reported(JSContext* ctx, JSValueConst target, const char* name, std::initializer_list<JSValueConst> args);
// A native function object (any arguments, `this` ignored) that runs `body` once called.
qjs::Value make_native_task(const NetCtx& context, std::function<void(JSContext*)> body, const char* name = "");
// Turns a Node error record into a script value; throws the pending exception on failure.
qjs::Value error_value_of(JSContext* ctx, const NodeErrorInfo& info);

// Sockets.
qjs::Value build_socket_object(const NetCtx& context, int32_t id, uint8_t scriptCreated, const qjs::Value& prototype);
JSValue socket_constructor(JSContext* ctx, JSValueConst new_target, int argc, JSValueConst* argv);
qjs::Value make_create_connection(const NetCtx& context);
// The four natives handed to the Duplex constructor.
qjs::Value make_socket_read_native(const NetCtx& context, int32_t id);
qjs::Value make_socket_write_native(const NetCtx& context, int32_t id);
qjs::Value make_socket_final_native(const NetCtx& context, int32_t id);
qjs::Value make_socket_destroy_native(const NetCtx& context, int32_t id);
qjs::Value make_destroy_soon_native(const NetCtx& context, int32_t id);
qjs::Value make_reset_and_destroy_native(const NetCtx& context, int32_t id);
qjs::Value make_abort_connect_handler(const NetCtx& context, int32_t id, uint64_t generation, const qjs::Value& signal);
// Drops the signals that abort listeners of the context still wait on; null: of every context.
void forget_watched_signals(JSContext* ctx);

// Servers.
JSValue server_constructor(JSContext* ctx, JSValueConst new_target, int argc, JSValueConst* argv);
qjs::Value make_create_server(const NetCtx& context);
qjs::Value build_server_object(const NetCtx& context, const NetSocketOptions& options, const qjs::Value& listener,
                               const qjs::Value& blockList, const qjs::Value& prototype);
void check_server_close(const NetCtx& context, int32_t serverId);
qjs::Value make_server_not_running_callback(const NetCtx& context, const qjs::Value& callback);

// Event delivery and the loop hooks.
int drain_net_events(const NetCtx& context);
bool net_has_pending_work(JSContext* ctx);
int64_t net_next_timeout_ms(JSContext* ctx);
void cleanup_net_context(const NetCtx& context);
qjs::Value new_net_error_value(JSContext* ctx, const NetError& error, const std::string& host);
qjs::Value new_net_event_error_value(JSContext* ctx, const NetEvent& event);
void set_stream_states_property(JSContext* ctx, const qjs::Value& socket, const char* name, JSValueConst value);
NetServerBinding* find_server_binding_for_event(int32_t serverId, JSContext* ctx, uint64_t generation);
// Fills the loop's net slot; once, at start-up.
void install_net_loop_hooks();

}  // namespace NodeCompat::Qjs
