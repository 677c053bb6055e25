// The Server class: an EventEmitter whose net members are natives bound to one NetMgr
// server id.
#include <stdexcept>

#include "engine/context.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/net/net_bindings.h"
#include "nodecompat/net/net_mgr.h"
#include "nodecompat/net/net_options.h"
#include "nodecompat/net/throw_node_error.h"

namespace NodeCompat::Qjs {

namespace {

qjs::Value js_string(JSContext* ctx, const char* text) { return qjs::Value::checked(ctx, JS_NewString(ctx, text)); }

// Runs the body as a microtask, so the script that made the call finishes its current step before
// any callback or event reaches it.
void queue_native(const NetCtx& context, std::function<void(JSContext*)> body, const char* label) {
  queue_microtask(context, make_native_task(context, std::move(body)), label);
}

// The task captures the server object, which keeps it alive until 'close' has been emitted even if
// the script has let go of it.
void queue_close_emit(const NetCtx& context, const qjs::Value& server, const char* label) {
  queue_native(context, [server](JSContext* cx) { emit_reported(cx, server.get(), "close", {}); }, label);
}

// Registers the handle that keeps the loop alive for one listen. An unref() made before the listen
// is honoured here through the binding's flag; without a binding the handle counts as referenced.
void register_server_handle(JSContext* ctx, int32_t id, uint64_t token) {
  const NetServerBinding* binding = find_server_binding(id);
  register_handle_token(ctx, HandleKind::NetServer, id, !(binding && binding->unreferenced), true, token);
}

// Parses the arguments, hands the listen to NetMgr and turns its outcome code into a handle, a
// thrown Node error or both a handle and a queued 'error' event. Returns the server, so calls can
// be chained.
qjs::Value server_listen(qjs::Context& c, int32_t id, NetArgs& args) {
  JSContext* ctx = c.ctx;
  const NetCtx context = net_context_of(ctx);
  ParsedListen parsed;
  // Throws on the first bad argument, before a listener is added or a socket opened, so the result
  // needs no check.
  parse_listen_args(context, args, parsed);
  NetServerBinding* binding = find_server_binding(id);
  if (!binding) throw std::runtime_error("server is no longer active");
  const qjs::Value server = binding->server;
  // With a signal that is already aborted nothing listens: the callback is not registered, and the
  // script sees only a 'close' event in a later microtask.
  if (parsed.signal.isObject() &&
      qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, parsed.signal.get(), "aborted")).toBool()) {
    queue_close_emit(context, server, "net");
    return server;
  }
  // Registered through `once`, so a second listen on the same server does not call this callback
  // again. It is added before the listen starts, ahead of the Listening event that NetMgr queues.
  if (parsed.callback.isFunction()) {
    call_method_reported(ctx, server, "once", {js_string(ctx, "listening").get(), parsed.callback.get()});
  }
  const int32_t outcome = NetMgr::Listen(id, parsed.listen);
  // Looked up again because the call to `once` can run script code, after which the earlier
  // pointer may no longer be valid.
  binding = find_server_binding(id);
  const NetServerSnapshot snap = NetMgr::ServerSnapshot(id);
  // The generation serves as the token of this listen's handle. A listen refused because the
  // server is listening or closing does not raise it, so the token of the running listen is
  // unchanged.
  if (binding && snap.found) binding->handleToken = snap.generation;
  const uint64_t token = binding ? binding->handleToken : 0;
  switch (outcome) {
    case 0:
      register_server_handle(ctx, id, token);
      if (!parsed.signal.isUndefined()) {
        // Closes only the listen it was given for, never a later one.
        qjs::Value handler = make_native_task(context, [id, token](JSContext*) {
          const NetServerSnapshot now = NetMgr::ServerSnapshot(id);
          if (now.found && now.generation == token && now.listening) NetMgr::CloseServer(id);
        });
        watch_abort_signal(context, parsed.signal, handler);
      }
      return server;
    case 2:
      throw_node_error(ctx, "Error", "ERR_SERVER_ALREADY_LISTEN",
                       "Listen method has been called more than once without closing");
    case 3:
      throw_node_error(ctx, "Error", "ERR_SERVER_NOT_RUNNING", "Server is closing");
    case 5:
    case 6:
      // Held until the queued 'error' is delivered, so the loop makes that turn.
      register_server_handle(ctx, id, token);
      return server;
    case 1:
      throw_node_error(ctx, "Error", "ERR_INVALID_ARG_VALUE", "The server is no longer known to the network layer");
    // Reached with outcome 4, the range check at the top of NetMgr::Listen.
    default:
      throw_node_error(ctx, "Error", "ERR_INVALID_ARG_VALUE",
                       "The listen port must be at most 65535 and the backlog at least 1");
  }
}

