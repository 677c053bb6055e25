// The Socket class: a Duplex whose net members are natives bound to one NetMgr socket id.
#include <string>

#include "engine/context.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/net/net_bindings.h"
#include "nodecompat/net/net_mgr.h"
#include "nodecompat/net/net_options.h"
#include "nodecompat/net/throw_node_error.h"

namespace NodeCompat::Qjs {

namespace {

using Native = qjs::Value (*)(qjs::Context&, int32_t, NetArgs&);

// An abort listener must not hold its signal: the signal holds the listener, and the
// engine's collector cannot see a native's captures, so the pair would never be freed.
// The signals wait here, keyed by a serial the listener carries, until it runs or the
// context's net state is torn down.
struct WatchedSignal {
  // The context that made the listener. forget_watched_signals compares against it to drop only
  // that context's signals.
  JSContext* owner = nullptr;
  qjs::Value signal;
};
// One table per thread, so it needs no lock. The serials in make_abort_connect_handler are counted
// per thread too, which keeps them unique within each table.
std::unordered_map<uint64_t, WatchedSignal>& watched_signals() {
  thread_local std::unordered_map<uint64_t, WatchedSignal> table;
  return table;
}

// Hands out the signal at most once: the value is moved out before the erase destroys its entry. A
// second call, or one after forget_watched_signals, finds nothing and gets an empty value.
qjs::Value take_watched_signal(uint64_t serial) {
  auto& table = watched_signals();
  auto it = table.find(serial);
  if (it == table.end()) return {};
  qjs::Value signal = std::move(it->second.signal);
  table.erase(it);
  return signal;
}

qjs::Value undefined_value(JSContext* ctx) { return qjs::Value(ctx, JS_UNDEFINED); }

qjs::Value bool_value(JSContext* ctx, bool value) { return qjs::Value(ctx, JS_NewBool(ctx, value)); }

// The count becomes a double, as script numbers are, so it is exact up to 2^53 and rounded beyond
// that.
qjs::Value number_value(JSContext* ctx, uint64_t value) {
  return qjs::Value(ctx, JS_NewFloat64(ctx, static_cast<double>(value)));
}

// Every value other than 6 reads as IPv4, so a caller must rule out family 0 (no address) first,
// as address_family does.
const char* family_name(int32_t family) { return family == 6 ? "IPv6" : "IPv4"; }

// Reads one flag of the stream's own state, such as `_readableState.endEmitted`. Without a state
// object the result is an empty value.
qjs::Value state_flag(JSContext* ctx, const qjs::Value& socket, const char* state, const char* flag) {
  qjs::Value object = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, socket.get(), state));
  if (!object.isObject()) return {};
  return qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, object.get(), flag));
}

// Readable or writable: live in NetMgr, bound, and the stream side neither destroyed nor over.
bool side_open(JSContext* ctx, int32_t id, const char* state, const char* over) {
  const NetSocketSnapshot snap = NetMgr::Snapshot(id);
  NetSocketBinding* binding = find_socket_binding(id);
  if (!snap.found || snap.destroyed || !binding) return false;
  // A reference of its own: the property reads below can run script, and the object has to outlive
  // them even if the binding does not.
  const qjs::Value socket = binding->socket;
  return !state_flag(ctx, socket, state, "destroyed").toBool() && !state_flag(ctx, socket, state, over).toBool();
}

qjs::Value address_text(JSContext* ctx, bool found, const NetAddress& address) {
  if (!found || address.address.empty()) return undefined_value(ctx);
  return qjs::Value::checked(ctx, JS_NewStringLen(ctx, address.address.data(), address.address.size()));
}

// Tests the family and not the port, so a port of 0 on a real address is still reported as 0 and
// not as undefined.
qjs::Value address_port(JSContext* ctx, bool found, const NetAddress& address) {
  if (!found || address.family == 0) return undefined_value(ctx);
  return qjs::Value(ctx, JS_NewInt32(ctx, address.port));
}

