/*
 * Turns the arguments of a client request call into one normalized form: a URL, options, an
 * ordered header list, a callback, a signal and a lookup function. The URL may be text, an object
 * with an href, or put together from an options object. A request without options has its URL
 * split and checked here, while one with options goes through read_request_options. The Host
 * header is added after that, and the raw header lines are built last from the finished list.
 * Attaching the abort signal is a separate step that needs the request's record to exist already.
 */
#include "nodecompat/http/http_request_arguments.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "nodecompat/data/buffer_encoding.h"
#include "nodecompat/data/url_record.h"
#include "nodecompat/http/http_client_request.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_header_lists.h"
#include "nodecompat/http/http_header_rules.h"
#include "nodecompat/http/http_atoms.h"
#include "nodecompat/http/http_native_binding.h"
#include "nodecompat/http/http_request_options.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/net/throw_node_error.h"

namespace NodeCompat::Qjs {

namespace {

using qjs::Value;

// Functions are objects to the engine too; leaving them out keeps a callback in second place from
// being read as options.
bool is_plain_object(const Value& value) { return value.isObject() && !value.isFunction(); }

// A port text as strtol reads it: blanks and a sign first, digits up to the first other
// byte; nothing when there is no digit or the value leaves the signed 32-bit range.
std::optional<int32_t> read_port_text(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol sets errno only on failure, so a stale ERANGE from an earlier call would reject a good
  // port.
  errno = 0;
  long value = std::strtol(begin, &end, 10);
  // Where long has 64 bits, strtol accepts values beyond int32_t, so the range is tested before
  // the cast. "80x" gives 80, while "" and "x" give nothing.
  if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

HttpHeaderRecord single_header(std::string name, std::string value) {
  HttpHeaderRecord record;
  record.rawName = std::move(name);
  record.values.push_back(std::move(value));
  return record;
}

bool has_header_ignoring_case(const HttpHeaderMap& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers) {
    // The map keeps names as they were spelled, so each is lowered for the comparison;
    // `lower_name` must be lower-case already.
    if (lower_ascii_copy(name) == lower_name) return true;
  }
  return false;
}

// Host, with brackets around an IPv6 literal and the port unless it is the scheme's own.
void add_automatic_host(NormalizedRequest& out) {
  RequestUrlParts parts = split_request_url(out.options.url);
  if (!parts.valid) return;
  std::string host = parts.hostname;
  // The splitter strips the brackets from an IPv6 literal, and without them the port could not be
  // told from the address: hostname ::1 with port 8080 becomes "[::1]:8080".
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const bool default_port =
      (parts.protocol == "http:" && parts.port == 80) || (parts.protocol == "https:" && parts.port == 443);
  if (parts.port > 0 && !default_port) host += ":" + std::to_string(parts.port);
  // The header goes into both the map and the ordered list, because the wire lines are built from
  // the list alone.
  out.options.headers["Host"] = host;
  set_header_entry(out.headerEntries, single_header("Host", host));
}

// One wire line per value, except that a cookie array is one line joined with "; ".
void rebuild_raw_headers(NormalizedRequest& out) {
  out.options.rawHeaders.clear();
  for (const auto& [key, record] : out.headerEntries) {
    if (record.array && key == "cookie") {
      out.options.rawHeaders.emplace_back(record.rawName, join_header_values(key, record));
      continue;
    }
    for (const std::string& value : record.values) out.options.rawHeaders.emplace_back(record.rawName, value);
  }
}

}  // namespace

std::string http_module_word(std::string_view protocol) { return protocol == "https:" ? "https" : "http"; }

RequestUrlParts split_request_url(std::string_view url) {
  RequestUrlParts parts;
  if (url.size() < 3) return parts;
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return parts;
  // The colon is kept so that the result compares directly with "http:" and "https:".
  parts.protocol = lower_ascii_copy(url.substr(0, scheme_end + 1));
  const size_t authority_start = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  std::string_view host_part = authority;
  // The last '@' ends the credentials, so a password that holds a raw '@' stays whole.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.auth = std::string(authority.substr(0, at));
    host_part = authority.substr(at + 1);
  }
  if (host_part.empty()) return parts;
  std::optional<std::string> port_text;
  if (host_part.front() == '[') {
    const size_t close = host_part.find(']');
    if (close == std::string_view::npos) return parts;
    parts.hostname = std::string(host_part.substr(1, close - 1));
    std::string_view rest = host_part.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return parts;
      port_text = std::string(rest.substr(1));
    }
  } else {
    const size_t colon = host_part.find(':');
    // Exactly one colon separates a port. With two or more the text is taken as an IPv6 literal
    // without brackets, and all of it becomes the hostname with no port.
    if (colon != std::string_view::npos && host_part.find(':', colon + 1) == std::string_view::npos) {
      parts.hostname = std::string(host_part.substr(0, colon));
      port_text = std::string(host_part.substr(colon + 1));
    } else {
      parts.hostname = std::string(host_part);
    }
  }
  if (port_text) {
    std::optional<int32_t> port = read_port_text(*port_text);
    // A colon with nothing after it, as in "host:", has no digit to read and makes the URL
    // invalid.
    if (!port) return parts;
    parts.port = *port;
  }
  // The cast turns a negative port into a huge number, -1 into 4294967295, so one comparison
  // covers both ends of the range.
  if (parts.hostname.empty() || static_cast<uint32_t>(parts.port) > 65535) return parts;
  if (authority_end < url.size()) {
    parts.path = std::string(url.substr(authority_end));
    // A query directly after the authority still needs a path before it: "?q=1" becomes "/?q=1".
    if (parts.path.front() != '/') parts.path.insert(0, "/");
  } else {
    parts.path = "/";
  }
  parts.valid = true;
  return parts;
}