// Starts the close and arranges for the callback, if there is one. The 'close' event comes at once
// when no connection is open, otherwise after the last one has ended.
qjs::Value server_close(qjs::Context& c, int32_t id, NetArgs& args) {
  JSContext* ctx = c.ctx;
  const NetCtx context = net_context_of(ctx);
  NetServerBinding* binding = find_server_binding(id);
  if (!binding) return qjs::Value(ctx, JS_UNDEFINED);
  const qjs::Value server = binding->server;
  const int32_t r = NetMgr::CloseServer(id);
  // A closing server accepts no more: what is left to wait for is its connections, which
  // keep the loop alive by themselves while they have work.
  if (r == 0) deactivate_handle(ctx, HandleKind::NetServer, id, binding->handleToken);
  if (!args.empty() && args[0].isFunction()) {
    // For an unknown server or one that is not listening, no 'close' would follow, so the callback
    // gets ERR_SERVER_NOT_RUNNING instead. A server that is already closing (3) takes the other
    // branch, and the callback waits for the pending 'close'.
    if (r == 1 || r == 2) {
      queue_microtask(context, make_server_not_running_callback(context, args[0]), "net");
    } else {
      call_method_reported(ctx, server, "once", {js_string(ctx, "close").get(), args[0].get()});
    }
  }
  // Queues 'close' now if CloseServer found no connections and the server is Closed already; while
  // connections remain this does nothing.
  check_server_close(context, id);
  return server_object_by_id(ctx, id);
}

// Closes the server and returns a promise that is resolved by the 'close' event. It never rejects.
qjs::Value server_async_dispose(qjs::Context& c, int32_t id, NetArgs&) {
  JSContext* ctx = c.ctx;
  const NetCtx context = net_context_of(ctx);
  JSValue functions[2];
  qjs::Value promise = qjs::Value::checked(ctx, JS_NewPromiseCapability(ctx, functions));
  qjs::Value resolve(ctx, functions[0]);
  // Not called, but the capability hands over both functions, and this value is what frees the
  // second one.
  qjs::Value reject(ctx, functions[1]);
  NetServerBinding* binding = find_server_binding(id);
  const int32_t r = NetMgr::CloseServer(id);
  // When this call did not start a close, because the server is not listening or is closing
  // already, the promise resolves right away.
  if (!binding || r != 0) {
    call_reported(ctx, resolve.get(), {});
  } else {
    const qjs::Value server = binding->server;
    call_method_reported(ctx, server, "once", {js_string(ctx, "close").get(), resolve.get()});
    check_server_close(context, id);
  }
  return promise;
}

// Gives null when NetMgr has no address for the server; closing clears the bound address.
qjs::Value server_address(qjs::Context& c, int32_t id, NetArgs&) {
  if (auto address = NetMgr::ServerAddress(id)) return make_address_object(c.ctx, *address);
  return qjs::Value(c.ctx, JS_NULL);
}

qjs::Value server_get_connections(qjs::Context& c, int32_t id, qjs::Value callback) {
  JSContext* ctx = c.ctx;
  if (!callback.isFunction()) throw std::runtime_error("getConnections callback must be a function");
  const NetServerSnapshot snap = NetMgr::ServerSnapshot(id);
  // The count is taken at the time of the call, not when the callback runs, so connections that
  // open or end in between do not show. An unknown server counts as 0.
  const int32_t count = snap.found ? snap.connections : 0;
  queue_native(
      net_context_of(ctx),
      [callback, count](JSContext* cx) {
        // Node's callback order: the error first, always null here, then the count.
        call_reported(cx, callback.get(), {JS_NULL, JS_NewInt32(cx, count)});
      },
      "net");
  return server_object_by_id(ctx, id);
}