qjs::Value address_family(JSContext* ctx, bool found, const NetAddress& address) {
  if (!found || address.family == 0) return undefined_value(ctx);
  return qjs::Value::checked(ctx, JS_NewString(ctx, family_name(address.family)));
}

// Connecting as the script sees it (see connect_undelivered).
bool script_connecting(int32_t id, const NetSocketSnapshot& snap) {
  if (!snap.found) return false;
  if (snap.connecting) return true;
  // NetMgr can be connected before the script has been told. The binding is looked up only in that
  // state, and without one the socket no longer counts as connecting.
  const NetSocketBinding* binding = snap.connected ? find_socket_binding(id) : nullptr;
  return binding && connect_undelivered(*binding);
}

// Connecting wins over everything else. After that a live, bound socket is judged by its two
// sides: readable false with writable true gives "writeOnly", and both false give "closed".
qjs::Value ready_state(JSContext* ctx, int32_t id) {
  const NetSocketSnapshot snap = NetMgr::Snapshot(id);
  const char* text = "closed";
  if (script_connecting(id, snap)) {
    text = "opening";
  } else if (snap.found && !snap.destroyed && find_socket_binding(id)) {
    const qjs::Value socket = find_socket_binding(id)->socket;
    // This goes through the socket's own accessors, which install_socket_members defines, so it
    // normally comes back to socket_getter cases 3 and 4 and gives the same answer the script
    // would see.
    const bool readable = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, socket.get(), "readable")).toBool();
    const bool writable = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, socket.get(), "writable")).toBool();
    text = readable && writable ? "open" : readable ? "readOnly" : writable ? "writeOnly" : "closed";
  }
  return qjs::Value::checked(ctx, JS_NewString(ctx, text));
}

qjs::Value attempted_addresses(JSContext* ctx, int32_t id) {
  const NetSocketSnapshot snap = NetMgr::Snapshot(id);
  qjs::Value list = qjs::Value::checked(ctx, JS_NewArray(ctx));
  uint32_t index = 0;
  for (const NetAddress& a : snap.attemptedAddresses) {
    const std::string port = std::to_string(a.port);
    const std::string text = a.family == 6 ? "[" + a.address + "]:" + port : a.address + ":" + port;
    // The engine takes ownership of the new string even when the call fails, so it must not be
    // freed here.
    if (JS_SetPropertyUint32(ctx, list.get(), index++, JS_NewStringLen(ctx, text.data(), text.size())) < 0) {
      throw qjs::exception(ctx);
    }
  }
  return list;
}

// Serves all the accessors from one fresh snapshot. `which` is the position of the name in
// kGetterNames, so the case numbers and that array must change together.
qjs::Value socket_getter(JSContext* ctx, int32_t id, int which, NetByteCounters& counters) {
  const NetSocketSnapshot snap = NetMgr::Snapshot(id);
  const bool found = snap.found != 0;
  // The totals are copied out while NetMgr still knows the socket. Once it does not, bytesRead and
  // bytesWritten go on answering with the last totals stored here.
  if (found) counters = NetByteCounters{snap.bytesRead, snap.bytesWritten};
  switch (which) {
    case 0:
      return bool_value(ctx, script_connecting(id, snap));
    case 1:
      // A socket NetMgr no longer knows reads as pending and, in the next case, as destroyed, but
      // not as connecting.
      return bool_value(ctx, !found || snap.pending || script_connecting(id, snap));
    case 2:
      return bool_value(ctx, !found || snap.destroyed);
    case 3:
      return bool_value(ctx, side_open(ctx, id, "_readableState", "endEmitted"));
    case 4:
      return bool_value(ctx, side_open(ctx, id, "_writableState", "ended"));
    case 5:
      return number_value(ctx, counters.read);
    case 6:
      return number_value(ctx, counters.written);
    case 7:
      return number_value(ctx, found ? snap.bufferSize : 0);
    case 8: {
      // The timeout comes from the binding, not from the snapshot: it is undefined until
      // setTimeout has stored one, while a stored 0 is returned as 0.
      NetSocketBinding* binding = find_socket_binding(id);
      if (!binding || !binding->timeout) return undefined_value(ctx);
      return qjs::Value(ctx, JS_NewInt32(ctx, *binding->timeout));
    }
    case 9:
      return address_text(ctx, found, snap.local);
    case 10:
      return address_port(ctx, found, snap.local);
    case 11:
      return address_family(ctx, found, snap.local);
    case 12:
      return address_text(ctx, found, snap.remote);
    case 13:
      return address_port(ctx, found, snap.remote);
    case 14:
      return address_family(ctx, found, snap.remote);
    case 15:
      return ready_state(ctx, id);
    // Reached by index 16, the last name in kGetterNames. A name appended there without its own
    // case would also land here.
    default:
      return attempted_addresses(ctx, id);
  }
}

