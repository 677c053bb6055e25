/*
 * Turns the options object of a request into fields of a native record, throwing a Node-style
 * error at the first value it cannot accept. request_url_from_options gives a starting URL;
 * read_request_options needs one in record.url, splits it into parts, lets the options replace
 * single parts and then formats the URL again. Host, port and path must therefore be settled
 * before the URL is rebuilt, while headers, credentials, agent and TLS material are written to the
 * record afterwards. The small helpers at the top fix how strict each option is: whether strings
 * convert, which error code is thrown, and that undefined counts as absent.
 */
#include "nodecompat/http/http_request_options.h"

#include <cmath>
#include <utility>

#include "nodecompat/core/node_error_info.h"
#include "nodecompat/http/http_header_lists.h"
#include "nodecompat/http/http_header_rules.h"
#include "nodecompat/http/http_atoms.h"
#include "nodecompat/http/http_request_arguments.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/http/http_server_options.h"
#include "nodecompat/net/throw_node_error.h"

namespace NodeCompat::Qjs {

namespace {

using qjs::Value;

// TLS options of Node's request that the transport cannot honour: refused rather than
// silently ignored, in this order.
constexpr const char* kRefusedTlsOptions[] = {
    "pfx",          "passphrase",  "secureContext",  "checkServerIdentity",    "ciphers",
    "crl",          "ecdhCurve",   "enableTrace",    "allowPartialTrustChain", "privateKeyEngine",
    "privateKeyIdentifier",        "minDHSize",      "minVersion",             "maxVersion",
    "secureOptions", "secureProtocol", "sigalgs",    "ALPNProtocols",          "sessionIdContext",
    "session",      "ticketKeys",  "requestOCSP",    "pskCallback"};

// Ties an option name to the record member it fills, so one loop can read cert, key and ca and
// name the right option in errors.
struct TlsMaterialField {
  const char* name;
  std::string HttpRequestOptions::*field;
};
constexpr TlsMaterialField kTlsMaterial[] = {
    {"cert", &HttpRequestOptions::cert}, {"key", &HttpRequestOptions::key}, {"ca", &HttpRequestOptions::ca}};

[[noreturn]] void throw_type(JSContext* ctx, const char* code, std::string message) {
  throw_node_error(ctx, "TypeError", code, std::move(message));
}
[[noreturn]] void throw_range(JSContext* ctx, std::string message) {
  throw_node_error(ctx, "RangeError", "ERR_OUT_OF_RANGE", std::move(message));
}

// The property when it is there with a value other than undefined.
std::optional<Value> present(JSContext* ctx, JSValueConst object, const char* name) {
  Value value = get_named(ctx, object, name);
  if (value.isUndefined()) return std::nullopt;
  return value;
}

bool read_boolean(JSContext* ctx, const Value& value, const char* name) {
  if (!JS_IsBool(value.get())) throw_type(ctx, "ERR_INVALID_ARG_TYPE", std::string(name) + " must be a boolean");
  return JS_ToBool(ctx, value.get()) == 1;
}

// The engine's 64-bit conversion of any value; nothing when it throws (its exception is
// dropped: the caller throws its own range error instead).
std::optional<int64_t> to_int64(JSContext* ctx, const Value& value) {
  int64_t out = 0;
  if (JS_ToInt64(ctx, &out, value.get()) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return std::nullopt;
  }
  return out;
}

int32_t read_ranged(JSContext* ctx, const Value& value, int64_t max, bool numbers_only, const std::string& message) {
  if (numbers_only && !JS_IsNumber(value.get())) throw_range(ctx, message);
  std::optional<int64_t> number = to_int64(ctx, value);
  if (!number || *number < 0 || *number > max) throw_range(ctx, message);
  return static_cast<int32_t>(*number);
}

// Compares lower-case copies of the map's names, so `lower_name` has to be passed in lower case
// already or it never matches.
bool has_header_ignoring_case(const HttpHeaderMap& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers) {
    if (lower_ascii_copy(name) == lower_name) return true;
  }
  return false;
}

}  // namespace

