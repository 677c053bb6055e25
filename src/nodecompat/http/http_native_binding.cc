/*
 * Makes the native functions behind the http module, its servers and their upgraded sockets, and
 * lists the native names each script class binds with the argument shape of each. The functions
 * capture ids rather than entries and look the entry up at every call, so a script object that
 * outlives its server or connection finds nothing and gets undefined or null. Server options are
 * kept twice, as the script's own value and as a number for the manager. Stream callbacks are not
 * called directly but queued as engine jobs, which run after the current script.
 */
#include "nodecompat/http/http_native_binding.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_header_functions.h"
#include "nodecompat/http/http_header_lists.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/net/throw_node_error.h"

namespace NodeCompat::Qjs {

using qjs::Value;
using AF = ArgumentFamily;

// The family of a row must agree with the one its maker is built with: `validateHeaderValue` is
// TwoValues here and in its make_native_function call. The written size rejects an extra row at
// compile time, but a missing one leaves a default row at the end unnoticed.
const BoundNativeSpec kHttpModuleNatives[11] = {
    {"request", AF::AllValues},         {"get", AF::AllValues},
    {"__createAgent", AF::OneValue},    {"__defaultAgent", AF::None},
    {"__agentSnapshot", AF::OneValue},  {"__registerAgent", AF::TwoValues},
    {"__destroyAgent", AF::OneValue},   {"createServer", AF::AllValues},
    {"validateHeaderName", AF::AllValues}, {"validateHeaderValue", AF::TwoValues},
    {"setMaxIdleHTTPParsers", AF::OneValue}};

// The header functions at the front also open the server response's table; the rest cover the
// request's timeouts and socket settings, its stream hooks, and `abort`, `ref` and `unref`.
const BoundNativeSpec kClientRequestNatives[21] = {
    {"setHeader", AF::TwoValues},     {"getHeader", AF::OneValue},     {"hasHeader", AF::OneValue},
    {"getHeaderNames", AF::None},     {"getRawHeaderNames", AF::None}, {"getHeaders", AF::None},
    {"removeHeader", AF::OneValue},   {"appendHeader", AF::TwoValues}, {"setHeaders", AF::OneValue},
    {"flushHeaders", AF::None},       {"setTimeout", AF::AllValues},   {"clearTimeout", AF::None},
    {"setNoDelay", AF::AllValues},    {"setSocketKeepAlive", AF::AllValues}, {"onSocket", AF::OneValue},
    {"_write", AF::ThreeValues},      {"_final", AF::OneValue},        {"_destroy", AF::TwoValues},
    {"abort", AF::None},              {"ref", AF::None},               {"unref", AF::None}};

// Differs from the client request's table in the status, informational and trailer writers and in
// the two `_validate` hooks; it has no timeout, `abort` or `ref` entries.
const BoundNativeSpec kServerResponseNatives[20] = {
    {"setHeader", AF::TwoValues},     {"getHeader", AF::OneValue},     {"hasHeader", AF::OneValue},
    {"getHeaderNames", AF::None},     {"getRawHeaderNames", AF::None}, {"getHeaders", AF::None},
    {"removeHeader", AF::OneValue},   {"appendHeader", AF::TwoValues}, {"setHeaders", AF::OneValue},
    {"addTrailers", AF::OneValue},    {"writeHead", AF::AllValues},    {"flushHeaders", AF::None},
    {"writeContinue", AF::AllValues}, {"writeProcessing", AF::None},   {"writeEarlyHints", AF::AllValues},
    {"_validateWrite", AF::TwoValues}, {"_validateEnd", AF::None},     {"_write", AF::ThreeValues},
    {"_final", AF::OneValue},         {"_destroy", AF::TwoValues}};

// `ref` and `unref` are made by make_server_ref and the two connection closers by
// make_close_connections, all with the None family used here.
const BoundNativeSpec kServerNatives[9] = {
    {"listen", AF::AllValues},        {"address", AF::None},  {"close", AF::AllValues},
    {"closeIdleConnections", AF::None}, {"closeAllConnections", AF::None}, {"setTimeout", AF::AllValues},
    {"getConnections", AF::OneValue}, {"ref", AF::None},      {"unref", AF::None}};

// There is no `_read` row here, unlike in the table for upgraded sockets.
const BoundNativeSpec kClientSocketNatives[9] = {
    {"address", AF::None},          {"_write", AF::ThreeValues},   {"_final", AF::OneValue},
    {"_destroy", AF::TwoValues},    {"setNoDelay", AF::AllValues}, {"setKeepAlive", AF::AllValues},
    {"setTimeout", AF::AllValues},  {"ref", AF::None},             {"unref", AF::None}};

// Holds stream hooks only. `_read` and `_final` are made further down by make_upgraded_socket_read
// and make_upgraded_socket_final, with the same families.
const BoundNativeSpec kUpgradedSocketNatives[4] = {
    {"_read", AF::None}, {"_write", AF::ThreeValues}, {"_final", AF::OneValue}, {"_destroy", AF::TwoValues}};

// Turns a weak reference into an owning one for as long as the caller keeps the result. A throw
// replaces a null return, so callers can dereference the result at once.
std::shared_ptr<qjs::Context> locked_context(const std::weak_ptr<qjs::Context>& context) {
  std::shared_ptr<qjs::Context> held = context.lock();
  if (!held) throw std::runtime_error("the script context is gone");
  return held;
}

namespace {

Value null_value(JSContext* ctx) { return Value(ctx, JS_NULL); }
Value undefined_value(JSContext* ctx) { return Value(ctx, JS_UNDEFINED); }

// A held value, or undefined when it is empty.
Value held_or_undefined(JSContext* ctx, const Value& held) {
  // An empty Value also answers isUndefined, so the test covers both it and a real undefined, and
  // the caller gets an undefined made with the current context.
  return held.isUndefined() ? undefined_value(ctx) : held;
}

// The token is the generation the handle was registered with, passed on so that the registry can
// tell this handle from another with the same id.
bool set_handle_ref(JSContext* ctx, HandleKind kind, int32_t id, uint64_t token, bool ref) {
  return ref ? ref_handle_token(ctx, kind, id, token) : unref_handle_token(ctx, kind, id, token);
}

}  // namespace

Value make_set_max_idle_http_parsers(const ModuleCapture& capture) {
  // The parsers are not pooled: the value is only checked.
  return make_native_function<AF::OneValue>(
      *locked_context(capture.context), capture,
      [](ModuleCapture&, JSContext* ctx, Value max) -> Value {
        int32_t count = 0;
        // The conversion follows script rules: "8" counts as 8, while "abc" and 0.5 both become 0
        // and are refused by the check below.
        if (JS_ToInt32(ctx, &count, max.get()) < 0) {
          JS_FreeValue(ctx, JS_GetException(ctx));  // the RangeError takes its place
          count = 0;
        }
        if (count < 1) throw_node_error(ctx, make_out_of_range_error("maxIdleHTTPParsers must be greater than zero"));
        return undefined_value(ctx);
      },
      "setMaxIdleHTTPParsers");
}

// Stores the script's agent object under its id. The entry owns a reference, which
// `__destroyAgent` later drops.
Value make_register_agent(const ModuleCapture& capture) {
  return make_native_function<AF::TwoValues>(
      *locked_context(capture.context), capture,
      [](ModuleCapture&, JSContext* ctx, Value id, Value agent) -> Value {
        int32_t agent_id = 0;
        if (JS_ToInt32(ctx, &agent_id, id.get()) < 0) {
          // An id that cannot be converted registers nothing.
          JS_FreeValue(ctx, JS_GetException(ctx));
          return null_value(ctx);
        }
        // Registering the same id again replaces the earlier object. A value that is not an object
        // is ignored and leaves an earlier entry in place.
        if (agent.isObject()) http_thread_tables().http_agent_objects[agent_id] = HttpAgentObject{ctx, agent};
        return null_value(ctx);
      },
      "__registerAgent");
}

bool is_https_module(const ModuleCapture& capture) { return capture.protocol == "https:"; }

// The builder is passed in, so this code does not depend on how a server object is made. It is
// moved into the function and used again for each `createServer` call.
Value make_create_server(const ModuleCapture& capture, HttpServerBuilder builder) {
  return make_native_function<AF::AllValues>(
      *locked_context(capture.context), capture,
      [builder = std::move(builder)](ModuleCapture& cap, JSContext*, qjs::rest<Value>& args) -> Value {
        // The context is locked anew for each call, as the builder takes an owning pointer and the
        // capture is not relied on to provide one.
        return builder(locked_context(cap.context), args, is_https_module(cap));
      },
      "createServer");
}

// One maker serves both methods, with the flag fixed when the function is made. The call returns
// the server object, so script can chain it.
Value make_server_ref(const ObjectCapture& capture, bool ref) {
  return make_native_function<AF::None>(
      *locked_context(capture.context), capture,
      [ref](ObjectCapture& cap, JSContext* ctx) -> Value {
        HttpServerEntry* entry = find_server_record(cap.id);
        if (!entry) return undefined_value(ctx);
        // The wish is stored on the entry as well as applied to the handle, so the entry still
        // shows it when the registry call changes nothing; that call's result is not used.
        entry->ref = ref;
        set_handle_ref(ctx, HandleKind::HttpServer, cap.id, entry->generation, ref);
        return held_or_undefined(ctx, entry->server);
      },
      ref ? "ref" : "unref");
}

// The function captures just the server id, since closing needs neither the context nor the entry;
// an unknown id goes straight to the manager.
Value make_close_connections(const ObjectCapture& capture, bool all) {
  return make_native_function<AF::None>(
      *locked_context(capture.context), IdCapture{capture.id},
      [all](IdCapture& cap, JSContext* ctx) -> Value {
        if (all) {
          HttpMgr::CloseAllServerConnections(cap.id);
        } else {
          HttpMgr::CloseIdleServerConnections(cap.id);
        }
        return null_value(ctx);
      },
      all ? "closeAllConnections" : "closeIdleConnections");
}

// Reduces a script value to a whole number from 0 to 2147483647. For example, 1500.9 gives 1500,
// while -1, Infinity, NaN and the string "500" all give 0.
int32_t server_option_milliseconds(JSContext* ctx, JSValueConst value) {
  if (!JS_IsNumber(value)) return 0;
  double number = 0;
  if (JS_ToFloat64(ctx, &number, value) < 0) throw qjs::exception(ctx);
  // The range has to be checked before the cast, because converting a double that does not fit in
  // int32_t is undefined behaviour. A value that is too large becomes 0 and is not clamped to the
  // maximum.
  if (!std::isfinite(number) || number < 0 || number > 2147483647.0) return 0;
  return static_cast<int32_t>(number);
}

// Routes one number to the manager call for its option. There is no default case, so an index
// outside the enum does nothing, and a new enumerator needs its own case here.
void apply_server_option(int32_t server_id, ServerOptionIndex index, int32_t value) {
  switch (index) {
    case ServerOptionIndex::Timeout:
      HttpMgr::SetServerTimeout(server_id, value);
      break;
    case ServerOptionIndex::RequestTimeout:
      HttpMgr::SetServerRequestTimeout(server_id, value);
      break;
    case ServerOptionIndex::HeadersTimeout:
      HttpMgr::SetServerHeadersTimeout(server_id, value);
      break;
    case ServerOptionIndex::KeepAliveTimeout:
      HttpMgr::SetServerKeepAliveTimeout(server_id, value);
      break;
    case ServerOptionIndex::KeepAliveTimeoutBuffer:
      HttpMgr::SetServerKeepAliveTimeoutBuffer(server_id, value);
      break;
    case ServerOptionIndex::MaxRequestsPerSocket:
      // The test guards the unsigned cast: -1 would otherwise turn into 18446744073709551615.
      HttpMgr::SetServerMaxRequestsPerSocket(server_id, value > 0 ? static_cast<uint64_t>(value) : 0);
      break;
  }
}

// Reads the value stored on the server's entry and does not ask the manager. The result is
// undefined when the server is gone or the name has no stored value.
Value make_server_option_getter(const OptionAccessorCapture& capture) {
  return make_native_function<AF::None>(
      *locked_context(capture.context), capture,
      [](OptionAccessorCapture& cap, JSContext* ctx) -> Value {
        HttpServerEntry* entry = find_server_record(cap.serverId);
        if (!entry) return undefined_value(ctx);
        auto found = entry->optionValues.find(cap.name);
        return found == entry->optionValues.end() ? undefined_value(ctx) : found->second;
      },
      capture.name.c_str());
}

// Keeps the assigned value under the option's name and sends its numeric form to the manager.
// After assigning "abc", the getter returns "abc" while the manager has received 0.
Value make_server_option_setter(const OptionAccessorCapture& capture) {
  return make_native_function<AF::OneValue>(
      *locked_context(capture.context), capture,
      [](OptionAccessorCapture& cap, JSContext* ctx, Value value) -> Value {
        HttpServerEntry* entry = find_server_record(cap.serverId);
        // An assignment after the server's entry is gone is dropped without an error, and the
        // manager is not called either.
        if (!entry) return null_value(ctx);
        // The script reads back what it assigned; the manager gets a usable number.
        entry->optionValues[cap.name] = value;
        apply_server_option(cap.serverId, static_cast<ServerOptionIndex>(cap.optionIndex),
                            server_option_milliseconds(ctx, value.get()));
        return null_value(ctx);
      },
      capture.name.c_str());
}

// Finds a connection that has been upgraded, and returns null for one still speaking HTTP. The
// pointer is borrowed from the server's connection table, so use it at once and do not store it.
UpgradedSocketEntry* find_upgraded_connection(int32_t server_id, int32_t connection_id, uint64_t generation) {
  HttpServerEntry* server = find_server_record(server_id);
  if (!server) return nullptr;
  auto found = server->connections.find(connection_id);
  if (found == server->connections.end()) return nullptr;
  UpgradedSocketEntry& connection = found->second;
  // Connection ids alone may not identify a connection, so the generation must match too. A
  // generation of 0 skips that test and accepts whichever connection has the id.
  if (generation != 0 && generation != connection.generation) return nullptr;
  // The entry may exist with a socket id of 0, meaning no upgraded socket;
  // make_upgraded_socket_final relies on null here to choose its other path.
  return connection.upgradedSocketId != 0 ? &connection : nullptr;
}

// Answers the stream's request for data by resuming the socket. When the connection is gone or not
// upgraded, the call does nothing and still returns null.
Value make_upgraded_socket_read(const std::shared_ptr<qjs::Context>& context, const UpgradedCapture& capture) {
  // Pausing is the dispatch's when a push finds the stream full; a read asks for more.
  return make_native_function<AF::None>(
      *context, capture,
      [](UpgradedCapture& cap, JSContext* ctx) -> Value {
        if (UpgradedSocketEntry* connection =
                find_upgraded_connection(cap.serverId, cap.connectionId, cap.connectionGeneration)) {
          HttpMgr::ResumeUpgradedSocket(connection->upgradedSocketId);
        }
        return null_value(ctx);
      },
      "_read");
}

// Ends the sending side in one of two ways, depending on whether the connection has an upgraded
// socket, and queues the stream's callback in both cases.
Value make_upgraded_socket_final(const UpgradedCapture& capture) {
  return make_native_function<AF::OneValue>(
      *locked_context(capture.context), capture,
      [](UpgradedCapture& cap, JSContext* ctx, Value callback) -> Value {
        if (UpgradedSocketEntry* connection =
                find_upgraded_connection(cap.serverId, cap.connectionId, cap.connectionGeneration)) {
          HttpMgr::DestroyUpgradedSocket(connection->upgradedSocketId);
        } else {
          // The socket of a client error closes after the answer written on it; one that
          // speaks HTTP ends its sending side after what was written.
          HttpMgr::WriteServerConnection(cap.serverId, cap.connectionId, cap.connectionGeneration, {}, true);
        }
        // The callback is queued whatever became of the socket. Without it the stream would wait
        // for its `_final` to complete and never finish.
        defer_completion(locked_context(cap.context), callback, "http.raw._final");
        return null_value(ctx);
      },
      "_final");
}

namespace {

// The engine job of a deferred completion: the stream callback, then its error if any.
// A job rather than a function made per completion: completions come with every write,
// end and destroy, and a job allocates nothing but its argument list.
JSValue completion_job(JSContext* ctx, int argc, JSValueConst* argv) {
  // The number of arguments carries the meaning: one is plain completion, two is completion with
  // an error. enqueue_completion's callers must keep to this.
  JSValue result = argc > 1 ? call_write_callback_with_error(ctx, argv[0], argv[1]) : call_write_callback(ctx, argv[0]);
  if (JS_IsException(result)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, result);
  }
  // A throw from the callback was already reported above, so the job itself ends normally and the
  // engine's job loop does not see a second failure.
  return JS_UNDEFINED;
}

// Queued as queue_microtask queues: after the current script, in order with promise jobs.
void enqueue_completion(const std::shared_ptr<qjs::Context>& context, int argc, JSValueConst* argv) {
  JSContext* ctx = context->ctx;
  // The engine takes its own references to the arguments, so the callers can pass borrowed values
  // from an array on their stack.
  if (JS_EnqueueJob(ctx, &completion_job, argc, argv) < 0) throw qjs::exception(ctx);
}

}  // namespace

// Queues a stream callback to run without an error. A missing context, an empty Value or a value
// that is not a function is ignored, so callers can pass an optional callback unchecked.
void defer_completion(const std::shared_ptr<qjs::Context>& context, const Value& callback, const std::string&) {
  if (!context || !callback.context() || !callback.isFunction()) return;
  JSValueConst args[] = {callback.get()};
  enqueue_completion(context, 1, args);
}

// Does the same with an error for the callback, and applies the same checks.
void defer_completion_with_error(const std::shared_ptr<qjs::Context>& context, const Value& callback,
                                 const Value& error, const std::string&) {
  if (!context || !callback.context() || !callback.isFunction()) return;
  JSValueConst args[] = {callback.get(), error.get()};
  // An undefined error is left out, which makes this a plain completion. Only undefined counts as
  // no error here: null is still passed as the second argument.
  enqueue_completion(context, error.isUndefined() ? 1 : 2, args);
}

}  // namespace NodeCompat::Qjs
