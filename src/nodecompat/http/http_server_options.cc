/*
 * Checks the options given to a server and converts them from script values into
 * HttpServerOptions, and does the same for listen ports and for text or byte input. Numbers pass
 * through one strict integer reader, while certificates and keys go through a recursive reader
 * built on the byte conversion. Bad input leaves as a script exception carrying a Node error code,
 * so a caller gets either a complete result or none. The last function links a parsed value to a
 * live accessor on the server object through the server's record.
 */
#include "nodecompat/http/http_server_options.h"

#include <cmath>
#include <vector>

#include "engine/own_property_names.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/data/byte_view.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_header_rules.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/net/throw_node_error.h"

namespace NodeCompat::Qjs {

namespace {

// TLS options of Node's https server that this server cannot honour; refused rather than
// silently ignored.
constexpr const char* kUnsupportedHttpsOptions[] = {
    "pfx",          "passphrase",   "secureContext",  "ciphers",       "clientCertEngine",
    "crl",          "dhparam",      "ecdhCurve",      "enableTrace",   "allowPartialTrustChain",
    "privateKeyEngine", "privateKeyIdentifier", "honorCipherOrder", "minVersion", "maxVersion",
    "secureOptions", "secureProtocol", "sigalgs",     "ALPNCallback",  "ALPNProtocols",
    "sessionIdContext", "sessionTimeout", "ticketKeys", "handshakeTimeout", "requestOCSP",
    "pskCallback",  "pskIdentityHint"};

// Fixes only the error class; the code is the caller's, so ERR_INVALID_ARG_VALUE is also raised as
// a TypeError here.
[[noreturn]] void throw_type(JSContext* ctx, const char* code, std::string message) {
  NodeErrorInfo info;
  info.constructor_name = "TypeError";
  info.code = code;
  info.message = std::move(message);
  throw_node_error(ctx, info);
}

// An undefined property leaves `out` untouched, so an omitted certificate, key or CA keeps its
// initial value.
void read_material(JSContext* ctx, JSValueConst object, const char* name, std::string& out) {
  qjs::Value value = get_property(ctx, object, name);
  if (!value.isUndefined()) out = read_tls_material(ctx, value.get(), name);
}

// Each own property name of the object is a host name and its value an object with cert, key and
// ca. Entries are appended in property order, and the first bad one ends the read with an
// exception.
void read_sni_contexts(JSContext* ctx, JSValueConst value, HttpServerOptions& out) {
  if (!JS_IsObject(value) || JS_IsArray(value)) {
    throw_type(ctx, "ERR_INVALID_ARG_TYPE", "sniContexts must be an object");
  }
  const qjs::OwnPropertyNames names(ctx, value);
  for (uint32_t i = 0; i < names.size(); ++i) {
    qjs::Value entry_value = qjs::Value::checked(ctx, JS_GetProperty(ctx, value, names[i]));
    if (!entry_value.isObject()) throw_type(ctx, "ERR_INVALID_ARG_TYPE", "each sniContexts entry must be an object");
    SniContextEntry entry;
    read_material(ctx, entry_value.get(), "cert", entry.cert);
    read_material(ctx, entry_value.get(), "key", entry.key);
    read_material(ctx, entry_value.get(), "ca", entry.ca);
    qjs::Value key = qjs::Value::checked(ctx, JS_AtomToString(ctx, names[i]));
    // Lowercased before the comparison below, so 'Example.com' and 'example.com' count as the same
    // host and the second is refused.
    entry.servername = lower_ascii_copy(text_of(ctx, key.get()));
    if (entry.servername.empty()) throw_type(ctx, "ERR_INVALID_ARG_VALUE", "sniContexts hostnames must not be empty");
    for (const SniContextEntry& known : out.sniContexts) {
      if (known.servername == entry.servername) {
        throw_type(ctx, "ERR_INVALID_ARG_VALUE", "sniContexts contains duplicate case-insensitive hostnames");
      }
    }
    out.sniContexts.push_back(std::move(entry));
  }
}

}  // namespace

// Without an options object the struct's own initial values apply; the fallbacks below are used
// only when an object was passed, so the two sets must agree if leaving out an option is to mean
// the same in both cases.
HttpServerOptions parse_server_options(JSContext* ctx, JSValueConst options, bool https) {
  HttpServerOptions out;
  out.https = https;
  if (JS_IsUndefined(options) || JS_IsNull(options)) return out;
  if (!JS_IsObject(options)) throw_type(ctx, "ERR_INVALID_ARG_TYPE", "HTTP Server options must be an object");

  out.requestTimeout = read_int_option(ctx, options, "requestTimeout", 300000);
  // Read a second time because the result above cannot tell an omitted option from an explicit
  // 300000. With requestTimeout 20000 the headers default becomes 20000, with 120000 it is 60000,
  // and when omitted it is also 60000.
  bool has_request_timeout = !get_property(ctx, options, "requestTimeout").isUndefined();
  int32_t headers_default = has_request_timeout ? std::min(out.requestTimeout, 60000) : 60000;
  out.headersTimeout = read_int_option(ctx, options, "headersTimeout", headers_default);
  // The comparison is made only when both are above 0. requestTimeout 10000 with headersTimeout
  // 20000 throws, while a 0 on either side passes.
  if (out.requestTimeout > 0 && out.headersTimeout > 0 && out.headersTimeout > out.requestTimeout) {
    throw_node_error(ctx, make_out_of_range_error("headersTimeout must be less than or equal to requestTimeout"));
  }
  out.timeout = read_int_option(ctx, options, "timeout", 0);
  out.keepAliveTimeout = read_int_option(ctx, options, "keepAliveTimeout", 5000);
  out.keepAliveTimeoutBuffer = read_int_option(ctx, options, "keepAliveTimeoutBuffer", 1000);
  out.connectionsCheckingInterval = read_int_option(ctx, options, "connectionsCheckingInterval", 30000);
  // The shared reader accepts 0, so this option needs its own check.
  if (out.connectionsCheckingInterval == 0) {
    throw_node_error(ctx, make_out_of_range_error("connectionsCheckingInterval must be greater than 0"));
  }
  out.maxRequestsPerSocket = static_cast<uint64_t>(read_int_option(ctx, options, "maxRequestsPerSocket", 0));
  // For a plain HTTP server the TLS options are not even looked at, so passing them raises no
  // error.
  if (!https) return out;

  for (const char* key : kUnsupportedHttpsOptions) {
    // Only undefined counts as absent: an unsupported option set to null or false is refused too.
    if (!get_property(ctx, options, key).isUndefined()) {
      throw_node_error(ctx, make_not_supported_error(std::string("https.createServer option ") + key));
    }
  }
  read_material(ctx, options, "cert", out.cert);
  read_material(ctx, options, "key", out.key);
  read_material(ctx, options, "ca", out.ca);
  // Pairs each option name with the field it fills. Only real booleans are taken, so 1 or 'true'
  // throws, and an undefined option keeps the field's initial value.
  for (auto [key, field] : {std::pair{"requestCert", &out.requestCert}, {"rejectUnauthorized", &out.rejectUnauthorized}}) {
    qjs::Value value = get_property(ctx, options, key);
    if (value.isUndefined()) continue;
    if (!JS_IsBool(value.get())) throw_type(ctx, "ERR_INVALID_ARG_TYPE", std::string(key) + " must be a boolean");
    *field = JS_ToBool(ctx, value.get()) == 1;
  }
  if (!get_property(ctx, options, "SNICallback").isUndefined()) {
    throw_node_error(ctx, make_not_supported_error("https.createServer dynamic SNICallback; use static sniContexts"));
  }
  qjs::Value sni = get_property(ctx, options, "sniContexts");
  if (!sni.isUndefined()) read_sni_contexts(ctx, sni.get(), out);
  return out;
}

// Accepts whole numbers from 0 to 2147483647, which makes the final cast exact. '5000' and null
// fail the type check; 1.5, -1, NaN, Infinity and 2147483648 fail the range check.
int32_t read_int_option(JSContext* ctx, JSValueConst options, const char* name, int32_t fallback) {
  qjs::Value value = get_property(ctx, options, name);
  if (value.isUndefined()) return fallback;
  if (!JS_IsNumber(value.get())) {
    throw_type(ctx, "ERR_INVALID_ARG_TYPE", std::string("The \"") + name + "\" option must be of type number");
  }
  double number = 0;
  JS_ToFloat64(ctx, &number, value.get());
  if (!std::isfinite(number) || number != std::trunc(number) || number < 0 || number > 2147483647) {
    throw_node_error(ctx, make_out_of_range_error(std::string("The value of \"") + name + "\" is out of range"));
  }
  return static_cast<int32_t>(number);
}

// An array is flattened into one text by recursion, so nested arrays work and an empty one gives
// an empty text. Any element of an unsupported type makes the whole read throw under the option's
// name.
std::string read_tls_material(JSContext* ctx, JSValueConst value, const std::string& name) {
  if (JS_IsArray(value)) {
    std::string text;
    int32_t count = int32_length_of(ctx, value);
    for (int32_t i = 0; i < count; ++i) {
      qjs::Value element = qjs::Value::checked(ctx, JS_GetPropertyUint32(ctx, value, static_cast<uint32_t>(i)));
      std::string part = read_tls_material(ctx, element.get(), name);
      // Separates the parts by a line break only where one is missing, since a PEM block must
      // begin on its own line: ['A', 'B\n', 'C'] becomes 'A\nB\nC'.
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += part;
    }
    return text;
  }
  std::string text;
  if (!value_to_bytes_text(ctx, value, text)) {
    throw_type(ctx, "ERR_INVALID_ARG_TYPE", name + " must be a string, Buffer, Uint8Array, or an array of them");
  }
  return text;
}

// Tries a string, then directly readable buffer memory, then the general byte conversion. False
// means the type is unsupported, and `out` is then unchanged.
bool value_to_bytes_text(JSContext* ctx, JSValueConst value, std::string& out) {
  if (JS_IsString(value)) {
    out = text_of(ctx, value);
    return true;
  }
  // A view's or an ArrayBuffer's bytes are copied once, straight from the engine's memory.
  if (const auto bytes = acquire_buffer_bytes(ctx, value)) {
    out.assign(reinterpret_cast<const char*>(bytes->data), bytes->size);
    return true;
  }
  std::vector<uint8_t> bytes;
  if (!append_js_bytes(ctx, value, &bytes)) return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

// Takes the same three routes in the same order as value_to_bytes_text, so the length matches the
// bytes that function would produce. For strings it is the UTF-8 length, so 'é' counts 2; an
// unsupported type gives nullopt.
std::optional<size_t> value_bytes_length(JSContext* ctx, JSValueConst value) {
  if (JS_IsString(value)) {
    // The engine lends an ASCII string's own storage here; others are converted once.
    size_t length = 0;
    const char* text = JS_ToCStringLen(ctx, &length, value);
    if (!text) throw qjs::exception(ctx);
    JS_FreeCString(ctx, text);
    return length;
  }
  if (const auto bytes = acquire_buffer_bytes(ctx, value)) return bytes->size;
  std::vector<uint8_t> bytes;
  if (!append_js_bytes(ctx, value, &bytes)) return std::nullopt;
  return bytes.size();
}

// Strings go through the script's number conversion, so '8080' gives 8080 and '0x50' gives 80,
// while '80a' becomes NaN and is refused like 65536 or 80.5. Other types fail earlier, with a
// TypeError.
int32_t validate_listen_port(JSContext* ctx, JSValueConst value, const std::string& name) {
  if (!JS_IsNumber(value) && !JS_IsString(value)) {
    throw_type(ctx, "ERR_INVALID_ARG_TYPE", "The \"" + name + "\" argument must be of type number or string");
  }
  double number = 0;
  if (JS_ToFloat64(ctx, &number, value) < 0) throw qjs::exception(ctx);
  if (!std::isfinite(number) || number != std::trunc(number) || number < 0 || number > 65535) {
    NodeErrorInfo info;
    info.constructor_name = "RangeError";
    info.code = "ERR_SOCKET_BAD_PORT";
    info.message = name + " should be >= 0 and < 65536";
    throw_node_error(ctx, info);
  }
  return static_cast<int32_t>(number);
}

// Stores the starting value in the server's record and defines the getter and setter on the
// object. Both receive the server's id and not a pointer to the record; when no record exists,
// nothing is defined and no error is raised.
void define_server_option_accessor(const std::shared_ptr<qjs::Context>& context, JSValueConst server,
                                   int32_t server_id, const char* name, double value, ServerOptionIndex index) {
  HttpServerEntry* entry = find_server_record(server_id);
  if (!entry) return;
  entry->optionValues[name] = qjs::Value(context->ctx, JS_NewNumber(context->ctx, value));
  OptionAccessorCapture capture{context, server_id, name, static_cast<int32_t>(index)};
  define_accessor_property(context, server, name, make_server_option_getter(capture),
                           make_server_option_setter(capture));
}

}  // namespace NodeCompat::Qjs