// The order is the contract with socket_getter: "connecting" is 0, "timeout" is 8 and "readyState"
// is 15. Inserting a name in the middle shifts every later case.
constexpr const char* kGetterNames[] = {
    "connecting",    "pending",      "destroyed",   "readable",      "writable",   "bytesRead",
    "bytesWritten",  "bufferSize",   "timeout",     "localAddress",  "localPort",  "localFamily",
    "remoteAddress", "remotePort",   "remoteFamily", "readyState",   "autoSelectFamilyAttemptedAddresses"};

// ---- methods ----

qjs::Value socket_connect(qjs::Context& c, int32_t id, NetArgs& args) {
  const NetCtx context = net_context_of(c.ctx);
  ParsedConnect parsed;
  parse_connect_args(context, args, parsed);
  if (!start_socket_connect(context, id, parsed)) throw std::runtime_error("net.Socket.connect failed");
  return socket_object_by_id(c.ctx, id);
}

// Sets the idle timeout in milliseconds and optionally registers a one-time 'timeout' listener. It
// returns the socket so that calls can be chained.
qjs::Value socket_set_timeout(qjs::Context& c, int32_t id, NetArgs& args) {
  JSContext* ctx = c.ctx;
  if (args.empty()) throw std::runtime_error("socket timeout is required");
  int32_t ms = 0;
  // The conversion follows script rules, so 1.9 becomes 1 and NaN becomes 0. When it throws, the
  // pending exception is taken and freed, and -1 sends the call to the same error as a negative
  // number.
  if (JS_ToInt32(ctx, &ms, args[0].get())) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    ms = -1;
  }
  if (ms < 0) throw std::runtime_error("socket timeout must be a non-negative integer");
  // This also restarts the idle clock and clears the fired mark. With 0 the socket leaves its
  // owner's set of timed sockets.
  NetMgr::SetTimeout(id, ms);
  NetSocketBinding* binding = find_socket_binding(id);
  if (binding) binding->timeout = ms;
  if (binding && args.size() >= 2 && args[1].isFunction()) {
    // Keeps the object alive across `once`, which is a script method and may do anything,
    // including dropping the binding.
    qjs::Value socket = binding->socket;
    call_method_reported(ctx, socket, "once",
                         {qjs::Value::checked(ctx, JS_NewString(ctx, "timeout")).get(), args[1].get()});
  }
  return socket_object_by_id(ctx, id);
}

qjs::Value socket_set_no_delay(qjs::Context& c, int32_t id, NetArgs& args) {
  const bool enable = args.empty() ? true : args[0].toBool();
  // The choice is recorded even before there is a connection, and that counts as success. False
  // means the socket is unknown or destroyed, or the system refused the option on an open
  // connection.
  if (!NetMgr::SetNoDelay(id, enable)) throw std::runtime_error("setNoDelay failed");
  return socket_object_by_id(c.ctx, id);
}

