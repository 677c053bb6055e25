/*
 * Checks header names and values coming from scripts, turns them into stored records, and builds
 * the objects scripts read back. On the way in, read_headers_object checks each name,
 * make_header_entry converts and checks the value, and the result goes to the header map and, when
 * given, the entry list. On the way out, header_entry_to_value yields a single header, while
 * build_headers_object merges received pairs. The check functions return an error instead of
 * throwing it, so the caller decides when it is raised.
 */
#include "nodecompat/http/http_header_rules.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "engine/own_property_names.h"
#include "nodecompat/http/http_header_functions.h"
#include "nodecompat/http/http_header_lists.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/net/throw_node_error.h"

namespace NodeCompat::Qjs {

namespace {

// Bytes 0x21 to 0x7E are allowed, less the separators listed. Space, DEL, control bytes and
// everything from 0x80 up stay false from the zeroed array, so a non-ASCII letter is refused.
constexpr std::array<bool, 256> make_token_table() {
  std::array<bool, 256> table{};
  for (int c = 0x21; c <= 0x7E; ++c) table[c] = true;
  for (unsigned char c : std::string_view("()<>@,;:\\\"/[]?={}")) table[c] = false;
  return table;
}
constexpr std::array<bool, 256> token_bytes = make_token_table();

NodeErrorInfo type_error(const char* code, std::string message) {
  NodeErrorInfo info;
  info.constructor_name = "TypeError";
  info.code = code;
  info.message = std::move(message);
  return info;
}

[[noreturn]] void throw_undefined_value(JSContext* ctx, const std::string& name) {
  throw_node_error(ctx, type_error("ERR_HTTP_INVALID_HEADER_VALUE", "Invalid value undefined for header " + name));
}

// Undefined is refused before the conversion so that it gets its own error code; the byte check
// has to follow it, as it works on the converted text.
std::string checked_value_text(JSContext* ctx, const std::string& name, JSValueConst value) {
  if (JS_IsUndefined(value)) throw_undefined_value(ctx, name);
  std::string text = text_of(ctx, value);
  if (auto error = check_header_value(name, text)) throw_node_error(ctx, *error);
  return text;
}

}  // namespace

std::string lower_ascii_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

NodeErrorInfo make_invalid_http_token_error(std::string_view label, std::string_view value) {
  return type_error("ERR_INVALID_HTTP_TOKEN",
                    std::string(label) + " must be a valid HTTP token [\"" + std::string(value) + "\"]");
}

std::optional<NodeErrorInfo> check_header_name(std::string_view name) {
  bool valid = !name.empty();
  // The unsigned type matters: a plain char can be negative for bytes from 0x80 up and would index
  // before the table.
  for (unsigned char c : name) valid = valid && token_bytes[c];
  if (valid) return std::nullopt;
  return make_invalid_http_token_error("Header name", name);
}

namespace {

bool has_control_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    // Without the cast, a signed char holding 0x80 or more would compare below 0x20 and count as a
    // control character.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != 0x09) || c == 0x7F;
  });
}

}  // namespace

std::optional<NodeErrorInfo> check_header_value(std::string_view name, std::string_view value) {
  if (!has_control_char(value)) return std::nullopt;
  return type_error("ERR_INVALID_CHAR", "Invalid character in header content [\"" + std::string(name) + "\"]");
}

std::optional<NodeErrorInfo> check_status_message(std::string_view message) {
  if (!has_control_char(message)) return std::nullopt;
  return type_error("ERR_INVALID_CHAR", "Invalid character in statusMessage");
}

HttpHeaderRecord make_header_entry(JSContext* ctx, const std::string& name, const qjs::Value& value) {
  HttpHeaderRecord entry;
  entry.rawName = name;
  entry.array = JS_IsArray(value.get());
  entry.value = value;
  if (!entry.array) {
    entry.values.push_back(checked_value_text(ctx, name, value.get()));
    return entry;
  }
  // The length is read once, before the loop. An index that yields undefined, such as the hole in
  // ["a", , "b"], throws from checked_value_text, so no partial record is returned.
  int32_t count = int32_length_of(ctx, value.get());
  for (int32_t i = 0; i < count; ++i) {
    qjs::Value element = qjs::Value::checked(ctx, JS_GetPropertyUint32(ctx, value.get(), static_cast<uint32_t>(i)));
    entry.values.push_back(checked_value_text(ctx, name, element.get()));
  }
  return entry;
}