std::string basic_credentials_header(std::string_view credentials) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(credentials.data());
  return "Basic " + base64_encode(ByteSpan(bytes, credentials.size()));
}

std::string url_credentials_header(std::string_view auth) {
  const size_t colon = auth.find(':');
  // The split comes before the decoding, so an encoded colon (%3A) in the user name is not taken
  // for the separator. Without a colon, `colon` is npos and substr takes the whole text.
  std::string credentials = percent_decode(auth.substr(0, colon));
  if (colon != std::string_view::npos) credentials += ":" + percent_decode(auth.substr(colon + 1));
  return basic_credentials_header(credentials);
}

void check_request_hostname(JSContext* ctx, std::string_view hostname) {
  if (hostname.empty()) throw_node_error(ctx, "TypeError", "ERR_INVALID_ARG_VALUE", "hostname must not be empty");
  // The bytes are read as unsigned: as signed chars, those from 0x80 up would be negative and fail
  // the 0x20 test. Slash, question mark and hash are refused because they end the authority in a
  // URL.
  for (unsigned char c : hostname) {
    if (c <= 0x20 || c == '#' || c == '/' || c == '?' || c == 0x7F) {
      throw_node_error(ctx, "TypeError", "ERR_INVALID_URL", "Invalid URL hostname");
    }
  }
}

void check_request_path(JSContext* ctx, std::string_view path) {
  for (unsigned char c : path) {
    // A space or line break would end the request target or the request line early, so control
    // bytes and blanks are refused; bytes from 0x80 up pass.
    if (c <= 0x20 || c == 0x7F) {
      throw_node_error(ctx, "TypeError", "ERR_UNESCAPED_CHARACTERS", "Request path contains unescaped characters");
    }
  }
}

