/*
 * Connects the WebSocket client manager to script. Installation evaluates an embedded bootstrap
 * script, which gets the native functions through a temporary global and returns the classes and a
 * dispatch function. A script's create call makes a client and binds its id to the script object;
 * sends and closes then go straight to the manager by id. Events come back when the event loop
 * drains them: each is matched to its binding by id, context and generation and passed to
 * dispatch, and a close event ends the binding. The bindings and dispatchers are per thread, so a
 * context has to be installed, drained and cleaned up on the same thread.
 */
#include "nodecompat/net/websocket_globals.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/utf.h"
#include "engine/context.h"
#include "engine/value.h"
#include "nodecompat/core/builtin_script.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/net/websocket_mgr.h"

// Defined by the embedded-file table packed into this library.
extern "C" bool nodecompat_websocket_vfs_linked();

namespace NodeCompat::Qjs {

namespace {

constexpr char kScriptPath[] = "resources/js/nodecompat/websocket_bootstrap.js";
constexpr char kScriptName[] = "<nodecompat-websocket-bootstrap>";
constexpr char kNativeName[] = "__nodeCompatWebSocketNative";

// Ties a client id to its script object. The generation tells this client from another one that
// carries the same id, so an event of the other is not delivered here.
struct WebSocketBinding {
  JSContext* context = nullptr;
  uint64_t generation = 0;
  qjs::Value socket;  // keeps the script object alive until its close event
};

// Per script thread: every context is used on one thread only.
thread_local std::unordered_map<JSContext*, qjs::Value> websocket_dispatchers;
// Keyed by client id. native_create adds an entry together with a loop handle token, and
// release_binding removes both.
thread_local std::unordered_map<int32_t, WebSocketBinding> websocket_bindings;

// Leaves the error pending and returns to the caller instead of unwinding. The natives below are
// registered with the engine directly, with no adapter to catch a C++ exception, so they report
// failure by return value.
JSValue throw_typed(JSContext* ctx, const char* constructor, const char* code, const char* message) {
  NodeErrorInfo info;
  info.constructor_name = constructor;
  info.code = code;
  info.message = message;
  return throw_error_info(ctx, info);
}

// Applies the script's own string conversion, which can run script code and throw; false then
// leaves that exception pending. The length is passed along, so text with embedded zero characters
// is kept whole.
bool to_string(JSContext* ctx, JSValueConst value, std::string* out) {
  size_t len = 0;
  const char* text = JS_ToCStringLen(ctx, &len, value);
  if (!text) return false;
  out->assign(text, len);
  JS_FreeCString(ctx, text);
  return true;
}

// False can come with a pending exception (a throwing getter or conversion) or without one (not an
// array), and `out` may already hold some items. native_create handles both by clearing the
// exception and dropping its options.
bool read_protocols(JSContext* ctx, JSValueConst array, std::vector<std::string>* out) {
  if (!JS_IsArray(array)) return false;
  int64_t length = 0;
  if (JS_GetLength(ctx, array, &length) < 0 || length < 0) return false;
  for (int64_t i = 0; i < length; ++i) {
    qjs::Value item(ctx, JS_GetPropertyInt64(ctx, array, i));
    std::string text;
    if (JS_IsException(item.get()) || !to_string(ctx, item.get(), &text)) return false;
    out->push_back(std::move(text));
  }
  return true;
}

bool read_headers(JSContext* ctx, JSValueConst object, std::unordered_map<std::string, std::string>* out) {
  if (!JS_IsObject(object)) return false;
  JSPropertyEnum* props = nullptr;
  uint32_t count = 0;
  // Only own, enumerable, string-keyed properties count as headers; inherited and symbol keys are
  // skipped.
  if (JS_GetOwnPropertyNames(ctx, &props, &count, object, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) return false;
  bool ok = true;
  // A failure ends the loop through `ok` instead of returning, so the property list is still freed
  // below.
  for (uint32_t i = 0; i < count && ok; ++i) {
    std::string name, value;
    qjs::Value key(ctx, JS_AtomToString(ctx, props[i].atom));
    qjs::Value item(ctx, JS_GetProperty(ctx, object, props[i].atom));
    ok = !JS_IsException(item.get()) && to_string(ctx, key.get(), &name) && to_string(ctx, item.get(), &value);
    if (ok) (*out)[name] = value;
  }
  JS_FreePropertyEnum(ctx, props, count);
  return ok;
}

JSValue native_create(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  // The arguments are the script socket object, the URL, the array of protocols and the object of
  // headers.
  if (argc < 4 || !JS_IsObject(argv[0]) || !JS_IsString(argv[1])) {
    return throw_typed(ctx, "TypeError", "ERR_INVALID_ARG_TYPE", "Invalid WebSocket native create arguments");
  }
  WebSocketClientOptions options;
  if (!to_string(ctx, argv[1], &options.url)) return JS_EXCEPTION;
  if (!read_protocols(ctx, argv[2], &options.protocols) || !read_headers(ctx, argv[3], &options.headers)) {
    // Drops whatever a getter or conversion threw, so that the script sees the one TypeError
    // below. When nothing is pending this does no harm.
    JS_FreeValue(ctx, JS_GetException(ctx));
    return throw_typed(ctx, "TypeError", "ERR_INVALID_ARG_TYPE", "Invalid WebSocket protocols or headers");
  }
  const int32_t id = WebSocketMgr::CreateClient(options, ctx);
  if (id == 0) return throw_typed(ctx, "Error", "ERR_WEBSOCKET_INIT", "WebSocket native client could not be created");
  // Events are matched by generation, so a client without one could not be served; it is destroyed
  // here because no binding exists yet that would lead to its removal.
  const auto generation = WebSocketMgr::GetGeneration(id, ctx);
  if (!generation) {
    WebSocketMgr::DestroyClient(id);
    return throw_typed(ctx, "Error", "ERR_WEBSOCKET_INIT", "WebSocket native generation is unavailable");
  }
  // The binding and the handle token must carry the same id and generation, since release_binding
  // gives the token back with the values stored here.
  websocket_bindings[id] = WebSocketBinding{ctx, *generation, qjs::Value::dup(ctx, argv[0])};
  register_handle_token(ctx, HandleKind::WebSocket, id, true, true, *generation);
  return JS_NewInt32(ctx, id);
}

JSValue native_send_text(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  int32_t id = 0;
  // A missing id converts to 0, the number CreateClient returns on failure, so it names no client.
  if (JS_ToInt32(ctx, &id, argc > 0 ? argv[0] : JS_UNDEFINED) < 0) return JS_EXCEPTION;
  std::string text;
  if (!to_string(ctx, argc > 1 ? argv[1] : JS_UNDEFINED, &text)) return JS_EXCEPTION;
  // A text frame must be UTF-8: a peer closes the connection over a lone surrogate's form.
  replace_lone_surrogates(text);
  // In the WebSocket protocol opcode 1 is a text frame and opcode 2, used by native_send_binary, a
  // binary one.
  return JS_NewBool(ctx, WebSocketMgr::Send(id, 1, text.data(), text.size()));
}

JSValue native_send_binary(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  int32_t id = 0;
  if (JS_ToInt32(ctx, &id, argc > 0 ? argv[0] : JS_UNDEFINED) < 0) return JS_EXCEPTION;
  JSValueConst data = argc > 1 ? argv[1] : JS_UNDEFINED;
  // Points into memory owned by the script's buffer, with no copy made. It stays valid up to the
  // Send below because the argument keeps the buffer alive and no script code runs in between.
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  bool ok = false;
  // A detached buffer gives no bytes and a pending exception; an empty one may give none
  // without it.
  auto buffer_bytes = [ctx](JSValueConst buffer, size_t* size) -> std::optional<const uint8_t*> {
    const uint8_t* base = JS_GetArrayBuffer(ctx, size, buffer);
    if (!base && JS_HasException(ctx)) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      return std::nullopt;
    }
    return base;
  };
  if (JS_IsArrayBuffer(data)) {
    if (auto base = buffer_bytes(data, &length)) {
      bytes = *base;
      ok = true;
    }
  } else if (JS_GetTypedArrayType(data) >= 0) {
    size_t offset = 0, view_length = 0, element = 0;
    qjs::Value buffer(ctx, JS_GetTypedArrayBuffer(ctx, data, &offset, &view_length, &element));
    size_t buffer_length = 0;
    if (JS_IsException(buffer.get())) {
      JS_FreeValue(ctx, JS_GetException(ctx));
    } else if (auto base = buffer_bytes(buffer.get(), &buffer_length);
               base && offset <= buffer_length && view_length <= buffer_length - offset) {
      // The offset is compared before it is subtracted, so the unsigned difference cannot wrap.
      // For a view of 8 bytes at offset 4 in a 16-byte buffer, 4 <= 16 and 8 <= 12 hold, and bytes
      // 4 to 11 are sent. An empty buffer may have a null base, to which no offset is added.
      bytes = *base ? *base + offset : nullptr;
      length = view_length;
      ok = true;
    }
  }
  if (!ok) {
    return throw_typed(ctx, "TypeError", "ERR_INVALID_ARG_TYPE", "WebSocket binary data must be an ArrayBuffer view");
  }
  return JS_NewBool(ctx, WebSocketMgr::Send(id, 2, bytes, length));
}

JSValue native_close(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  int32_t id = 0;
  if (JS_ToInt32(ctx, &id, argc > 0 ? argv[0] : JS_UNDEFINED) < 0) return JS_EXCEPTION;
  // The value -1 tells CloseClient that the script gave no code; an explicit undefined counts as
  // not given.
  int32_t code = -1;
  if (argc > 1 && !JS_IsUndefined(argv[1]) && JS_ToInt32(ctx, &code, argv[1]) < 0) return JS_EXCEPTION;
  std::string reason;
  if (argc > 2 && !to_string(ctx, argv[2], &reason)) return JS_EXCEPTION;
  return JS_NewBool(ctx, WebSocketMgr::CloseClient(id, code, reason));
}

JSValue native_buffered_amount(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  int32_t id = 0;
  if (JS_ToInt32(ctx, &id, argc > 0 ? argv[0] : JS_UNDEFINED) < 0) return JS_EXCEPTION;
  // A script number holds integers exactly up to 2^53, while an int32 result would cut off large
  // amounts.
  return JS_NewFloat64(ctx, static_cast<double>(WebSocketMgr::BufferedAmount(id)));
}

qjs::Value build_native_object(JSContext* ctx) {
  qjs::Value native = qjs::Value::checked(ctx, JS_NewObject(ctx));
  struct Entry {
    const char* name;
    JSCFunction* fn;
    int length;
  };
  for (const Entry& e : {Entry{"create", &native_create, 4}, Entry{"sendText", &native_send_text, 2},
                         Entry{"sendBinary", &native_send_binary, 2}, Entry{"close", &native_close, 3},
                         Entry{"bufferedAmount", &native_buffered_amount, 1}}) {
    JSValue fn = JS_NewCFunction2(ctx, e.fn, e.name, e.length, JS_CFUNC_generic, 0);
    // JS_SetPropertyStr takes over the function value whether or not it succeeds, so it is not
    // freed here.
    if (JS_IsException(fn) || JS_SetPropertyStr(ctx, native.get(), e.name, fn) < 0) throw qjs::exception(ctx);
  }
  return native;
}

qjs::Value eval_bootstrap(JSContext* ctx) {
  // A missing script table is reported as a plain C++ error, with no script exception pending.
  if (!nodecompat_websocket_vfs_linked()) throw std::runtime_error("the WebSocket bootstrap script is not linked");
  return eval_embedded_script(ctx, kScriptPath, kScriptName);
}

qjs::Value new_string(JSContext* ctx, const std::string& text) {
  return qjs::Value::checked(ctx, JS_NewStringLen(ctx, text.data(), text.size()));
}

// The buffer's memory comes from js_malloc, so it has to be resized and freed by the same runtime
// allocator. js_realloc_rt frees when the size is 0, which lets one function serve both.
void* realloc_array_buffer(JSRuntime* rt, void*, void* ptr, size_t size) { return js_realloc_rt(rt, ptr, size); }

// An ArrayBuffer holding a copy of `bytes`, as JS_NewArrayBufferCopy makes it but without
// zeroing the memory the copy then fills: a large message is written once, not twice.
JSValue new_array_buffer(JSContext* ctx, const std::string& bytes) {
  // At least one byte is requested, because a request for none may return null and would then look
  // like running out of memory.
  auto* data = static_cast<uint8_t*>(js_malloc(ctx, std::max<size_t>(bytes.size(), 1)));
  if (!data) return JS_EXCEPTION;
  std::memcpy(data, bytes.data(), bytes.size());
  JSValue buffer = JS_NewArrayBuffer(ctx, data, bytes.size(), 0, &realloc_array_buffer, nullptr, false);
  // The buffer takes over the memory only on success; after a failure it is still ours to free.
  if (JS_IsException(buffer)) js_free(ctx, data);
  return buffer;
}

// Calls dispatch(socket, kind, ...) for one event, the kind as its WebSocketEventKind number.
// The arguments by kind: open (protocol, extensions), message (data, binary), error (error),
// close (code, reason, wasClean).
JSValue call_dispatch(JSContext* ctx, JSValueConst dispatch, JSValueConst socket, const WebSocketEvent& event) {
  // `args` only borrows its values, so strings, buffers and errors need an owner here until the
  // call returns. Numbers and booleans are not reference counted and go in directly. The longest
  // list is that of a close: socket, kind, code, reason and wasClean, which fills all five places.
  qjs::Value owned[3];
  JSValueConst args[5] = {socket, JS_NewInt32(ctx, static_cast<int32_t>(event.kind))};
  int argc = 2;
  switch (event.kind) {
    case WebSocketEventKind::Open:
      args[argc++] = (owned[0] = new_string(ctx, event.protocol)).get();
      args[argc++] = (owned[1] = new_string(ctx, event.extensions)).get();
      break;
    case WebSocketEventKind::Message: {
      // A binary message reaches the script as an ArrayBuffer, any other opcode as a string.
      const bool binary = event.opcode == 2;
      owned[0] = qjs::Value::checked(
          ctx, binary ? new_array_buffer(ctx, event.data) : JS_NewStringLen(ctx, event.data.data(), event.data.size()));
      args[argc++] = owned[0].get();
      args[argc++] = JS_NewBool(ctx, binary);
      break;
    }
    case WebSocketEventKind::Error: {
      NodeErrorInfo info;
      // Empty fields get general defaults, so the script's error has a message, code and syscall
      // in every case. The code is settled before errno_from_code, which takes it as input.
      info.message = event.message.empty() ? "WebSocket error" : event.message;
      info.code = event.code.empty() ? "ERR_WEBSOCKET" : event.code;
      info.syscall = event.syscall.empty() ? "websocket" : event.syscall;
      info.errno_value = errno_from_code(info.code, event.error_number);
      info.address = event.address;
      // Port 0 means none is known, so the field is left unassigned.
      if (event.port != 0) info.port = event.port;
      args[argc++] = (owned[0] = qjs::Value::checked(ctx, new_error_value(ctx, info))).get();
      break;
    }
    default:  // Close: BufferedAmount events are never dispatched
      args[argc++] = JS_NewInt32(ctx, event.close_code);
      args[argc++] = (owned[0] = new_string(ctx, event.reason)).get();
      args[argc++] = JS_NewBool(ctx, event.was_clean);
      break;
  }
  return call_script(ctx, dispatch, JS_UNDEFINED, argc, args);
}

// Does nothing for an unknown id, so a repeated release is harmless. The token goes first because
// its context and generation are read from the entry that is then erased.
void release_binding(int32_t id) {
  auto it = websocket_bindings.find(id);
  if (it == websocket_bindings.end()) return;
  release_handle_token(it->second.context, HandleKind::WebSocket, id, it->second.generation);
  websocket_bindings.erase(it);
}

}  // namespace

void install_websocket_globals(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return;
  JSContext* ctx = context->ctx;
  // The dispatcher entry doubles as the mark of a finished installation, so a second call changes
  // nothing.
  if (websocket_dispatchers.count(ctx)) return;
  qjs::Value global(ctx, JS_GetGlobalObject(ctx));
  {
    qjs::Value native = build_native_object(ctx);
    // The property must be configurable, or the deletion after the bootstrap would fail and leave
    // the natives visible to scripts.
    if (JS_DefinePropertyValueStr(ctx, global.get(), kNativeName, native.release(), JS_PROP_CONFIGURABLE) < 0) {
      throw qjs::exception(ctx);
    }
  }
  qjs::Value result;
  try {
    result = eval_bootstrap(ctx);
  } catch (...) {
    JS_DeleteProperty(ctx, global.get(), JS_NewAtom(ctx, kNativeName), 0);
    throw;
  }
  // The natives stay reachable only from inside the script's closure.
  const JSAtom native_atom = JS_NewAtom(ctx, kNativeName);
  JS_DeleteProperty(ctx, global.get(), native_atom, 0);
  JS_FreeAtom(ctx, native_atom);
  if (JS_IsException(result.get())) throw qjs::exception(ctx);
  // Defined as writable and configurable but not enumerable, like the built-in globals, so scripts
  // can replace them and they do not show up in a for-in loop.
  for (const char* name : {"DOMException", "Event", "EventTarget", "MessageEvent", "CloseEvent", "Blob", "WebSocket"}) {
    qjs::Value value = result[name];
    if (JS_DefinePropertyValueStr(ctx, global.get(), name, value.release(), JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) < 0) {
      throw qjs::exception(ctx);
    }
  }
  // Stored last: if an earlier step throws, no entry exists and a later call runs the installation
  // again.
  websocket_dispatchers[ctx] = result["dispatch"];
}

void add_websocket_exports(const std::shared_ptr<qjs::Context>& context, JSValueConst module) {
  if (!context) return;
  JSContext* ctx = context->ctx;
  qjs::Value global(ctx, JS_GetGlobalObject(ctx));
  // Where the globals are lazy, the first read installs them (and keeps what a script
  // assigned already); elsewhere they are installed here.
  if (qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, global.get(), "MessageEvent")).isUndefined())
    install_websocket_globals(context);
  // The values are read from the global object, so the module exports the same constructors a
  // script sees there, replaced ones included.
  for (const char* name : {"WebSocket", "MessageEvent", "CloseEvent"}) {
    qjs::Value value = global[name];
    if (JS_SetPropertyStr(ctx, module, name, value.release()) < 0) throw qjs::exception(ctx);
  }
}

