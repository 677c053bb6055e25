/*
 * Keeps header records in the order they were set, turns them into script arrays, and hands
 * request headers to the native HTTP manager. A record holds its values separately; they are
 * joined only when a single line is needed. The remaining functions read state off the script's
 * request and response objects at each call, so a change made by script counts from the next call
 * on.
 */
#include "nodecompat/http/http_header_lists.h"

#include "engine/context.h"
#include "evlib/http_message.h"
#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/http/http_atoms.h"
#include "nodecompat/http/http_header_rules.h"
#include "nodecompat/http/http_script_values.h"

namespace NodeCompat::Qjs {

namespace {

// Exactly true counts; a read that throws counts as false and leaves its exception.
bool property_is_true(JSContext* ctx, const qjs::Value& object, JSAtom name) {
  if (!ctx || !object.isObject()) return false;
  JSValue value = JS_GetProperty(ctx, object.get(), name);
  if (JS_IsException(value)) return false;
  int truthy = JS_ToBool(ctx, value);
  JS_FreeValue(ctx, value);
  return truthy == 1;
}

bool property_is_true(JSContext* ctx, const qjs::Value& object, const char* name) {
  if (!ctx || !object.isObject()) return false;
  const JSAtom atom = JS_NewAtom(ctx, name);
  if (atom == JS_ATOM_NULL) return false;
  // The atom belongs to this function, so the result is held until the atom has been freed.
  const bool truthy = property_is_true(ctx, object, atom);
  JS_FreeAtom(ctx, atom);
  return truthy;
}

}  // namespace

// Names and values alternate in one flat array: two pairs give four elements, with names at 0 and
// 2.
qjs::Value new_raw_header_array(const std::shared_ptr<qjs::Context>& context, const HeaderPairs& pairs) {
  JSContext* ctx = context->ctx;
  qjs::Value array = new_array_value(ctx);
  uint32_t i = 0;
  for (const auto& [name, value] : pairs) {
    // A failed store leaves a hole rather than failing the whole message.
    JS_SetPropertyUint32(ctx, array.get(), i, JS_NewStringLen(ctx, name.data(), name.size()));
    JS_SetPropertyUint32(ctx, array.get(), i + 1, JS_NewStringLen(ctx, value.data(), value.size()));
    i += 2;
  }
  return array;
}

void set_header_entry(HeaderEntryList& list, HttpHeaderRecord entry) {
  // The key must be taken before the record is moved into the list, as the move may empty rawName.
  std::string key = lower_ascii_copy(entry.rawName);
  for (auto& item : list) {
    if (item.first == key) {
      // Replacing in place keeps the header's first position while taking the new spelling:
      // setting "X-A", "B", then "x-a" leaves x-a ahead of b.
      item.second = std::move(entry);
      return;
    }
  }
  list.emplace_back(std::move(key), std::move(entry));
}

// headerNames gives the order and the map gives the spelling. A name with no record in the map is
// skipped without leaving a hole.
qjs::Value new_header_name_array(const std::shared_ptr<qjs::Context>& context, const HttpRequestEntry& entry,
                                 bool raw) {
  JSContext* ctx = context->ctx;
  qjs::Value array = new_array_value(ctx);
  uint32_t index = 0;
  for (const std::string& name : entry.headerNames) {
    auto found = entry.headers.find(name);
    if (found == entry.headers.end()) continue;
    const std::string& text = raw ? found->second.rawName : name;
    JS_SetPropertyUint32(ctx, array.get(), index++, JS_NewStringLen(ctx, text.data(), text.size()));
  }
  return array;
}

// The key must already be in lower case, since "Cookie" would be joined with ", ".
std::string join_values(const std::string& key, const std::vector<std::string>& values) {
  const char* separator = key == "cookie" ? "; " : ", ";
  std::string text;
  for (const std::string& value : values) {
    if (!text.empty()) text += separator;
    text += value;
  }
  return text;
}

std::string join_header_values(const std::string& key, const HttpHeaderRecord& entry) {
  return join_values(key, entry.values);
}

// Values set as an array are passed on one by one, except for cookie, which is always joined:
// ["a=1", "b=2"] is sent as "a=1; b=2". The result is the manager's own.
bool push_request_header(int32_t request_id, const std::string& key, const HttpHeaderRecord& entry) {
  if (entry.array && key != "cookie") return HttpMgr::SetRequestHeaderValues(request_id, entry.rawName, entry.values);
  return HttpMgr::SetRequestHeader(request_id, entry.rawName, join_header_values(key, entry));
}

// Looks only at the joined headers under the lower-case key; without that entry there is no
// declared length to compare with.
std::optional<uint64_t> parse_content_length(const HttpResponseEntry& entry) {
  auto found = entry.joinedHeaders.find("content-length");
  if (found == entry.joinedHeaders.end()) return std::nullopt;
  return http_content_length_value(found->second);
}

// A missing entry, or one without an owner, counts as sent, so a caller treats its headers as no
// longer changeable.
bool client_headers_sent(const HttpRequestEntry* entry) {
  if (!entry || !entry->owner) return true;
  return property_is_true(entry->request.context(), entry->request, "headersSent");
}

// The context is tested first because the atom table is looked up through it. Unlike the client
// check above, having nothing to read gives false.
bool response_headers_sent(JSContext* ctx, const HttpResponseEntry& entry) {
  return ctx && property_is_true(ctx, entry.response, http_atoms(ctx)[HttpAtom::HeadersSent]);
}

bool response_strict_content_length(JSContext* ctx, const HttpResponseEntry& entry) {
  return ctx && property_is_true(ctx, entry.response, http_atoms(ctx)[HttpAtom::StrictContentLength]);
}

}  // namespace NodeCompat::Qjs