// A server that never listened has no keep-alive handle; ref and unref are remembered for
// the handle its listen makes.
qjs::Value server_ref(qjs::Context& c, int32_t id, NetArgs&) {
  if (NetServerBinding* binding = find_server_binding(id)) binding->unreferenced = false;
  LoopState* state = find_loop_state(c.ctx);
  // The handle table's key: the kind in the upper 32 bits, the id in the lower 32. The id goes
  // through uint32_t first, as a negative one would otherwise spread its sign into the kind's
  // half.
  const uint64_t key = (static_cast<uint64_t>(HandleKind::NetServer) << 32) | static_cast<uint32_t>(id);
  if (state && state->handles.count(key)) ref_handle(c.ctx, HandleKind::NetServer, id);
  return server_object_by_id(c.ctx, id);
}

qjs::Value server_unref(qjs::Context& c, int32_t id, NetArgs&) {
  // Kept in the binding so that register_server_handle sees it at the next listen; ref() clears it
  // again.
  if (NetServerBinding* binding = find_server_binding(id)) binding->unreferenced = true;
  unref_handle(c.ctx, HandleKind::NetServer, id);
  return server_object_by_id(c.ctx, id);
}

using Native = qjs::Value (*)(qjs::Context&, int32_t, NetArgs&);

// The id is captured, so the method acts on this server whatever `this` is: a `close` taken off
// the object and called alone still works.
qjs::Value bind_method(const NetCtx& context, int32_t id, Native native, const char* name) {
  return context->newFunction([id, native](qjs::Context& c, NetArgs args) { return native(c, id, args); }, name, 0);
}