qjs::Value socket_set_keep_alive(qjs::Context& c, int32_t id, NetArgs& args) {
  // Without an argument this turns keepalive off, whereas setNoDelay without one turns its option
  // on.
  const bool enable = args.empty() ? false : args[0].toBool();
  int32_t delay = 0;
  if (args.size() >= 2) {
    if (JS_ToInt32(c.ctx, &delay, args[1].get())) {
      JS_FreeValue(c.ctx, JS_GetException(c.ctx));
      throw std::runtime_error("keepalive delay must be an integer");
    }
    // NetMgr::SetKeepAlive refuses a negative delay, so -5 is passed as 0. A delay of 0 sets only
    // the on/off option and leaves the system's keepalive timing as it is.
    if (delay < 1) delay = 0;
  }
  if (!NetMgr::SetKeepAlive(id, enable, delay)) throw std::runtime_error("setKeepAlive failed");
  return socket_object_by_id(c.ctx, id);
}

qjs::Value socket_address(qjs::Context& c, int32_t id, NetArgs&) {
  const NetSocketSnapshot snap = NetMgr::Snapshot(id);
  if (snap.found && snap.local.family != 0) return make_address_object(c.ctx, snap.local);
  // With no local address yet, or no such socket, the script gets an empty object and not
  // undefined.
  return qjs::Value::checked(c.ctx, JS_NewObject(c.ctx));
}

qjs::Value socket_ref(qjs::Context& c, int32_t id, NetArgs&) {
  // build_socket_object registers a handle only for accepted sockets, so a socket made by script
  // may have none yet. In that case ref() changes nothing and just returns the socket.
  if (has_socket_handle(c.ctx, id)) ref_handle(c.ctx, HandleKind::NetSocket, id);
  return socket_object_by_id(c.ctx, id);
}

qjs::Value socket_unref(qjs::Context& c, int32_t id, NetArgs&) {
  unref_handle(c.ctx, HandleKind::NetSocket, id);
  return socket_object_by_id(c.ctx, id);
}

// The function captures only the id and a plain function pointer. Capturing the socket object
// would form a cycle the collector cannot see, since the socket holds this function as a property.
qjs::Value bind_method(const NetCtx& context, int32_t id, Native native, const char* name) {
  return context->newFunction([id, native](qjs::Context& c, NetArgs args) { return native(c, id, args); }, name, 0);
}

void install_socket_members(const NetCtx& context, const qjs::Value& socket, int32_t id,
                            const std::shared_ptr<NetByteCounters>& counters) {
  JSContext* ctx = context->ctx;
  socket.set("connect", bind_method(context, id, &socket_connect, "connect"));
  socket.set("setTimeout", bind_method(context, id, &socket_set_timeout, "setTimeout"));
  socket.set("setNoDelay", bind_method(context, id, &socket_set_no_delay, "setNoDelay"));
  socket.set("setKeepAlive", bind_method(context, id, &socket_set_keep_alive, "setKeepAlive"));
  socket.set("address", bind_method(context, id, &socket_address, "address"));
  socket.set("destroySoon", make_destroy_soon_native(context, id));
  socket.set("resetAndDestroy", make_reset_and_destroy_native(context, id));
  socket.set("ref", bind_method(context, id, &socket_ref, "ref"));
  socket.set("unref", bind_method(context, id, &socket_unref, "unref"));
  int which = 0;
  for (const char* name : kGetterNames) {
    // Each accessor fixes its index at creation and shares ownership of the counters, so the byte
    // totals stay readable after the binding that also holds them is gone.
    define_accessor(ctx, socket, name,
                    context->newFunction(
                        [id, which, counters](qjs::Context& c) { return socket_getter(c.ctx, id, which, *counters); },
                        name, 0));
    ++which;
  }
}

}  // namespace

