// The net module object, its per-context state and the routines its classes share.
#include <stdexcept>

#include "nodecompat/core/builtin_script.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/net/net_address_api.h"
#include "nodecompat/net/net_bindings.h"

// Defined by the embedded-file table of this library (js/); naming it keeps the table linked.
extern "C" bool nodecompat_net_vfs_linked();

namespace NodeCompat::Qjs {

// The table is per thread, so a context's state is found only on the thread that created it.
// States sit behind unique_ptr, so a NetModuleState* stays valid while the table grows and until
// its entry is erased.
std::unordered_map<JSContext*, std::unique_ptr<NetModuleState>>& net_module_states() {
  thread_local std::unordered_map<JSContext*, std::unique_ptr<NetModuleState>> table;
  return table;
}

// Keyed by the NetMgr id alone, so contexts that share a thread share this table, and handing out
// a script object needs an owner check first. Ids are not reused, so an id kept past its binding
// finds nothing rather than a newer socket.
std::unordered_map<int32_t, std::unique_ptr<NetSocketBinding>>& net_socket_bindings() {
  thread_local std::unordered_map<int32_t, std::unique_ptr<NetSocketBinding>> table;
  return table;
}

std::unordered_map<int32_t, std::unique_ptr<NetServerBinding>>& net_server_bindings() {
  thread_local std::unordered_map<int32_t, std::unique_ptr<NetServerBinding>> table;
  return table;
}

std::unordered_map<JSContext*, std::vector<NetPendingClose>>& net_pending_closes() {
  thread_local std::unordered_map<JSContext*, std::vector<NetPendingClose>> table;
  return table;
}

NetModuleState* find_net_module_state(JSContext* ctx) {
  auto& table = net_module_states();
  auto it = table.find(ctx);
  return it == table.end() ? nullptr : it->second.get();
}

NetCtx net_context_of(JSContext* ctx) {
  NetModuleState* state = find_net_module_state(ctx);
  return state ? state->context : NetCtx();
}

namespace {

// JS_CFUNC_constructor makes a plain call without `new` throw a TypeError. JS_SetConstructor ties
// constructor and prototype to each other, so the prototype lives on after its local handle is
// dropped here.
qjs::Value new_class_constructor(const NetCtx& context, JSCFunction* native, const char* name, int length) {
  JSContext* ctx = context->ctx;
  qjs::Value constructor = qjs::Value::checked(ctx, JS_NewCFunction2(ctx, native, name, length, JS_CFUNC_constructor, 0));
  qjs::Value prototype = qjs::Value::checked(ctx, JS_NewObject(ctx));
  JS_SetConstructor(ctx, constructor.get(), prototype.get());
  return constructor;
}

qjs::Value class_prototype(JSContext* ctx, const qjs::Value& constructor) {
  if (!constructor.isObject()) return {};
  return qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, constructor.get(), "prototype"));
}

}  // namespace

// Builds the state once per context: a second call finds it and returns, which keeps the class
// identities stable. The state enters the table last, so a throw from an earlier step leaves no
// half-built entry and the next call starts over.
void ensure_net_module_state(const NetCtx& context) {
  if (!context || find_net_module_state(context->ctx)) return;
  if (!nodecompat_net_vfs_linked()) throw std::runtime_error("the net module scripts are not linked");
  auto state = std::make_unique<NetModuleState>();
  state->context = context;
  state->socketConstructor = new_class_constructor(context, &socket_constructor, "Socket", 1);
  inherit_duplex(context, state->socketConstructor.get());
  state->serverConstructor = new_class_constructor(context, &server_constructor, "Server", 2);
  inherit_event_emitter(context, state->serverConstructor.get());
  state->defer = eval_builtin_script(context->ctx, "net_defer");
  state->autoDestroy = eval_builtin_script(context->ctx, "net_auto_destroy");
  net_module_states().emplace(context->ctx, std::move(state));
}

qjs::Value socket_class_prototype(const NetCtx& context) {
  NetModuleState* state = context ? find_net_module_state(context->ctx) : nullptr;
  return state ? class_prototype(context->ctx, state->socketConstructor) : qjs::Value();
}

qjs::Value server_class_prototype(const NetCtx& context) {
  NetModuleState* state = context ? find_net_module_state(context->ctx) : nullptr;
  return state ? class_prototype(context->ctx, state->serverConstructor) : qjs::Value();
}

// Each call gives a fresh exports object, but the classes come from the stored state, so
// `instanceof` agrees between two exports objects of one context.
qjs::Value build_net_module(const NetCtx& context) {
  if (!context) return {};
  ensure_net_module_state(context);
  JSContext* ctx = context->ctx;
  qjs::Value exports = qjs::Value::checked(ctx, JS_NewObject(ctx));
  install_net_address_api(ctx, exports.get());
  if (NetModuleState* state = find_net_module_state(ctx)) {
    exports.set("Socket", state->socketConstructor);
    exports.set("Stream", state->socketConstructor);
    exports.set("Server", state->serverConstructor);
    exports.set("createConnection", make_create_connection(context));
    // Reads the function back instead of making a second one, so `net.connect ===
    // net.createConnection` holds.
    exports.set("connect", exports["createConnection"]);
    exports.set("createServer", make_create_server(context));
  }
  return exports;
}

NetSocketBinding* find_socket_binding(int32_t id) {
  auto& table = net_socket_bindings();
  auto it = table.find(id);
  return it == table.end() ? nullptr : it->second.get();
}