// Puts the members on each server object itself, not on the prototype, because each is bound to
// one id. They hold only that id and look up the state at each call, so they keep working after
// the record is gone.
void install_server_members(const NetCtx& context, const qjs::Value& server, int32_t id) {
  JSContext* ctx = context->ctx;
  server.set("listen", bind_method(context, id, &server_listen, "listen"));
  server.set("close", bind_method(context, id, &server_close, "close"));
  server.set("address", bind_method(context, id, &server_address, "address"));
  server.set("getConnections",
             context->newFunction([id](qjs::Context& c, qjs::Value callback) {
               return server_get_connections(c, id, std::move(callback));
             }, "getConnections"));
  server.set("ref", bind_method(context, id, &server_ref, "ref"));
  server.set("unref", bind_method(context, id, &server_unref, "unref"));
  define_accessor(ctx, server, "listening", context->newFunction([id](qjs::Context& c) {
    const NetServerSnapshot snap = NetMgr::ServerSnapshot(id);
    return qjs::Value(c.ctx, JS_NewBool(c.ctx, snap.found && snap.listening));
  }, "listening", 0));
  define_accessor(
      ctx, server, "maxConnections",
      context->newFunction([id](qjs::Context& c) {
        const NetServerSnapshot snap = NetMgr::ServerSnapshot(id);
        // No limit is stored as a negative number and shown to the script as undefined.
        if (!snap.found || snap.maxConnections < 0) return qjs::Value(c.ctx, JS_UNDEFINED);
        return qjs::Value(c.ctx, JS_NewInt32(c.ctx, snap.maxConnections));
      }, "maxConnections", 0),
      context->newFunction([id](qjs::Context& c, qjs::Value value) {
        int32_t limit = -1;
        if (JS_ToInt32(c.ctx, &limit, value.get())) {
          // A value that cannot be converted, such as a symbol, leaves an exception pending. It is
          // dropped here so that the error thrown below is the one the script sees.
          JS_FreeValue(c.ctx, JS_GetException(c.ctx));
          // QuickJS writes 0 to the result when the conversion fails, which would pass as a valid
          // limit.
          limit = -1;
        }
        // Negative numbers are refused, so a script cannot go back to no limit through this
        // property once it has set one.
        if (limit < 0) throw std::runtime_error("maxConnections must be a non-negative integer");
        NetMgr::SetMaxConnections(id, limit);
      }, "maxConnections"));
  define_accessor(
      ctx, server, "dropMaxConnection",
      context->newFunction([id](qjs::Context& c) {
        NetServerBinding* binding = find_server_binding(id);
        // A separate flag tells a value that was set to false from one that was never set, which
        // reads as undefined.
        if (!binding || !binding->dropMaxConnectionSet) return qjs::Value(c.ctx, JS_UNDEFINED);
        return qjs::Value(c.ctx, JS_NewBool(c.ctx, binding->dropMaxConnection));
      }, "dropMaxConnection", 0),
      context->newFunction([id](qjs::Context&, qjs::Value value) {
        if (NetServerBinding* binding = find_server_binding(id)) {
          binding->dropMaxConnection = value.toBool() ? 1 : 0;
          binding->dropMaxConnectionSet = 1;
        }
      }, "dropMaxConnection"));
  qjs::Value symbol = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, context->global().get(), "Symbol"));
  qjs::Value dispose = symbol.isObject() ? symbol["asyncDispose"] : qjs::Value();
  // An engine without Symbol.asyncDispose gives no symbol here, and the server then simply lacks
  // the method.
  if (JS_IsSymbol(dispose.get())) {
    const JSAtom atom = JS_ValueToAtom(ctx, dispose.get());
    qjs::Value method = bind_method(context, id, &server_async_dispose, "[Symbol.asyncDispose]");
    // JS_DefinePropertyValue takes over the method value even when it fails, hence the release;
    // the atom stays ours and is freed before the result is checked. Without the enumerable flag
    // the method does not show up when the script lists the object's keys.
    const int r = JS_DefinePropertyValue(ctx, server.get(), atom, method.release(),
                                         JS_PROP_CONFIGURABLE | JS_PROP_WRITABLE);
    JS_FreeAtom(ctx, atom);
    if (r < 0) throw qjs::exception(ctx);
  }
}

// Splits (options?, listener?) as the constructor and createServer take them.
qjs::Value construct_server(const NetCtx& context, int argc, JSValueConst* argv, const qjs::Value& prototype) {
  JSContext* ctx = context->ctx;
  qjs::Value options;
  qjs::Value listener;
  // A function in first place is the listener, and the options stay undefined. Otherwise the first
  // argument is taken as options whatever its type, and a second argument that is not a function
  // is ignored.
  if (argc > 0 && JS_IsFunction(ctx, argv[0])) {
    listener = qjs::Value::dup(ctx, argv[0]);
  } else if (argc > 0) {
    options = qjs::Value::dup(ctx, argv[0]);
    if (argc > 1 && JS_IsFunction(ctx, argv[1])) listener = qjs::Value::dup(ctx, argv[1]);
  }
  qjs::Value blockList;
  if (options.isObject()) {
    blockList = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, options.get(), "blockList"));
    // Checked before build_server_object creates anything, so a bad blockList throws without
    // leaving a server record behind.
    validate_block_list_option(ctx, blockList.get());
  }
  const NetSocketOptions serverOptions = parse_server_options(ctx, options.get());
  return build_server_object(context, serverOptions, listener, blockList, prototype);
}

}  // namespace

// Called by the engine, which is C code, so no C++ exception may pass through it: whatever is
// thrown below becomes a pending JavaScript exception.
JSValue server_constructor(JSContext* ctx, JSValueConst new_target, int argc, JSValueConst* argv) {
  try {
    const NetCtx context = net_context_of(ctx);
    if (!context) return JS_ThrowInternalError(ctx, "net module is not initialized");
    // Read from new_target, so an instance of a class that extends Server gets that class's
    // prototype.
    qjs::Value prototype = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, new_target, "prototype"));
    return construct_server(context, argc, argv, prototype).release();
  } catch (...) {
    return qjs::detail::js_exception_from_current(ctx);
  }
}