// Delivers the waiting events of one context in order and returns how many were taken, including
// those that reached no handler. A context without an installed dispatcher returns 0 and leaves
// its events in the manager.
int drain_websocket_events(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return 0;
  JSContext* ctx = context->ctx;
  auto d = websocket_dispatchers.find(ctx);
  if (d == websocket_dispatchers.end()) return 0;
  // A local copy, so that the calls below do not depend on the map entry, which cleanup erases.
  const qjs::Value dispatch = d->second;
  std::vector<WebSocketEvent> events = WebSocketMgr::TakeEvents(ctx);
  // What the handlers send leaves when the drain ends, one write per client.
  struct HeldSendsScope {
    HeldSendsScope() { WebSocketMgr::HoldSends(); }
    // Running in a destructor, the flush also happens when an exception leaves the loop, so sends
    // are not left held.
    ~HeldSendsScope() { WebSocketMgr::FlushHeldSends(); }
  } held_sends;
  int count = 0;
  for (WebSocketEvent& event : events) {
    ++count;
    if (event.kind == WebSocketEventKind::BufferedAmount) continue;
    // Looked up afresh for every event, since the handler of an earlier one may have changed the
    // map. An event of generation 6 is not delivered to a binding of generation 7, even though the
    // id is the same.
    auto it = websocket_bindings.find(event.client_id);
    const bool bound = it != websocket_bindings.end() && it->second.context == ctx &&
                       it->second.generation == event.generation;
    if (bound) {
      // Holds its own reference, so the object survives the call even if the handler causes the
      // binding to be released.
      const qjs::Value socket = it->second.socket;
      try {
        qjs::Value result(ctx, call_dispatch(ctx, dispatch.get(), socket.get(), event));
        // An error thrown by the handler arrives as a return value, while one from building the
        // arguments arrives as a C++ exception. Both are reported the same way, and the following
        // events are still delivered unless reporting itself unwinds.
        if (JS_IsException(result.get())) report_uncaught_exception(ctx);
      } catch (const qjs::exception&) {
        report_uncaught_exception(ctx);
      }
    }
    // The binding is given up only after dispatch has run, so the close handler still has its
    // socket object.
    if (event.kind == WebSocketEventKind::Close) {
      if (bound) release_binding(event.client_id);
      WebSocketMgr::DestroyClient(event.client_id);
    }
  }
  return count;
}