bool has_socket_handle(JSContext* ctx, int32_t id) {
  LoopState* state = find_loop_state(ctx);
  if (!state) return false;
  // The kind sits in the high 32 bits and the id in the low 32. Going through uint32_t matters for
  // a negative id: sign extension would otherwise overwrite the kind with ones.
  const uint64_t key = (static_cast<uint64_t>(HandleKind::NetSocket) << 32) | static_cast<uint32_t>(id);
  return state->handles.count(key) != 0;
}

// Turns an existing NetMgr socket into its script object: a Duplex over the read, write, final and
// destroy natives, given its prototype and net members, then recorded as a binding.
// `scriptCreated` is 0 for an accepted connection and 1 for a socket made by script.
qjs::Value build_socket_object(const NetCtx& context, int32_t id, uint8_t scriptCreated, const qjs::Value& prototype) {
  JSContext* ctx = context->ctx;
  const NetSocketSnapshot snap = NetMgr::Snapshot(id);
  qjs::Value options = qjs::Value::checked(ctx, JS_NewObject(ctx));
  // Left unset for an unknown socket, so that the stream picks its own default.
  if (snap.found) options.set("highWaterMark", static_cast<double>(snap.highWaterMark));
  options.set("allowHalfOpen", snap.found && snap.allowHalfOpen);
  options.set("read", make_socket_read_native(context, id));
  options.set("write", make_socket_write_native(context, id));
  options.set("final", make_socket_final_native(context, id));
  options.set("destroy", make_socket_destroy_native(context, id));
  qjs::Value socket = new_duplex_with_options(context, options.get());
  // The constructor passes the prototype of `new.target`, which lets a subclass instance keep its
  // class. createConnection passes an empty value and gets the Socket prototype.
  qjs::Value proto = prototype.isObject() ? prototype : socket_class_prototype(context);
  if (proto.isObject() && JS_SetPrototype(ctx, socket.get(), proto.get()) < 0) throw qjs::exception(ctx);
  auto counters = std::make_shared<NetByteCounters>();
  install_socket_members(context, socket, id, counters);
  // A connection accepted paused is paused as the script sees it: a 'data' listener does not
  // start it, resume() does.
  if (scriptCreated == 0 && snap.found && snap.paused) {
    qjs::Value readable = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, socket.get(), "_readableState"));
    if (readable.isObject()) readable.set("flowing", false);
  }
  if (NetModuleState* state = find_net_module_state(ctx); state && state->autoDestroy.isFunction()) {
    // Local copies hold both functions for the length of the call, whatever it does to the module
    // state.
    qjs::Value autoDestroy = state->autoDestroy;
    qjs::Value defer = state->defer;
    call_reported(ctx, autoDestroy.get(), {socket.get(), defer.get()});
  }
  auto binding = std::make_unique<NetSocketBinding>();
  binding->socketId = id;
  binding->serverId = snap.found ? snap.serverId : 0;
  binding->owner = ctx;
  // The generation tells this socket from another use of the same id. It also serves as the token
  // of the loop handle registered below.
  binding->handleToken = snap.found ? snap.generation : 0;
  binding->socket = socket;
  binding->streamOptions = options;
  binding->scriptCreated = scriptCreated;
  binding->mayBePaused = snap.found && snap.paused ? 1 : 0;
  binding->counters = std::move(counters);
  // Read before the next line moves the binding away, after which the pointer is null.
  const uint64_t token = binding->handleToken;
  net_socket_bindings().emplace(id, std::move(binding));
  if (scriptCreated == 0) register_handle_token(ctx, HandleKind::NetSocket, id, true, true, token);
  return socket;
}

