#include "nodecompat/http/http_socket_facade.h"

#include <iterator>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "engine/context.h"
#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/http/http_module.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_dispatch_steps.h"
#include "nodecompat/http/http_keyed_function.h"
#include "nodecompat/http/http_atoms.h"
#include "nodecompat/http/http_native_binding.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/http/http_shared_routines.h"
#include "nodecompat/net/throw_node_error.h"

namespace NodeCompat::Qjs {

using qjs::Value;
using AF = ArgumentFamily;

namespace {

constexpr const char* kSocketClosedMessage = "request socket is no longer available";

Value undefined_value(JSContext* ctx) { return Value(ctx, JS_UNDEFINED); }

// The request's facade while its record holds one, else undefined.
Value facade_of(JSContext* ctx, int32_t request_id) {
  HttpRequestEntry* entry = find_client_request_record(request_id);
  return entry && !entry->socket.isUndefined() ? entry->socket : undefined_value(ctx);
}

// A flag argument that reads true when it is not passed.
bool flag_argument(JSContext* ctx, const qjs::rest<Value>& args) {
  return args.empty() || JS_ToBool(ctx, args[0].get()) != 0;
}

using Token = RequestTokenCapture;

Value null_value(JSContext* ctx) { return Value(ctx, JS_NULL); }

[[noreturn]] void throw_socket_closed(JSContext* ctx) {
  throw_node_error(ctx, "Error", "ERR_SOCKET_CLOSED", kSocketClosedMessage);
}

Value facade_read(Token&, JSContext* ctx) { return null_value(ctx); }

Value facade_write(Token& cap, JSContext* ctx, Value, Value, Value callback) {
  // The body goes through the request: the socket is the manager's.
  Value error =
      new_coded_error_value(ctx, "direct writes to an HTTP-owned socket are not supported", "ERR_NOT_SUPPORTED");
  defer_completion_with_error(locked_context(cap.context), callback, error, "http.client.socket._write");
  return null_value(ctx);
}

// Nothing is sent: the request's body is ended through the request object.
Value facade_final(Token& cap, JSContext* ctx, Value callback) {
  defer_completion(locked_context(cap.context), callback, "http.client.socket._final");
  return null_value(ctx);
}

// The request of a response that arrived whole closes as its socket does.
constexpr const char* kRequestCloseWithSocketSource =
    "(function () { const res = this.__nodeHttpResponse; if (res && res.req) res.req.emit('close'); })";

Value facade_destroy(Token& cap, JSContext* ctx, Value error, Value callback) {
  // The connection goes, and with it the request's exchange: the request is destroyed as if
  // the connection had been lost (a "socket hang up" before any response, an aborted
  // response after), so it still fails or closes and its handle lets the loop end. A response
  // that ended has its exchange behind it. A socket the connection already closed leaves the
  // request alone: the exchange's own outcome (its
  // error, or the rest of its response) can still be on the way and must reach the script.
  HttpRequestEntry* entry = find_client_request_record(cap.requestId);
  if (entry && entry->generation == cap.generation && !entry->socketClosed && !entry->responseEnded) {
    const Value request = entry->request;  // the request's own _destroy takes the entry out
    destroy_step(ctx, request);
  } else if (entry && entry->generation == cap.generation && !entry->socketClosed && entry->keepSocket &&
             !entry->closeEmitted) {
    // The whole response arrived but the script has not read its end: the connection kept
    // for it closes instead of going back to the pool, and the request closes with it now;
    // the response, complete, can still be read to its end.
    HttpMgr::ReleaseHeldSocket(cap.requestId, cap.generation, false);
    entry->closeEmitted = true;
    entry->socketClosed = true;
    if (const std::shared_ptr<qjs::Context> context = locked_context(cap.context)) {
      attach_evaluated_listener(context, entry->socket, "close", kRequestCloseWithSocketSource,
                                "<http-request-close-with-socket>", true);
    }
  }
  if (error.isNullish()) {
    defer_completion(locked_context(cap.context), callback, "http.client.socket._destroy");
  } else {
    defer_completion_with_error(locked_context(cap.context), callback, error, "http.client.socket._destroy.error");
  }
  return null_value(ctx);
}

Value facade_set_no_delay(Token& cap, JSContext* ctx, qjs::rest<Value>& args) {
  if (!HttpMgr::SetRequestSocketNoDelay(cap.requestId, flag_argument(ctx, args))) throw_socket_closed(ctx);
  return facade_of(ctx, cap.requestId);
}

Value facade_set_keep_alive(Token& cap, JSContext* ctx, qjs::rest<Value>& args) {
  const bool enable = flag_argument(ctx, args);
  int32_t delay = 0;
  if (args.size() > 1 && !args[1].isUndefined()) {
    delay = millisecond_argument(ctx, args[1], "initialDelay must be a non-negative integer");
  }
  if (!HttpMgr::SetRequestSocketKeepAlive(cap.requestId, enable, delay)) throw_socket_closed(ctx);
  return facade_of(ctx, cap.requestId);
}

Value facade_set_timeout(Token& cap, JSContext* ctx, qjs::rest<Value>& args) {
  const int32_t ms = socket_timeout_argument(ctx, args);
  HttpMgr::SetRequestTimeout(cap.requestId, ms);
  HttpRequestEntry* entry = find_client_request_record(cap.requestId);
  if (!entry || entry->socket.isUndefined()) return undefined_value(ctx);
  if (args.size() > 1 && args[1].isFunction()) attach_listener(ctx, entry->socket.get(), "timeout", args[1].get(), true);
  return facade_of(ctx, cap.requestId);
}

// Only a live request has a handle to hold: a ref() after the exchange ended (a pooled
// socket, say) would otherwise make one that nothing ever releases.
Value facade_ref(Token& cap, JSContext* ctx, bool ref) {
  HttpRequestEntry* entry = find_client_request_record(cap.requestId);
  if (!entry || entry->generation != cap.generation) return undefined_value(ctx);
  if (ref) {
    ref_handle_token(ctx, HandleKind::HttpClientRequest, cap.requestId, cap.generation);
  } else {
    unref_handle_token(ctx, HandleKind::HttpClientRequest, cap.requestId, cap.generation);
  }
  return entry->socket.isUndefined() ? undefined_value(ctx) : entry->socket;
}

Value facade_ref_on(Token& cap, JSContext* ctx) { return facade_ref(cap, ctx, true); }
Value facade_ref_off(Token& cap, JSContext* ctx) { return facade_ref(cap, ctx, false); }

Value facade_address(Token& cap, JSContext* ctx) {
  Value socket = facade_of(ctx, cap.requestId);
  if (!socket.isObject()) return null_value(ctx);
  Value address = get_property(ctx, socket.get(), "localAddress");
  Value port = get_property(ctx, socket.get(), "localPort");
  Value family = get_property(ctx, socket.get(), "localFamily");
  int32_t port_number = 0;
  if (JS_IsNumber(port.get()) && JS_ToInt32(ctx, &port_number, port.get()) < 0) throw qjs::exception(ctx);
  Value result = Value::checked(ctx, JS_NewObject(ctx));
  result.set("address", JS_IsString(address.get()) ? address : new_string_value(ctx, ""));
  result.set("port", port_number);
  result.set("family", JS_IsString(family.get()) ? family : new_string_value(ctx, ""));
  return result;
}

// The natives every facade of the context shares, in the order a facade defines them.
constexpr const char* kFacadeMethodNames[] = {"_read",        "_write",     "_final", "_destroy", "setNoDelay",
                                              "setKeepAlive", "setTimeout", "ref",    "unref",    "address"};

KeyedMethodSet make_facade_method_set(const std::shared_ptr<qjs::Context>& context) {
  JSContext* ctx = context->ctx;
  KeyedMethodSet set = new_keyed_method_set(ctx, "socketRequestId", true);
  const KeyedMethodSet& keys = set;
  set.methods = {new_keyed_function<AF::None, facade_read>(ctx, keys, "_read"),
                 new_keyed_function<AF::ThreeValues, facade_write>(ctx, keys, "_write"),
                 new_keyed_function<AF::OneValue, facade_final>(ctx, keys, "_final"),
                 new_keyed_function<AF::TwoValues, facade_destroy>(ctx, keys, "_destroy"),
                 new_keyed_function<AF::AllValues, facade_set_no_delay>(ctx, keys, "setNoDelay"),
                 new_keyed_function<AF::AllValues, facade_set_keep_alive>(ctx, keys, "setKeepAlive"),
                 new_keyed_function<AF::AllValues, facade_set_timeout>(ctx, keys, "setTimeout"),
                 new_keyed_function<AF::None, facade_ref_on>(ctx, keys, "ref"),
                 new_keyed_function<AF::None, facade_ref_off>(ctx, keys, "unref"),
                 new_keyed_function<AF::None, facade_address>(ctx, keys, "address")};
  if (set.methods.size() != std::size(kFacadeMethodNames)) throw std::logic_error("facade method set");
  return set;
}

}  // namespace

namespace {

Value make_peer_certificate_getter(const TlsCapture& capture) {
  return make_native_function<AF::None>(
      *locked_context(capture.context), capture,
      [](TlsCapture& cap, JSContext*) -> Value { return new_peer_certificate_object(locked_context(cap.context), *cap.tls); },
      "getPeerCertificate");
}

void set_text_when_present(JSContext* ctx, const Value& object, const char* name, const std::string& text) {
  if (!text.empty()) define_data_property(ctx, object.get(), name, new_string_value(ctx, text));
}

}  // namespace

Value new_client_socket_facade(const std::shared_ptr<qjs::Context>& context, int32_t request_id, uint64_t generation,
                               const HttpEvent& event) {
  JSContext* ctx = context->ctx;
  Value facade = new_duplex(context);
  set_socket_prototype(ctx, facade.get());
  if (HttpRequestEntry* entry = find_client_request_record(request_id)) {
    define_named(ctx, facade.get(), "encrypted", Value(ctx, JS_NewBool(ctx, entry->https)));
  }
  const KeyedMethodSet& natives = shared_keyed_methods(context, &HttpKeyedMethods::clientSocket, &make_facade_method_set);
  for (size_t i = 0; i < natives.methods.size(); ++i) define_named(ctx, facade.get(), kFacadeMethodNames[i], natives.methods[i]);
  define_keyed_ids(ctx, facade.get(), natives, request_id, generation);
  apply_tls_info(context, facade.get(), event.tls);
  const bool connected = event.type == HttpEventType::ClientConnect || event.reusedSocket;
  set_socket_facade_state(ctx, facade.get(), event, connected, false);
  // The connection is read all along by the response's parser: the facade flows, so the
  // peer's end of data reaches its 'end' listeners.
  method_step(ctx, facade, "resume");
  return facade;
}

void apply_tls_info(const std::shared_ptr<qjs::Context>& context, JSValueConst object,
                    const std::shared_ptr<const HttpTlsInfo>& tls) {
  if (!tls) return;
  JSContext* ctx = context->ctx;
  define_data_property(ctx, object, "encrypted", Value(ctx, JS_NewBool(ctx, tls->encrypted)));
  define_data_property(ctx, object, "authorized", Value(ctx, JS_NewBool(ctx, tls->authorized)));
  define_data_property(ctx, object, "authorizationError",
                       tls->authorizationError.empty() ? Value(ctx, JS_NULL)
                                                       : new_string_value(ctx, tls->authorizationError));
  if (!tls->servername.empty()) define_data_property(ctx, object, "servername", new_string_value(ctx, tls->servername));
  define_data_property(ctx, object, "getPeerCertificate", make_peer_certificate_getter(TlsCapture{context, tls}));
}

Value new_peer_certificate_object(const std::shared_ptr<qjs::Context>& context, const HttpTlsInfo& tls) {
  JSContext* ctx = context->ctx;
  Value object = Value::checked(ctx, JS_NewObject(ctx));
  const HttpPeerCertificate& cert = tls.peerCertificate;
  if (!cert.present) return object;
  define_data_property(ctx, object.get(), "subject", name_pairs_to_object(context, cert.subject));
  define_data_property(ctx, object.get(), "issuer", name_pairs_to_object(context, cert.issuer));
  set_text_when_present(ctx, object, "subjectaltname", cert.subjectaltname);
  set_text_when_present(ctx, object, "valid_from", cert.valid_from);
  set_text_when_present(ctx, object, "valid_to", cert.valid_to);
  set_text_when_present(ctx, object, "serialNumber", cert.serialNumber);
  set_text_when_present(ctx, object, "fingerprint", cert.fingerprint);
  set_text_when_present(ctx, object, "fingerprint256", cert.fingerprint256);
  define_data_property(ctx, object.get(), "raw", string_to_buffer(context, cert.raw));
  return object;
}

Value name_pairs_to_object(const std::shared_ptr<qjs::Context>& context,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
  JSContext* ctx = context->ctx;
  std::unordered_map<std::string_view, std::vector<const std::string*>> values;
  std::vector<std::string_view> order;
  for (const auto& [name, value] : pairs) {
    auto& list = values[name];
    if (list.empty()) order.push_back(name);
    list.push_back(&value);
  }
  Value object = Value::checked(ctx, JS_NewObject(ctx));
  for (std::string_view name : order) {
    const auto& list = values[name];
    const std::string key(name);
    if (list.size() == 1) {
      define_data_property(ctx, object.get(), key.c_str(), new_string_value(ctx, *list.front()));
      continue;
    }
    Value array = new_array_value(ctx);
    for (uint32_t i = 0; i < list.size(); ++i) {
      if (JS_SetPropertyUint32(ctx, array.get(), i, new_string_value(ctx, *list[i]).release()) < 0) {
        throw qjs::exception(ctx);
      }
    }
    define_data_property(ctx, object.get(), key.c_str(), std::move(array));
  }
  return object;
}

}  // namespace NodeCompat::Qjs