std::string request_url_from_options(JSContext* ctx, JSValueConst options, std::string_view default_protocol) {
  for (const char* name : {"url", "href"}) {
    std::string text = read_named_string(ctx, options, name);
    if (!text.empty()) return text;
  }
  std::string protocol = read_named_string(ctx, options, "protocol");
  if (protocol.empty()) protocol = default_protocol;
  if (protocol.back() != ':') protocol += ':';
  std::string host = read_named_string(ctx, options, "hostname");
  if (host.empty()) host = read_named_string(ctx, options, "host");
  if (host.empty()) host = "localhost";
  // Only a number above 0 reaches the composed URL. A port given as a string is left out here;
  // read_request_options reads the option itself and converts strings.
  int32_t port = 0;
  Value port_value = get_named(ctx, options, "port");
  if (JS_IsNumber(port_value.get()) && JS_ToInt32(ctx, &port, port_value.get()) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    port = 0;
  }
  std::string path = read_named_string(ctx, options, "path");
  // Without `path`, the two halves a URL-like object carries are joined: pathname "/a" and search
  // "?b=1" give "/a?b=1".
  if (path.empty()) path = read_named_string(ctx, options, "pathname") + read_named_string(ctx, options, "search");
  if (path.empty()) path = "/";
  if (path.front() != '/') path.insert(0, "/");
  // An IPv6 address needs brackets in a URL, or its colons would run into the port separator; a
  // host that already starts with one is kept.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string url = protocol + "//" + host;
  if (port > 0) url += ":" + std::to_string(port);
  return url + path;
}

// An absent option leaves its field as it was, so calls can be layered on one record: the later
// call wins only for the options it actually has.
void read_tls_request_options(JSContext* ctx, JSValueConst options, HttpRequestOptions* record) {
  if (!record || !JS_IsObject(options)) return;
  for (const TlsMaterialField& material : kTlsMaterial) {
    if (auto value = present(ctx, options, material.name)) {
      record->*material.field = read_tls_material(ctx, value->get(), material.name);
    }
  }
  if (auto value = present(ctx, options, "rejectUnauthorized")) {
    record->rejectUnauthorized = read_boolean(ctx, *value, "rejectUnauthorized");
  }
}