JSValue socket_constructor(JSContext* ctx, JSValueConst new_target, int argc, JSValueConst* argv) {
  // A C++ exception must not unwind through the engine's C frames, so whatever is thrown below
  // becomes a pending script exception.
  try {
    const NetCtx context = net_context_of(ctx);
    if (!context) return JS_ThrowInternalError(ctx, "net module is not initialized");
    const JSValueConst options = argc > 0 ? argv[0] : JS_UNDEFINED;
    if (JS_IsObject(options)) {
      qjs::Value path = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, options, "path"));
      qjs::Value fd = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, options, "fd"));
      qjs::Value handle = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, options, "handle"));
      // Checked before the refusal below, so a path containing a null byte is reported as that and
      // not as an unsupported option.
      if (path.isString()) check_no_null_bytes(ctx, path.toString(), "options.path");
      // Only undefined counts as absent: `{fd: null}` is refused like a real descriptor.
      if (!path.isUndefined() || !fd.isUndefined() || !handle.isUndefined()) {
        throw_node_error(ctx, make_not_supported_error("IPC path and external fd sockets"));
      }
    }
    const int32_t id = NetMgr::CreateSocket(ctx, parse_socket_options(ctx, options));
    qjs::Value prototype = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, new_target, "prototype"));
    // The engine takes over the returned reference, so the wrapper gives it up instead of freeing
    // it.
    return build_socket_object(context, id, 1, prototype).release();
  } catch (...) {
    return qjs::detail::js_exception_from_current(ctx);
  }
}

qjs::Value make_create_connection(const NetCtx& context) {
  return context->newFunction(
      [](qjs::Context& c, NetArgs args) -> qjs::Value {
        const NetCtx ctx = net_context_of(c.ctx);
        ParsedConnect parsed;
        parse_connect_args(ctx, args, parsed);
        const int32_t id = NetMgr::CreateSocket(c.ctx, parsed.socketOptions);
        // Built before connecting starts, so the binding is already in place for whatever the
        // attempt reports.
        qjs::Value socket = build_socket_object(ctx, id, 1, qjs::Value());
        // The result is not checked, so a false return does not throw here as it does in
        // socket_connect; the caller still gets the socket.
        start_socket_connect(ctx, id, parsed);
        return socket;
      },
      "createConnection", 0);
}

// Makes the listener that destroys a socket when its signal aborts. It carries only numbers: the
// socket's id and generation, and the serial under which the signal waits.
qjs::Value make_abort_connect_handler(const NetCtx& context, int32_t id, uint64_t generation, const qjs::Value& signal) {
  static thread_local uint64_t next_serial = 1;
  const uint64_t serial = next_serial++;
  watched_signals()[serial] = WatchedSignal{context->ctx, signal};
  return context->newFunction(
      [id, generation, serial](qjs::Context& c, NetArgs) -> qjs::Value {
        // Taken before any check, so the signal is let go even when the socket is already gone.
        const qjs::Value watched = take_watched_signal(serial);
        NetSocketBinding* binding = find_socket_binding(id);
        const NetSocketSnapshot snap = NetMgr::Snapshot(id);
        // The generation keeps a late abort from destroying another socket under the same id. A
        // socket that is neither connecting nor connected is left alone.
        if (binding && snap.found && snap.generation == generation && !snap.destroyed &&
            (snap.connecting || snap.connected)) {
          qjs::Value error = make_signal_abort_error(net_context_of(c.ctx), watched);
          // Looked up again because making the error may run script that removes the binding. The
          // error must be stored before Destroy, which queues a close event but no error event of
          // its own.
          if ((binding = find_socket_binding(id))) binding->pendingErrorValue = error;
          NetMgr::Destroy(id);
        }
        return qjs::Value(c.ctx, JS_NULL);
      },
      "abort", 0);
}

// Has to run while the context is still alive, since the table holds values that belong to it. A
// listener that runs later finds no signal and gets an empty value.
void forget_watched_signals(JSContext* ctx) {
  auto& table = watched_signals();
  if (!ctx) {
    // Moved to a local first, so the table is already empty when the signals are released at the
    // end of this block. The clear() is needed because a moved-from map has no guaranteed content.
    auto all = std::move(table);
    table.clear();
    return;
  }
  std::erase_if(table, [ctx](const auto& entry) { return entry.second.owner == ctx; });
}

}  // namespace NodeCompat::Qjs
