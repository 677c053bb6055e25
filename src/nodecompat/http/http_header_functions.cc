/*
 * Carries header data between the native tables and script. On the incoming side, an event's
 * headers are read as name and value pairs, from which values are looked up or grouped into script
 * arrays. On the outgoing side, a script value becomes one line of text, and a response's recorded
 * names become an array. Names are matched by lower-casing the stored one, so a lookup name must
 * arrive in lower case. Where the script engine reports a failure here, it is rethrown as a C++
 * exception.
 */
#include "nodecompat/http/http_header_functions.h"

#include <unordered_set>

#include "nodecompat/http/http_header_rules.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/net/throw_node_error.h"

namespace NodeCompat::Qjs {

namespace {

// Built on the first call and kept from then on. The views point at string literals, so they stay
// valid as long as the set does.
const std::unordered_set<std::string_view>& single_value_headers() {
  static const std::unordered_set<std::string_view> names = {
      "age",  "authorization",     "content-length",      "content-type",  "etag",
      "expires", "from",           "host",                "if-modified-since", "if-unmodified-since",
      "last-modified", "location", "max-forwards",        "proxy-authorization", "referer",
      "retry-after", "server",     "user-agent"};
  return names;
}

// JS_SetPropertyUint32 takes over the value even when it fails, which is why the string is
// released to it and not freed here.
void store_element(JSContext* ctx, JSValueConst array, uint32_t index, std::string_view text) {
  if (JS_SetPropertyUint32(ctx, array, index, new_string_value(ctx, text).release()) < 0) throw qjs::exception(ctx);
}

}  // namespace

// Keys keep whatever case they were stored with, so a direct find could miss one; the whole table
// is scanned instead.
bool has_header_name_ignoring_case(const HeaderMap& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers) {
    if (lower_ascii_copy(name) == lower_name) return true;
  }
  return false;
}

bool is_single_value_header(std::string_view lower_name) { return single_value_headers().count(lower_name) > 0; }

HeaderPairs header_pairs_of(const HttpEvent& event) {
  if (!event.rawHeaders.empty()) return event.rawHeaders;
  return HeaderPairs(event.headers.begin(), event.headers.end());
}

// The result refers into either `event` or `held`, so both must outlive it. `held` is left
// untouched when rawHeaders has entries.
const HeaderPairs& header_pairs_ref(const HttpEvent& event, HeaderPairs& held) {
  if (!event.rawHeaders.empty()) return event.rawHeaders;
  held.assign(event.headers.begin(), event.headers.end());
  return held;
}

// Returns a copy because `held` ends with the call. A header present with an empty value gives the
// same result as an absent one.
std::string find_header_value_ignoring_case(const HttpEvent& event, std::string_view lower_name) {
  HeaderPairs held;
  for (const auto& [name, value] : header_pairs_ref(event, held)) {
    if (lower_ascii_copy(name) == lower_name) return value;
  }
  return {};
}

// Pairs "Set-Cookie: a" and "set-cookie: b" end up as one key, "set-cookie", holding ["a", "b"] in
// arrival order.
qjs::Value build_headers_distinct(JSContext* ctx, const HeaderPairs& pairs) {
  // With no prototype, a header named "constructor" reads as undefined at first and not as an
  // inherited member.
  qjs::Value object = new_null_prototype_object(ctx);
  for (const auto& [raw_name, value] : pairs) {
    std::string name = lower_ascii_copy(raw_name);
    JSAtom atom = JS_NewAtomLen(ctx, name.data(), name.size());
    if (atom == JS_ATOM_NULL) throw qjs::exception(ctx);
    JSValue existing = JS_GetProperty(ctx, object.get(), atom);
    if (JS_IsUndefined(existing)) {
      existing = JS_NewArray(ctx);
      // JS_DefinePropertyValue consumes the reference it is given, so a duplicate goes to the
      // object and `existing` keeps its own for the store below.
      if (JS_IsException(existing) ||
          JS_DefinePropertyValue(ctx, object.get(), atom, JS_DupValue(ctx, existing), JS_PROP_C_W_E) < 0) {
        JS_FreeValue(ctx, existing);
        JS_FreeAtom(ctx, atom);
        throw qjs::exception(ctx);
      }
    }
    // Freed before the calls that may throw, so the atom cannot leak.
    JS_FreeAtom(ctx, atom);
    qjs::Value array = qjs::Value::checked(ctx, existing);
    store_element(ctx, array.get(), static_cast<uint32_t>(int32_length_of(ctx, array.get())), value);
  }
  return object;
}

qjs::Value header_names_array(JSContext* ctx, const HttpResponseEntry& entry, bool raw) {
  qjs::Value array = new_array_value(ctx);
  uint32_t index = 0;
  for (const std::string& name : entry.rawNameOrder) {
    auto found = entry.rawNames.find(name);
    if (found == entry.rawNames.end()) continue;
    // The index advances only on a store, so names skipped above leave no holes.
    store_element(ctx, array.get(), index++, raw ? found->second : name);
  }
  return array;
}

qjs::Value string_vector_to_array(JSContext* ctx, const std::vector<std::string>& texts) {
  qjs::Value array = new_array_value(ctx);
  for (uint32_t i = 0; i < texts.size(); ++i) store_element(ctx, array.get(), i, texts[i]);
  return array;
}

std::string header_value_to_text(JSContext* ctx, std::string_view name, JSValueConst value) {
  if (JS_IsUndefined(value)) {
    NodeErrorInfo info;
    info.constructor_name = "TypeError";
    info.code = "ERR_HTTP_INVALID_HEADER_VALUE";
    info.message = "Invalid value undefined for header " + std::string(name);
    throw_node_error(ctx, info);
  }
  if (!JS_IsArray(value)) return text_of(ctx, value);
  const char* separator = lower_ascii_copy(name) == "cookie" ? "; " : ", ";
  std::string text;
  int32_t count = int32_length_of(ctx, value);
  for (int32_t i = 0; i < count; ++i) {
    qjs::Value element = qjs::Value::checked(ctx, JS_GetPropertyUint32(ctx, value, static_cast<uint32_t>(i)));
    std::string part = text_of(ctx, element.get());
    // Tests the joined text and not the index, so leading empty parts add no separator: ["", "a"]
    // gives "a", while ["a", ""] gives "a, ".
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

NodeErrorInfo make_content_length_mismatch_error(uint64_t written, uint64_t declared) {
  NodeErrorInfo info;
  info.constructor_name = "Error";
  info.code = "ERR_HTTP_CONTENT_LENGTH_MISMATCH";
  info.message = "Response body's content-length of " + std::to_string(written) +
                 " byte(s) does not match the content-length of " + std::to_string(declared) +
                 " byte(s) set in header";
  return info;
}

std::string format_request_url(const RequestUrlParts& parts) {
  std::string url = parts.protocol + "//";
  if (!parts.auth.empty()) url += parts.auth + "@";
  if (parts.hostname.find(':') != std::string::npos) {
    url += "[" + parts.hostname + "]";
  } else {
    url += parts.hostname;
  }
  if (parts.port > 0) url += ":" + std::to_string(parts.port);
  url += parts.path.empty() ? "/" : parts.path;
  return url;
}

}  // namespace NodeCompat::Qjs