// `record.url` must be set before the call. Fields are written as they are read, so after a throw
// the record is partly filled and should be dropped.
void read_request_options(JSContext* ctx, JSValueConst options, HttpRequestOptions& record,
                          std::string_view protocol, HeaderEntryList* entries, bool* join_duplicate_headers) {
  RequestUrlParts parts = split_request_url(record.url);
  if (!parts.valid) throw_type(ctx, "ERR_INVALID_URL", "Invalid URL");

  // The option replaces the URL's protocol before the check against the module's, and is
  // normalized first: "HTTPS" becomes "https:".
  std::string protocol_option = read_named_string(ctx, options, "protocol");
  if (!protocol_option.empty()) {
    if (protocol_option.back() != ':') protocol_option += ':';
    parts.protocol = lower_ascii_copy(protocol_option);
  }
  if (parts.protocol != protocol) {
    throw_type(ctx, "ERR_INVALID_PROTOCOL",
               "Protocol \"" + parts.protocol + "\" not supported. Expected \"" + std::string(protocol) + "\"");
  }
  // Any value but undefined is refused here, null included, whereas insecureHTTPParser below is
  // refused only when truthy.
  if (present(ctx, options, "createConnection")) {
    throw_node_error(ctx, make_not_supported_error("http.request option createConnection"));
  }
  if (auto value = present(ctx, options, "insecureHTTPParser"); value && value->toBool()) {
    throw_node_error(ctx, make_not_supported_error("http.request option insecureHTTPParser"));
  }
  if (auto value = present(ctx, options, "setHost")) record.setHost = read_boolean(ctx, *value, "setHost");
  if (auto value = present(ctx, options, "joinDuplicateHeaders")) {
    bool join = read_boolean(ctx, *value, "joinDuplicateHeaders");
    if (join_duplicate_headers) *join_duplicate_headers = join;
  }
  // The type test comes first, so strings are refused rather than converted. NaN and Infinity fail
  // the finite test, and 16384.5 fails the comparison with its truncated value, so the cast below
  // is exact.
  if (auto value = present(ctx, options, "maxHeaderSize")) {
    double size = 0;
    if (!JS_IsNumber(value->get()) || JS_ToFloat64(ctx, &size, value->get()) < 0 || !std::isfinite(size) ||
        size <= 0 || size != std::trunc(size) || size > 2147483647.0) {
      throw_range(ctx, "maxHeaderSize must be a positive integer");
    }
    record.maxHeaderSize = static_cast<uint64_t>(size);
  }

  // Read ahead of the host, because a port inside `host` counts only when there is no port option.
  std::optional<Value> port_option = present(ctx, options, "port");
  std::string hostname = read_named_string(ctx, options, "hostname");
  // A URL object names an IPv6 host in brackets: the same host as its href's, not a new one.
  if (!hostname.empty() && hostname != "[" + parts.hostname + "]") {
    parts.hostname = hostname;
  } else if (std::string host = read_named_string(ctx, options, "host"); !host.empty()) {
    // The host is wrapped into a whole URL so the same splitter separates name and port.
    // "example.com:8080" sets both parts; with the option port 3000 as well, the name is taken and
    // 3000 is used.
    RequestUrlParts host_parts = split_request_url(parts.protocol + "//" + host + "/");
    if (!host_parts.valid) throw_type(ctx, "ERR_INVALID_ARG_VALUE", "host is not a valid host");
    parts.hostname = host_parts.hostname;
    if (!port_option && host_parts.port >= 1) parts.port = host_parts.port;
  }
  // Runs after the overrides, so it covers the name finally used, whether it came from the URL,
  // `hostname` or `host`.
  check_request_hostname(ctx, parts.hostname);
  if (port_option) parts.port = read_ranged(ctx, *port_option, 65535, false, "port must be >= 0 and <= 65535");

  if (auto value = present(ctx, options, "family")) {
    int32_t family = -1;
    if (!JS_IsNumber(value->get()) || JS_ToInt32(ctx, &family, value->get()) < 0 ||
        (family != 0 && family != 4 && family != 6)) {
      throw_type(ctx, "ERR_INVALID_ARG_VALUE", "The property 'options.family' must be one of: 0, 4, 6");
    }
    record.family = family;
  }
  if (auto value = present(ctx, options, "localAddress")) {
    if (!value->isString()) throw_type(ctx, "ERR_INVALID_ARG_TYPE", "localAddress must be a string");
    record.localAddress = text_of(ctx, value->get());
  }
  // Unlike `port`, a string is refused here, even a numeric one.
  if (auto value = present(ctx, options, "localPort")) {
    record.localPort = read_ranged(ctx, *value, 65535, true, "localPort must be >= 0 and <= 65535");
  }
  // The fallback is the host name after the overrides, so this has to stay below the hostname
  // block. An explicit empty string is a string and is kept as given.
  if (auto value = present(ctx, options, "servername")) {
    if (!value->isString()) throw_type(ctx, "ERR_INVALID_ARG_TYPE", "servername must be a string");
    record.servername = text_of(ctx, value->get());
  } else {
    record.servername = parts.hostname;
  }
  if (auto value = present(ctx, options, "noDelay")) record.noDelay = read_boolean(ctx, *value, "noDelay");
  if (auto value = present(ctx, options, "keepAlive")) record.keepAlive = read_boolean(ctx, *value, "keepAlive");
  if (auto value = present(ctx, options, "keepAliveInitialDelay")) {
    record.keepAliveInitialDelay =
        read_ranged(ctx, *value, 2147483647, true, "keepAliveInitialDelay must be a non-negative integer");
  }

  // An empty or missing option keeps the URL's own path. The check that follows covers either
  // source, and sees the path with its leading slash added.
  std::string path = read_named_string(ctx, options, "path");
  if (!path.empty()) {
    if (path.front() != '/') path.insert(0, "/");
    parts.path = path;
  }
  check_request_path(ctx, parts.path);
  // From here on, changes to `parts` no longer reach the URL; only its credentials are still read,
  // further down.
  record.url = format_request_url(parts);

  // A method follows the same token grammar as a header name, so that check is reused with its
  // message replaced. Only a to z are raised, independent of locale: "patch" becomes "PATCH". An
  // empty method leaves the record's value alone.
  std::string method = read_named_string(ctx, options, "method");
  if (!method.empty()) {
    if (auto error = check_header_name(method)) {
      error->message = "Method must be a valid HTTP token";
      throw_node_error(ctx, *error);
    }
    for (char& c : method) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    record.method = method;
  }
  if (auto value = present(ctx, options, "timeout")) {
    record.timeout = read_ranged(ctx, *value, 2147483647, false, "timeout must be a non-negative integer");
  }

  // Collected in a local map, then merged: a name already in the record is overwritten, and other
  // names stay.
  HeaderMap headers;
  read_headers_object(ctx, get_named(ctx, options, "headers"), headers, entries);
  for (auto& [name, value] : headers) record.headers[name] = value;

  // A present option hides the URL's credentials even when it is empty, so auth "" sends none. The
  // URL's text is percent-decoded ("a%40b:c" stands for "a@b:c"), while the option is taken
  // literally. An authorization header from the caller, in any letter case, wins over both.
  std::optional<Value> auth_option = present(ctx, options, "auth");
  const std::string credentials = auth_option ? read_named_string(ctx, options, "auth") : parts.auth;
  if (!credentials.empty() && !has_header_ignoring_case(record.headers, "authorization")) {
    std::string value = auth_option ? basic_credentials_header(credentials) : url_credentials_header(credentials);
    record.headers["Authorization"] = value;
    // The header is stored in the entry list as well, so that the list and the record's map agree.
    if (entries) {
      HttpHeaderRecord entry;
      entry.rawName = "Authorization";
      entry.values.push_back(value);
      set_header_entry(*entries, std::move(entry));
    }
  }

  // `false` selects id 0, null and undefined keep the id already in the record, and an object must
  // carry a positive id. `true` is neither, so it throws.
  Value agent = get_named(ctx, options, "agent");
  if (JS_IsBool(agent.get()) && !agent.toBool()) {
    record.agentId = 0;
  } else if (!agent.isNullish()) {
    if (!agent.isObject()) throw_type(ctx, "ERR_INVALID_ARG_TYPE", "agent must be an http.Agent or false");
    Value id_value = get_named(ctx, agent.get(), "__nodeHttpAgentId");
    int32_t id = 0;
    // Zero is rejected because it already means `agent: false`. A pending conversion error is
    // dropped first, so that the type error takes its place.
    if (id_value.isUndefined() || JS_ToInt32(ctx, &id, id_value.get()) < 0 || id <= 0) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      throw_type(ctx, "ERR_INVALID_ARG_TYPE", "agent must be an http.Agent");
    }
    record.agentId = id;
    // The agent's TLS material goes in before the request's own, read after this block. If the
    // agent has cert and ca and the request has only ca, the result is the agent's cert with the
    // request's ca.
    Value agent_options = get_named(ctx, agent.get(), "options");
    if (agent_options.isObject()) read_tls_request_options(ctx, agent_options.get(), &record);
  }
  read_tls_request_options(ctx, options, &record);

  // Checked last, so a bad value in an option read above is reported before a refused TLS option.
  // Presence alone is enough: null or false is refused too.
  for (const char* name : kRefusedTlsOptions) {
    if (present(ctx, options, name)) {
      throw_node_error(ctx, make_not_supported_error(std::string("https.request option ") + name));
    }
  }
}

}  // namespace NodeCompat::Qjs
