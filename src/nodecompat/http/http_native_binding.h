#pragma once

// How the http natives are bound to the objects scripts receive. A server's methods are
// native function objects made per server, owning the state they captured (the context
// and the server's id), so they act on their own server whatever `this` they are called
// with. The methods of requests, responses and client sockets, made for every exchange,
// are shared by every object of their kind in a context and act on the id the object they
// are called on carries (http_keyed_function.h). Either kind looks its record up by id on
// every call. The argument families fix
// how many arguments a native requires; fewer throw the TypeError "Expected at least %lu
// arguments but received %d" before the native runs.

#include <quickjs.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/qjs.h"
#include "nodecompat/http_mgr/http_tls_info.h"
#include "nodecompat/http/http_records.h"

namespace NodeCompat::Qjs {

// ---- Capture kinds ----
// A function object lives inside its context, so it names the context weakly: a shared
// reference would keep the context alive through its own objects and it would never be
// freed. Calls only run while the context lives.
struct ModuleCapture {
  std::weak_ptr<qjs::Context> context;
  std::string_view protocol;  // "http:" or "https:", a constant text
  int32_t defaultAgentId = 0;
};
struct ObjectCapture {
  std::weak_ptr<qjs::Context> context;
  int32_t id = 0;  // request, response or server id
};
struct RequestTokenCapture {
  std::weak_ptr<qjs::Context> context;
  int32_t requestId = 0;
  uint64_t generation = 0;  // the request's token when the capture was made
};
struct IdCapture {
  int32_t id = 0;
};
struct UpgradedCapture {
  std::weak_ptr<qjs::Context> context;  // empty for _read
  int32_t serverId = 0;
  int32_t connectionId = 0;
  uint64_t connectionGeneration = 0;
  uint64_t serverGeneration = 0;  // _destroy only
};
struct TlsCapture {
  std::weak_ptr<qjs::Context> context;
  std::shared_ptr<const HttpTlsInfo> tls;
};
struct OptionAccessorCapture {
  std::weak_ptr<qjs::Context> context;
  int32_t serverId = 0;
  std::string name;
  int32_t optionIndex = 0;  // setters only
};
struct HeldCallbackCount {
  BoundJsValue callback;
  std::optional<int32_t> count;
};

// The shared context of a capture, for the duration of a call.
std::shared_ptr<qjs::Context> locked_context(const std::weak_ptr<qjs::Context>& context);

// ---- Argument families ----
enum class ArgumentFamily { None, OneValue, TwoValues, ThreeValues, AllValues };

// The natives each built object carries, with their families, for the object builders.
struct BoundNativeSpec {
  const char* name;
  ArgumentFamily family;
};
extern const BoundNativeSpec kHttpModuleNatives[11];
extern const BoundNativeSpec kClientRequestNatives[21];
extern const BoundNativeSpec kServerResponseNatives[20];
extern const BoundNativeSpec kServerNatives[9];
extern const BoundNativeSpec kClientSocketNatives[9];
extern const BoundNativeSpec kUpgradedSocketNatives[4];

// A native function object owning `capture`; `body` gets the capture, the engine context
// and the family's held arguments, and answers the script value of the call (null for
// natives that give nothing). Exceptions are translated at the boundary.
template <ArgumentFamily F, typename Capture, typename Body>
qjs::Value make_native_function(qjs::Context& context, Capture capture, Body body, const char* name = "") {
  using qjs::Value;
  if constexpr (F == ArgumentFamily::None) {
    return context.newFunction(
        [capture = std::move(capture), body](qjs::Context& c) mutable -> Value { return body(capture, c.ctx); }, name);
  } else if constexpr (F == ArgumentFamily::OneValue) {
    return context.newFunction(
        [capture = std::move(capture), body](qjs::Context& c, Value a) mutable -> Value {
          return body(capture, c.ctx, a);
        },
        name);
  } else if constexpr (F == ArgumentFamily::TwoValues) {
    return context.newFunction(
        [capture = std::move(capture), body](qjs::Context& c, Value a, Value b) mutable -> Value {
          return body(capture, c.ctx, a, b);
        },
        name);
  } else if constexpr (F == ArgumentFamily::ThreeValues) {
    return context.newFunction(
        [capture = std::move(capture), body](qjs::Context& c, Value a, Value b, Value d) mutable -> Value {
          return body(capture, c.ctx, a, b, d);
        },
        name);
  } else {
    return context.newFunction(
        [capture = std::move(capture), body](qjs::Context& c, qjs::rest<Value> all) mutable -> Value {
          return body(capture, c.ctx, all);
        },
        name);
  }
}

// ---- The binding's own behaviours ----
// http native object
qjs::Value make_set_max_idle_http_parsers(const ModuleCapture& capture);
qjs::Value make_register_agent(const ModuleCapture& capture);
// createServer: `builder` makes the server object from the arguments and the HTTPS flag.
using HttpServerBuilder =
    std::function<qjs::Value(const std::shared_ptr<qjs::Context>&, const qjs::rest<qjs::Value>&, bool https)>;
qjs::Value make_create_server(const ModuleCapture& capture, HttpServerBuilder builder);
bool is_https_module(const ModuleCapture& capture);

// server object
qjs::Value make_server_ref(const ObjectCapture& capture, bool ref);
// closeAllConnections (`all`) or closeIdleConnections.
qjs::Value make_close_connections(const ObjectCapture& capture, bool all);
// The six live option accessors: the getter reads back what a script last assigned, the
// setter stores that and hands the manager the value as a usable count of milliseconds
// (or, at index 5, of requests).
enum class ServerOptionIndex : int32_t {
  Timeout = 0,
  RequestTimeout = 1,
  HeadersTimeout = 2,
  KeepAliveTimeout = 3,
  KeepAliveTimeoutBuffer = 4,
  MaxRequestsPerSocket = 5,
};
qjs::Value make_server_option_getter(const OptionAccessorCapture& capture);
qjs::Value make_server_option_setter(const OptionAccessorCapture& capture);
// A finite number in 0..2147483647 gives its whole part, anything else 0.
int32_t server_option_milliseconds(JSContext* ctx, JSValueConst value);
// Hands one converted option value to the manager's setter of that index.
void apply_server_option(int32_t server_id, ServerOptionIndex index, int32_t value);

// upgraded socket object: the connection a script holds as a raw socket, found through
// its server's record; null unless the captured generation is 0 or current and the
// connection has been upgraded.
UpgradedSocketEntry* find_upgraded_connection(int32_t server_id, int32_t connection_id, uint64_t generation);
// `_read` resumes reading; `_final` closes the connection (ending the writable side ends
// a raw socket).
qjs::Value make_upgraded_socket_read(const std::shared_ptr<qjs::Context>& context, const UpgradedCapture& capture);
qjs::Value make_upgraded_socket_final(const UpgradedCapture& capture);

// client response object: the natives every response of a context shares, acting on the
// request whose id and generation the response carries.
enum ClientResponseNative : size_t { kResponseRead = 0, kResponseDestroy = 1, kReleaseAfterEnd = 2 };
const KeyedMethodSet& client_response_method_set(const std::shared_ptr<qjs::Context>& context);

// Deferred completions: the callback runs as an engine job of the context, after the
// native that queued it has returned; with the error when one is given and not undefined.
// A throw is reported as uncaught. Nothing is queued for a non-function.
void defer_completion(const std::shared_ptr<qjs::Context>& context, const qjs::Value& callback,
                      const std::string& label);
void defer_completion_with_error(const std::shared_ptr<qjs::Context>& context, const qjs::Value& callback,
                                 const qjs::Value& error, const std::string& label);

}  // namespace NodeCompat::Qjs