bool websocket_has_pending_work(JSContext* ctx) { return ctx && WebSocketMgr::HasPendingWork(ctx); }

// INT64_MAX stands for no deadline when there is no context.
int64_t websocket_next_timeout_ms(JSContext* ctx) { return ctx ? WebSocketMgr::NextTimeout(ctx) : INT64_MAX; }

// Must run while the context is still alive, because both maps hold script values that are
// released through it. The manager lets go of the owner first, then the bindings and the
// dispatcher go.
void cleanup_websocket_context(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return;
  JSContext* ctx = context->ctx;
  WebSocketMgr::ReleaseOwner(ctx);
  // The ids are collected first because release_binding erases from the map, which would
  // invalidate the iterator of a loop over it.
  std::vector<int32_t> ids;
  for (const auto& [id, binding] : websocket_bindings) {
    if (binding.context == ctx) ids.push_back(id);
  }
  for (int32_t id : ids) release_binding(id);
  websocket_dispatchers.erase(ctx);
}

// Hands the event loop the four functions through which it drives this module: draining, the check
// for pending work, the next deadline and cleanup.
void install_websocket_loop_hooks() {
  LoopModuleHooks hooks;
  hooks.drain = &drain_websocket_events;
  hooks.has_pending_work = &websocket_has_pending_work;
  hooks.next_timeout_ms = &websocket_next_timeout_ms;
  hooks.cleanup = &cleanup_websocket_context;
  set_loop_module_hooks(LoopModule::WebSocket, hooks);
}

}  // namespace NodeCompat::Qjs