qjs::Value make_create_server(const NetCtx& context) {
  return context->newFunction(
      [](qjs::Context& c, NetArgs args) -> qjs::Value {
        // Borrowed views of the arguments; `args` owns the values and outlives the call.
        std::vector<JSValueConst> argv;
        for (const qjs::Value& a : args) argv.push_back(a.get());
        // The empty prototype makes build_server_object fall back to the Server class's own.
        return construct_server(net_context_of(c.ctx), static_cast<int>(argv.size()), argv.data(), qjs::Value());
      },
      "createServer", 0);
}

// Creates the NetMgr server first, since its id is what the members and the binding are tied to,
// then the object, then the binding, and adds the listener last. Both the constructor and
// createServer end up here.
qjs::Value build_server_object(const NetCtx& context, const NetSocketOptions& options, const qjs::Value& listener,
                               const qjs::Value& blockList, const qjs::Value& prototype) {
  JSContext* ctx = context->ctx;
  const int32_t id = NetMgr::CreateServer(ctx, options);
  qjs::Value server = new_event_emitter(context);
  qjs::Value proto = prototype.isObject() ? prototype : server_class_prototype(context);
  if (proto.isObject() && JS_SetPrototype(ctx, server.get(), proto.get()) < 0) throw qjs::exception(ctx);
  install_server_members(context, server, id);
  auto binding = std::make_unique<NetServerBinding>();
  binding->serverId = id;
  binding->owner = ctx;
  const NetServerSnapshot snap = NetMgr::ServerSnapshot(id);
  binding->handleToken = snap.found ? snap.generation : 0;
  // The binding holds the server object, so events from the net layer can still reach it when the
  // script keeps no reference.
  binding->server = server;
  if (!blockList.isUndefined()) binding->blockList = blockList;
  net_server_bindings().emplace(id, std::move(binding));
  if (listener.isFunction()) {
    call_method_reported(ctx, server, "on", {js_string(ctx, "connection").get(), listener.get()});
  }
  return server;
}

// Gives close() a task that calls its callback with ERR_SERVER_NOT_RUNNING. The error is made only
// when the task runs.
qjs::Value make_server_not_running_callback(const NetCtx& context, const qjs::Value& callback) {
  return make_native_task(context, [callback](JSContext* ctx) {
    NodeErrorInfo info;
    info.code = "ERR_SERVER_NOT_RUNNING";
    info.message = "Server is not running";
    JSValue error = new_error_value(ctx, info);
    if (JS_IsException(error)) {
      // There is no caller to throw to inside a microtask, so a failure to make the error is
      // reported as uncaught.
      report_uncaught_exception(ctx);
      return;
    }
    call_reported(ctx, callback.get(), {error});
    JS_FreeValue(ctx, error);
  });
}

// Emits 'close' at most once for each listen, however often it is called. server_close and
// server_async_dispose call it without checking first, as it returns early while the server is not
// closed.
void check_server_close(const NetCtx& context, int32_t serverId) {
  if (serverId == 0 || !context) return;
  NetServerBinding* binding = find_server_binding(serverId);
  // The binding's functions and objects belong to its owner's context, so a call from another
  // context leaves them alone.
  if (!binding || binding->owner != context->ctx) return;
  const NetServerSnapshot snap = NetMgr::ServerSnapshot(serverId);
  if (!snap.found || !snap.closed) return;
  // Say a listen has generation 1: its close sets closeToken to 1 and further calls stop here. A
  // new listen raises the generation to 2, and its close is reported again.
  if (snap.generation == binding->closeToken) return;
  binding->closeToken = snap.generation;
  // Released with the token of the listen it was registered for, so the closed server no longer
  // holds the loop open.
  release_handle_token(context->ctx, HandleKind::NetServer, serverId, binding->handleToken);
  queue_close_emit(context, binding->server, "net.server.close");
}

}  // namespace NodeCompat::Qjs