qjs::Value header_entry_to_value(JSContext* ctx, const HttpHeaderRecord& entry) {
  // A held value has a context. Without one the result is rebuilt from the texts, and the array
  // flag gives an array even for a single text.
  if (entry.value.context()) return entry.value;
  if (!entry.array) {
    if (entry.values.empty()) return qjs::Value(ctx, JS_UNDEFINED);
    return new_string_value(ctx, entry.values.front());
  }
  return string_vector_to_array(ctx, entry.values);
}

void read_headers_object(JSContext* ctx, const qjs::Value& headers, HeaderMap& map, HeaderEntryList* entries) {
  if (!headers.isObject()) return;
  const qjs::OwnPropertyNames names(ctx, headers.get());
  for (uint32_t i = 0; i < names.size(); ++i) {
    qjs::Value value = qjs::Value::checked(ctx, JS_GetProperty(ctx, headers.get(), names[i]));
    qjs::Value name_value = qjs::Value::checked(ctx, JS_AtomToString(ctx, names[i]));
    std::string name = text_of(ctx, name_value.get());
    if (auto error = check_header_name(name)) throw_node_error(ctx, *error);
    HttpHeaderRecord entry = make_header_entry(ctx, name, value);
    std::string key = lower_ascii_copy(name);
    // The map is keyed by spelling and the list by lower-case name: {"X-A": "1", "x-a": "2"}
    // leaves two map entries but one record, the later. Joining comes first because the next step
    // moves the record away.
    map[name] = join_header_values(key, entry);
    if (entries) set_header_entry(*entries, std::move(entry));
  }
}

qjs::Value build_headers_object(JSContext* ctx, const std::vector<std::pair<std::string, std::string>>& pairs,
                                bool join_duplicate_headers) {
  qjs::Value object = new_null_prototype_object(ctx);
  // Holds names in order of first arrival, with index_of giving each name's position. With joining
  // on, X-A: 1 followed by x-a: 2 becomes one "x-a" slot holding both texts, later "1, 2". With it
  // off, a single-value header keeps its first text and drops the rest.
  std::vector<std::pair<std::string, std::vector<std::string>>> collected;
  std::unordered_map<std::string, size_t> index_of;
  for (const auto& [raw_name, value] : pairs) {
    std::string name = lower_ascii_copy(raw_name);
    auto found = index_of.find(name);
    if (found == index_of.end()) {
      index_of.emplace(name, collected.size());
      collected.push_back({name, {value}});
    } else if (join_duplicate_headers || !is_single_value_header(name)) {
      collected[found->second].second.push_back(value);
    }
  }
  for (const auto& [name, values] : collected) {
    qjs::Value property = name == "set-cookie" ? string_vector_to_array(ctx, values)
                                               : new_string_value(ctx, join_values(name, values));
    JSAtom atom = JS_NewAtomLen(ctx, name.data(), name.size());
    if (atom == JS_ATOM_NULL) throw qjs::exception(ctx);
    // The define call takes over the value even when it fails, hence release(); the atom stays
    // ours and is freed before the result is tested.
    int rc = JS_DefinePropertyValue(ctx, object.get(), atom, property.release(), JS_PROP_C_W_E);
    JS_FreeAtom(ctx, atom);
    if (rc < 0) throw qjs::exception(ctx);
  }
  return object;
}

// Having no prototype makes a name such as "__proto__" an ordinary key, and looking up an absent
// header finds nothing inherited.
qjs::Value new_null_prototype_object(JSContext* ctx) {
  return qjs::Value::checked(ctx, JS_NewObjectProto(ctx, JS_NULL));
}

bool uses_chunked_encoding_by_default(std::string_view method) {
  std::string lower = lower_ascii_copy(method);
  for (const char* bodyless : {"get", "head", "delete", "options", "trace", "connect"}) {
    if (lower == bodyless) return false;
  }
  return true;
}

}  // namespace NodeCompat::Qjs