NormalizedRequest normalize_request_arguments(const std::shared_ptr<qjs::Context>& context,
                                              const std::vector<Value>& args, std::string_view protocol) {
  JSContext* ctx = context->ctx;
  NormalizedRequest out;
  // No arguments give the default result, before the method is set to GET.
  if (args.empty()) return out;

  const Value& first = args[0];
  // Index where the callback is expected: 1 after a lone URL or options object, 2 when options
  // follow the URL.
  size_t callback_at = 1;
  Value options;
  // A URL text: a second argument that is a plain object holds the options.
  auto take_options_after_url = [&] {
    if (args.size() > 1 && is_plain_object(args[1])) {
      options = args[1];
      callback_at = 2;
    }
  };
  if (first.isString()) {
    out.options.url = text_of(ctx, first.get());
    take_options_after_url();
  } else if (is_plain_object(first)) {
    Value href = get_named(ctx, first.get(), "href");
    if (href.isString() && !text_of(ctx, href.get()).empty()) out.options.url = text_of(ctx, href.get());
    take_options_after_url();
    // An object alone is read by name, whether or not it carries an href as URL objects do:
    // its headers, method and body framing are the caller's, and the href only names the URL.
    if (!options.isObject()) {
      options = first;
      if (out.options.url.empty()) out.options.url = request_url_from_options(ctx, first.get(), protocol);
    }
  } else {
    throw_node_error(ctx, "TypeError", "ERR_INVALID_ARG_TYPE",
                     "The first argument must be a URL string, URL, or options object");
  }
  out.options.method = "GET";

  // Only a URL was given, so the protocol, hostname and path are checked here, and credentials in
  // the URL become an Authorization header.
  if (!options.isObject()) {
    RequestUrlParts parts = split_request_url(out.options.url);
    if (!parts.valid) throw_node_error(ctx, "TypeError", "ERR_INVALID_URL", "Invalid URL");
    if (parts.protocol != protocol) {
      throw_node_error(ctx, "TypeError", "ERR_INVALID_PROTOCOL",
                       "Protocol \"" + parts.protocol + "\" not supported. Expected \"" + std::string(protocol) + "\"");
    }
    check_request_hostname(ctx, parts.hostname);
    check_request_path(ctx, parts.path);
    out.options.servername = parts.hostname;
    if (!parts.auth.empty()) {
      std::string value = url_credentials_header(parts.auth);
      out.options.headers["Authorization"] = value;
      set_header_entry(out.headerEntries, single_header("Authorization", value));
    }
  } else {
    read_request_options(ctx, options.get(), out.options, protocol, &out.headerEntries, &out.joinDuplicateHeaders);
    // A falsy signal is none: packages pass null to mean "no signal".
    Value signal = get_named(ctx, options.get(), "signal");
    if (signal.toBool()) out.signal = signal;
    // An absent lookup is fine, but null is not undefined and throws, unlike a null signal.
    Value lookup = get_named(ctx, options.get(), "lookup");
    if (lookup.isFunction()) {
      out.lookup = lookup;
      out.options.customLookup = true;
    } else if (!lookup.isUndefined()) {
      throw_node_error(ctx, "TypeError", "ERR_INVALID_ARG_TYPE", "lookup must be a function");
    }
  }

  // This follows the reading of the options so that a Host header from the script, in whatever
  // case, is seen and kept. The raw lines come afterwards, or they would miss the automatic Host.
  if (out.options.setHost && !has_header_ignoring_case(out.options.headers, "host")) add_automatic_host(out);
  rebuild_raw_headers(out);
  if (callback_at < args.size() && args[callback_at].isFunction()) out.callback = args[callback_at];
  return out;
}

void attach_request_abort_signal(const std::shared_ptr<qjs::Context>& context, int32_t request_id,
                                 const Value& signal) {
  JSContext* ctx = context->ctx;
  // A request without a signal holds a default Value, which leaves nothing to attach.
  if (signal.isUndefined() || !signal.context()) return;
  Value add = signal.isObject() ? get_property(ctx, signal.get(), "addEventListener") : Value();
  if (!add.isFunction()) {
    throw_node_error(ctx, "TypeError", "ERR_INVALID_ARG_TYPE", "signal must be an AbortSignal");
  }
  HttpRequestEntry* entry = find_client_request_record(request_id);
  if (!entry) return;
  // The listener captures the request id and a weak context rather than the record, so it holds no
  // pointer that could dangle once the record is removed.
  auto make_listener = [&] {
    return make_native_function<ArgumentFamily::None>(
        *context, ObjectCapture{context, request_id},
        [](ObjectCapture& cap, JSContext* cx) -> Value {
          abort_request_on_signal(locked_context(cap.context), cap.id);
          return Value(cx, JS_NULL);
        },
        "abortRequest");
  };
  Value listener = make_listener();
  // Both values are stored before addEventListener is called, since that call can run script code;
  // the record pointer is not used after it.
  entry->signal = signal;
  entry->abortListener = listener;

  Value once_options = Value::checked(ctx, JS_NewObject(ctx));
  define_data_property(ctx, once_options.get(), "once", Value(ctx, JS_TRUE));
  Value event_name = new_string_value(ctx, "abort");
  JSValueConst add_args[3] = {event_name.get(), listener.get(), once_options.get()};
  Value::checked(ctx, JS_Call(ctx, add.get(), signal.get(), 3, add_args));

  // An AbortSignal fires its event once, so a listener added after the abort would never run; this
  // case is handled by hand below.
  Value aborted = get_property(ctx, signal.get(), "aborted");
  if (!aborted.toBool()) return;
  // Already aborted: the abort runs as a microtask once the current call has returned.
  Value promise_class = get_property(ctx, context->global().get(), "Promise");
  Value resolve = get_property(ctx, promise_class.get(), "resolve");
  Value resolved = Value::checked(ctx, JS_Call(ctx, resolve.get(), promise_class.get(), 0, nullptr));
  Value then = get_property(ctx, resolved.get(), "then");
  // Passed to then() on a resolved promise, this second listener runs from the job queue, so the
  // caller gets its request object back before the abort happens.
  Value deferred = make_listener();
  JSValueConst then_args[1] = {deferred.get()};
  Value::checked(ctx, JS_Call(ctx, then.get(), resolved.get(), 1, then_args));
}

}  // namespace NodeCompat::Qjs