NetServerBinding* find_server_binding(int32_t id) {
  auto& table = net_server_bindings();
  auto it = table.find(id);
  return it == table.end() ? nullptr : it->second.get();
}

// Gives an empty value for an unknown id and also for a socket of another context, so that one
// context is not handed another's object.
qjs::Value socket_object_by_id(JSContext* ctx, int32_t id) {
  NetSocketBinding* binding = find_socket_binding(id);
  return binding && binding->owner == ctx ? binding->socket : qjs::Value();
}

qjs::Value server_object_by_id(JSContext* ctx, int32_t id) {
  NetServerBinding* binding = find_server_binding(id);
  return binding && binding->owner == ctx ? binding->server : qjs::Value();
}

// Takes over both handles: JS_DefinePropertyGetSet frees the getter and setter it is given, on
// failure too, hence release() and no cleanup here. With no setter object the property is
// read-only, and an assignment in strict mode throws.
void define_accessor(JSContext* ctx, const qjs::Value& object, const char* name, qjs::Value getter,
                     qjs::Value setter) {
  const JSAtom atom = JS_NewAtom(ctx, name);
  const int r = JS_DefinePropertyGetSet(ctx, object.get(), atom, getter.release(),
                                        setter.isObject() ? setter.release() : JS_UNDEFINED,
                                        JS_PROP_CONFIGURABLE | JS_PROP_ENUMERABLE);
  JS_FreeAtom(ctx, atom);
  if (r < 0) throw qjs::exception(ctx);
}

qjs::Value hold_value(JSContext* ctx, JSValue value) { return qjs::Value::checked(ctx, JS_DupValue(ctx, value)); }

// A script exception ends here as a report instead of reaching the native caller, which goes on
// with its next step.
void call_reported(JSContext* ctx, JSValueConst function, std::initializer_list<JSValueConst> args) {
  JSValue r = call_script(ctx, function, JS_UNDEFINED, static_cast<int>(args.size()), const_cast<JSValueConst*>(args.begin()));
  if (JS_IsException(r)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, r);
  }
}

// A missing or non-callable method is skipped silently, while a getter that throws is reported
// like a throwing call. `fn` is an owned reference and has to outlive the call, so it is freed
// last.
void call_method_reported(JSContext* ctx, const qjs::Value& object, const char* method,
                          std::initializer_list<JSValueConst> args) {
  JSValue fn = JS_GetPropertyStr(ctx, object.get(), method);
  if (JS_IsException(fn)) {
    report_uncaught_exception(ctx);
    return;
  }
  if (JS_IsFunction(ctx, fn)) {
    JSValue r =
        call_script(ctx, fn, object.get(), static_cast<int>(args.size()), const_cast<JSValueConst*>(args.begin()));
    if (JS_IsException(r)) {
      report_uncaught_exception(ctx);
    } else {
      JS_FreeValue(ctx, r);
    }
  }
  JS_FreeValue(ctx, fn);
}

void emit_reported(JSContext* ctx, JSValueConst target, const char* name, std::initializer_list<JSValueConst> args) {
  JSValue r = emit_script_event(ctx, target, name, static_cast<int>(args.size()), const_cast<JSValueConst*>(args.begin()));
  if (JS_IsException(r)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, r);
  }
}

// Wraps native work as a script function that ignores its arguments and returns null, so it can go
// where a callback is expected, such as defer_call. The function owns `body` and its captures.
qjs::Value make_native_task(const NetCtx& context, std::function<void(JSContext*)> body, const char* name) {
  return context->newFunction(
      [body = std::move(body)](qjs::Context& c, NetArgs) -> qjs::Value {
        body(c.ctx);
        return qjs::Value(c.ctx, JS_NULL);
      },
      name, 0);
}

qjs::Value error_value_of(JSContext* ctx, const NodeErrorInfo& info) {
  return qjs::Value::checked(ctx, new_error_value(ctx, info));
}

// Hands the function to the net_defer script, which decides when it runs. Without module state it
// runs at once, inside this call. Exceptions are reported, not thrown, either way.
void defer_call(const NetCtx& context, const qjs::Value& function) {
  JSContext* ctx = context->ctx;
  NetModuleState* state = find_net_module_state(ctx);
  if (state && state->defer.isFunction()) {
    call_reported(ctx, state->defer.get(), {function.get()});
  } else {
    call_reported(ctx, function.get(), {});
  }
}

void watch_abort_signal(const NetCtx& context, const qjs::Value& signal, const qjs::Value& handler) {
  JSContext* ctx = context->ctx;
  if (!signal.isObject()) return;
  qjs::Value aborted = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, signal.get(), "aborted"));
  // A signal that has already aborted fires no further event, so a listener would wait forever.
  // The handler goes through a microtask instead, so that it runs after the caller's current code
  // and not inside it.
  if (aborted.toBool()) {
    queue_microtask(context, handler, "net");
    return;
  }
  qjs::Value options = qjs::Value::checked(ctx, JS_NewObject(ctx));
  options.set("once", true);
  qjs::Value name = qjs::Value::checked(ctx, JS_NewString(ctx, "abort"));
  call_method_reported(ctx, signal, "addEventListener", {name.get(), handler.get(), options.get()});
}

qjs::Value make_address_object(JSContext* ctx, const NetAddress& address) {
  qjs::Value object = qjs::Value::checked(ctx, JS_NewObject(ctx));
  object.set("address", address.address);
  object.set("port", address.port);
  object.set("family", address.family == 6 ? "IPv6" : "IPv4");
  return object;
}

}  // namespace NodeCompat::Qjs
