#include "nodecompat/http/http_server_response_object.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/context.h"
#include "engine/own_property_names.h"
#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/http/http_atoms.h"
#include "nodecompat/http/http_module.h"
#include "nodecompat/http/http_object_records.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_dispatch_steps.h"
#include "nodecompat/http/http_header_functions.h"
#include "nodecompat/http/http_header_lists.h"
#include "nodecompat/http/http_header_rules.h"
#include "nodecompat/http/http_keyed_function.h"
#include "nodecompat/http/http_native_binding.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/http/http_server_options.h"
#include "nodecompat/http/http_shared_routines.h"
#include "nodecompat/net/throw_node_error.h"
#include "nodecompat/process/child_process_module.h"

namespace NodeCompat::Qjs {

namespace {

using qjs::Value;
using AF = ArgumentFamily;

constexpr const char* kNoLongerWritable = "response is no longer writable";
constexpr const char* kChunkTypes = "chunk must be a string, Buffer, or Uint8Array";

Value undefined_value(JSContext* ctx) { return Value(ctx, JS_UNDEFINED); }
Value null_value(JSContext* ctx) { return Value(ctx, JS_NULL); }

[[noreturn]] void throw_headers_sent(JSContext* ctx, const char* verb) {
  throw_node_error(ctx, "Error", "ERR_HTTP_HEADERS_SENT",
                   std::string("Cannot ") + verb + " headers after they are sent to the client");
}

[[noreturn]] void throw_informational_refused(JSContext* ctx) {
  throw_node_error(ctx, "Error", "ERR_HTTP_HEADERS_SENT", "Cannot write informational response after headers are sent");
}

[[noreturn]] void throw_not_object(JSContext* ctx, const char* what) {
  throw_node_error(ctx, "TypeError", "ERR_INVALID_ARG_TYPE", std::string(what) + " must be an object");
}

// Whether the script's response object `self` sent its head; a value that is no object
// (a method called detached) counts as sent, so such a call keeps refusing.
bool head_out(JSContext* ctx, JSValueConst self) {
  if (!JS_IsObject(self)) return true;
  JSValue sent = JS_GetProperty(ctx, self, http_atoms(ctx)[HttpAtom::HeadersSent]);
  if (JS_IsException(sent)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return true;
  }
  const bool out = JS_ToBool(ctx, sent) != 0;
  JS_FreeValue(ctx, sent);
  return out;
}

// The manager's answer to a change of the response's head or a write. A response the
// manager already answered itself takes the call without passing it on. A refusal before
// the script sent the head means the connection is gone (its close is queued, or already
// handled and the record taken): a client that hangs up never makes the server's script
// throw, so the response then drops the script's calls the same way. Only a head that
// really went out makes the caller refuse.
template <typename Call>
bool to_manager(JSContext* ctx, JSValueConst self, int32_t id, Call call) {
  if (HttpResponseEntry* entry = find_server_response_record(id); entry && entry->dropped) return true;
  if (call()) return true;
  HttpResponseEntry* entry = find_server_response_record(id);
  if (!entry) return !head_out(ctx, self);
  if (response_headers_sent(ctx, *entry)) return false;
  drop_server_response_writes(id, true);
  return true;
}

// A status for the head. The manager refuses an unusable code whatever the connection's
// state, so such a refusal says nothing of the connection.
bool status_to_manager(JSContext* ctx, JSValueConst self, int32_t id, int32_t code, const std::string& message) {
  if (code < 100 || code > 999) {
    const HttpResponseEntry* entry = find_server_response_record(id);
    return entry && entry->dropped;
  }
  return to_manager(ctx, self, id, [&] { return HttpMgr::SetResponseStatus(id, code, message); });
}

bool answers_http10(JSContext* ctx, JSValueConst response) {
  Value request = get_property(ctx, response, "req");
  return request.isObject() && text_of(ctx, get_property(ctx, request.get(), "httpVersion").get()) == "1.0";
}

void assign(JSContext* ctx, JSValueConst object, HttpAtom name, Value value) {
  set_property(ctx, object, http_atoms(ctx)[name], std::move(value));
}

void set_flag(JSContext* ctx, const HttpResponseEntry& entry, HttpAtom name) {
  assign(ctx, entry.response.get(), name, Value(ctx, JS_TRUE));
}

// A value's text for a message; a value that cannot become one gives "".
std::string display_text(JSContext* ctx, JSValueConst value) {
  try {
    return text_of(ctx, value);
  } catch (const qjs::exception&) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return {};
  }
}

// statusCode as the code to send: ToInt32 of a number (or of any value with
// `any_type`), `fallback` otherwise or when the conversion throws.
int32_t status_code_of(JSContext* ctx, const HttpResponseEntry& entry, bool any_type, int32_t fallback) {
  Value code = get_property(ctx, entry.response.get(), http_atoms(ctx)[HttpAtom::StatusCode]);
  if (!any_type && !JS_IsNumber(code.get())) return fallback;
  int32_t out = 0;
  if (JS_ToInt32(ctx, &out, code.get()) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return fallback;
  }
  return out;
}

std::string status_message_of(JSContext* ctx, const HttpResponseEntry& entry) {
  Value message = get_property(ctx, entry.response.get(), http_atoms(ctx)[HttpAtom::StatusMessage]);
  return message.isString() ? text_of(ctx, message.get()) : std::string();
}

// The head that a write or an end sends by itself carries statusCode and statusMessage: an
// unusable code or message throws at the call, as writeHead's would, before anything is
// queued or sent.
void check_implicit_status(JSContext* ctx, const HttpResponseEntry& entry) {
  if (response_headers_sent(ctx, entry)) return;
  Value code = get_property(ctx, entry.response.get(), http_atoms(ctx)[HttpAtom::StatusCode]);
  int32_t out = 0;
  if (JS_ToInt32(ctx, &out, code.get()) < 0) throw qjs::exception(ctx);
  if (out < 100 || out > 999) {
    throw_node_error(ctx, "RangeError", "ERR_HTTP_INVALID_STATUS_CODE",
                     "Invalid status code: " + display_text(ctx, code.get()));
  }
  if (auto error = check_status_message(status_message_of(ctx, entry))) throw_node_error(ctx, *error);
}

// Brings the script-visible tables in step with a header the manager took.
void record_header(HttpResponseEntry& entry, const std::string& name, const std::string& text) {
  std::string key = lower_ascii_copy(name);
  if (!entry.listHeaders.empty()) entry.listHeaders.erase(key);
  entry.joinedHeaders.insert_or_assign(key, text);
  auto [raw, added] = entry.rawNames.try_emplace(key, name);
  if (added) {
    entry.rawNameOrder.push_back(std::move(key));
  } else {
    raw->second = name;
  }
}

void forget_header(HttpResponseEntry& entry, const std::string& key) {
  entry.joinedHeaders.erase(key);
  entry.listHeaders.erase(key);
  entry.rawNames.erase(key);
  std::erase(entry.rawNameOrder, key);
}

// (name as given, joined text) of every own enumerable property, in property order; a bad
// name or value throws before anything is sent.
std::vector<std::pair<std::string, std::string>> collect_headers(JSContext* ctx, const Value& object) {
  HeaderMap joined;
  HeaderEntryList entries;
  read_headers_object(ctx, object, joined, &entries);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(entries.size());
  for (const auto& [key, record] : entries) out.emplace_back(record.rawName, join_header_values(key, record));
  return out;
}

// Sends each collected header as one text; the first refusal throws, headers sent before
// it stay sent.
void send_headers(JSContext* ctx, JSValueConst self, int32_t id,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, text] : headers) {
    if (auto error = check_header_name(name)) throw_node_error(ctx, *error);
    if (auto error = check_header_value(name, text)) throw_node_error(ctx, *error);
    if (!to_manager(ctx, self, id, [&] { return HttpMgr::SetResponseHeader(id, name, text); })) {
      throw_headers_sent(ctx, "set");
    }
    if (HttpResponseEntry* entry = find_server_response_record(id)) record_header(*entry, name, text);
  }
}

Value set_one_header(JSContext* ctx, JSValueConst self, int32_t id, JSValueConst name_value, JSValueConst value) {
  const std::string name = text_of(ctx, name_value);
  if (auto error = check_header_name(name)) throw_node_error(ctx, *error);
  if (HttpResponseEntry* entry = find_server_response_record(id); entry && response_headers_sent(ctx, *entry)) {
    throw_headers_sent(ctx, "set");
  }
  std::vector<std::string> texts;
  const bool list = read_string_array(ctx, value, texts);
  const std::string joined = header_value_to_text(ctx, name, value);
  if (auto error = check_header_value(name, joined)) throw_node_error(ctx, *error);
  bool taken = to_manager(ctx, self, id, [&] {
    return list ? HttpMgr::SetResponseHeaderValues(id, name, texts) : HttpMgr::SetResponseHeader(id, name, joined);
  });
  if (!taken) throw_headers_sent(ctx, "set");
  // Looked up again: converting the value may have run script.
  HttpResponseEntry* entry = find_server_response_record(id);
  if (!entry) return Value::dup(ctx, self);
  record_header(*entry, name, joined);
  if (list) entry->listHeaders[lower_ascii_copy(name)] = std::move(texts);
  return entry->response;
}

// A Map, a Headers or another iterable of [name, value] pairs that is not an array.
bool is_pair_iterable(JSContext* ctx, JSValueConst value) {
  if (!JS_IsObject(value) || JS_IsArray(value)) return false;
  Value iterator = get_property(ctx, value, "entries");
  return JS_IsFunction(ctx, iterator.get());
}

void for_each_pair(JSContext* ctx, JSValueConst iterable, const std::function<void(JSValueConst, JSValueConst)>& fn) {
  Value entries = get_property(ctx, iterable, "entries");
  Value iterator = Value::checked(ctx, JS_Call(ctx, entries.get(), iterable, 0, nullptr));
  Value next = get_property(ctx, iterator.get(), "next");
  for (;;) {
    Value step = Value::checked(ctx, JS_Call(ctx, next.get(), iterator.get(), 0, nullptr));
    Value done = get_property(ctx, step.get(), "done");
    if (JS_ToBool(ctx, done.get())) return;
    Value pair = get_property(ctx, step.get(), "value");
    Value name = Value::checked(ctx, JS_GetPropertyUint32(ctx, pair.get(), 0));
    Value text = Value::checked(ctx, JS_GetPropertyUint32(ctx, pair.get(), 1));
    fn(name.get(), text.get());
  }
}

// The response's methods are made once per context and shared by its responses, each
// finding its response by the id the response carries (http_keyed_function.h): a response
// costs no function object at all.
template <AF F, typename Body>
Value response_native(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& keys, const char* name,
                      Body body) {
  return new_keyed_function<F, ObjectCapture>(context->ctx, keys, name, body);
}

// A method that also reads the object it is called on, for what its record no longer
// holds once the response is over: whether the head really went out.
template <AF F, typename Body>
Value response_method(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& keys, const char* name,
                      Body body) {
  return new_keyed_function<F, ObjectCapture, true>(context->ctx, keys, name, body);
}

Value make_set_header(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key) {
  return response_method<AF::TwoValues>(
      context, id_key, "setHeader", [](ObjectCapture& cap, JSContext* ctx, const Value& self, Value name, Value value) {
        return set_one_header(ctx, self.get(), cap.id, name.get(), value.get());
      });
}

Value make_get_header(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key) {
  return response_native<AF::OneValue>(context, id_key, "getHeader", [](ObjectCapture& cap, JSContext* ctx, Value name) {
    const std::string key = lower_ascii_copy(text_of(ctx, name.get()));
    HttpResponseEntry* entry = find_server_response_record(cap.id);
    if (!entry) return undefined_value(ctx);
    if (auto list = entry->listHeaders.find(key); list != entry->listHeaders.end()) {
      return string_vector_to_array(ctx, list->second);
    }
    auto joined = entry->joinedHeaders.find(key);
    return joined == entry->joinedHeaders.end() ? undefined_value(ctx) : new_string_value(ctx, joined->second);
  });
}

Value make_has_header(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key) {
  return response_native<AF::OneValue>(context, id_key, "hasHeader", [](ObjectCapture& cap, JSContext* ctx, Value name) {
    const std::string key = lower_ascii_copy(text_of(ctx, name.get()));
    HttpResponseEntry* entry = find_server_response_record(cap.id);
    return Value(ctx, JS_NewBool(ctx, entry && entry->joinedHeaders.count(key)));
  });
}

// The headers as getHeaders() shows them, in first-set order (the order the head carries them in).
Value headers_object(JSContext* ctx, const HttpResponseEntry& entry) {
  Value object = Value::checked(ctx, JS_NewObject(ctx));
  for (const std::string& key : entry.rawNameOrder) {
    auto joined = entry.joinedHeaders.find(key);
    if (joined == entry.joinedHeaders.end()) continue;
    auto list = entry.listHeaders.find(key);
    define_data_property(ctx, object.get(), key.c_str(),
                         list != entry.listHeaders.end() ? string_vector_to_array(ctx, list->second)
                                                         : new_string_value(ctx, joined->second));
  }
  return object;
}

Value make_get_headers(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key) {
  return response_native<AF::None>(context, id_key, "getHeaders", [](ObjectCapture& cap, JSContext* ctx) {
    HttpResponseEntry* entry = find_server_response_record(cap.id);
    return entry ? headers_object(ctx, *entry) : Value::checked(ctx, JS_NewObject(ctx));
  });
}

Value make_remove_header(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key) {
  return response_method<AF::OneValue>(
      context, id_key, "removeHeader", [](ObjectCapture& cap, JSContext* ctx, const Value& self, Value n) -> Value {
        const std::string name = text_of(ctx, n.get());
        HttpResponseEntry* entry = find_server_response_record(cap.id);
        if (entry && response_headers_sent(ctx, *entry)) throw_headers_sent(ctx, "remove");
        if (!to_manager(ctx, self.get(), cap.id, [&] { return HttpMgr::RemoveResponseHeader(cap.id, name); })) {
          throw_headers_sent(ctx, "remove");
        }
        entry = find_server_response_record(cap.id);
        if (!entry) return self;
        forget_header(*entry, lower_ascii_copy(name));
        return entry->response;
      });
}

Value make_append_header(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key) {
  return response_method<AF::TwoValues>(
      context, id_key, "appendHeader",
      [](ObjectCapture& cap, JSContext* ctx, const Value& self, Value name_value, Value value) -> Value {
        const std::string name = text_of(ctx, name_value.get());
        if (auto error = check_header_name(name)) throw_node_error(ctx, *error);
        const std::string text = header_value_to_text(ctx, name, value.get());
        HttpResponseEntry* entry = find_server_response_record(cap.id);
        if (!entry) return undefined_value(ctx);
        if (response_headers_sent(ctx, *entry)) throw_headers_sent(ctx, "append");
        // ", " joins appended values of every header, cookie included, as Node does.
        std::string joined = text;
        if (auto found = entry->joinedHeaders.find(lower_ascii_copy(name));
            found != entry->joinedHeaders.end() && !found->second.empty()) {
          joined = found->second + ", " + text;
        }
        if (auto error = check_header_value(name, joined)) throw_node_error(ctx, *error);
        if (!to_manager(ctx, self.get(), cap.id, [&] { return HttpMgr::SetResponseHeader(cap.id, name, joined); })) {
          throw_headers_sent(ctx, "append");
        }
        entry = find_server_response_record(cap.id);
        if (!entry) return self;
        record_header(*entry, name, joined);
        return entry->response;
      });
}

Value make_set_headers(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key) {
  return response_method<AF::OneValue>(
      context, id_key, "setHeaders", [](ObjectCapture& cap, JSContext* ctx, const Value& self, Value headers) -> Value {
        if (!headers.isObject()) throw_not_object(ctx, "headers");
        if (is_pair_iterable(ctx, headers.get())) {
          // A Map or Headers: each pair as setHeader would take it.
          for_each_pair(ctx, headers.get(), [&](JSValueConst name, JSValueConst value) {
            set_one_header(ctx, self.get(), cap.id, name, value);
          });
        } else {
          send_headers(ctx, self.get(), cap.id, collect_headers(ctx, headers));
        }
        HttpResponseEntry* entry = find_server_response_record(cap.id);
        return entry ? entry->response : self;
      });
}

Value make_add_trailers(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key) {
  return response_method<AF::OneValue>(
      context, id_key, "addTrailers", [](ObjectCapture& cap, JSContext* ctx, const Value& self, Value t) {
        if (!t.isObject()) throw_not_object(ctx, "trailers");
        auto collected = collect_headers(ctx, t);
        HttpResponseEntry* entry = find_server_response_record(cap.id);
        // Trailers of a response that is over go nowhere; one whose client hung up is over.
        if (!entry && !head_out(ctx, self.get())) return undefined_value(ctx);
        if (!entry || entry->ended) throw_node_error(ctx, "Error", "ERR_STREAM_DESTROYED", kNoLongerWritable);
        // An HTTP/1.0 answer is never chunked, so it has nowhere to carry trailers.
        if (!collected.empty() && answers_http10(ctx, self.get())) {
          throw_node_error(ctx, "Error", "ERR_HTTP_TRAILER_INVALID", "Trailers are invalid with this transfer encoding");
        }
        for (const auto& [name, text] : collected) {
          if (!to_manager(ctx, self.get(), cap.id, [&] { return HttpMgr::AddResponseTrailer(cap.id, name, text); })) {
            throw_node_error(ctx, make_not_supported_error("HTTP response trailers on this libhv revision"));
          }
          if (HttpResponseEntry* current = find_server_response_record(cap.id)) {
            current->trailers[lower_ascii_copy(name)] = text;
          }
        }
        return undefined_value(ctx);
      });
}

// 1xx heads: `callback_index` names the argument whose callback runs once it is queued.
template <int32_t status>
Value make_informational(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key, const char* name) {
  return response_method<AF::AllValues>(
      context, id_key, name, [](ObjectCapture& cap, JSContext* ctx, const Value& self, qjs::rest<Value>& args) -> Value {
        HttpHeaderMap hints;
        size_t callback_index = 0;
        if (status == 103) {
          if (args.empty() || !args[0].isObject()) throw_not_object(ctx, "hints");
          for (auto& [hint, text] : collect_headers(ctx, args[0])) hints[hint] = text;
          callback_index = 1;
        }
        if (status == 102) callback_index = SIZE_MAX;
        if (!to_manager(ctx, self.get(), cap.id,
                        [&] { return HttpMgr::WriteServerInformational(cap.id, status, hints); })) {
          throw_informational_refused(ctx);
        }
        if (callback_index < args.size()) {
          defer_completion(locked_context(cap.context), args[callback_index],
                           status == 100 ? "http.writeContinue" : "http.writeEarlyHints");
        }
        return undefined_value(ctx);
      });
}

using Held = HttpResponseEntry::Held;

// Takes the held chunk's callback out of the response.
Value take_held_callback(HttpResponseEntry& entry) {
  Value callback = std::move(entry.heldCallback);
  entry.heldCallback = Value();
  return callback;
}

// Sends what the response held (the head alone when no chunk is held). The held chunk's
// callback learns the write's outcome when it is done; a write the manager refuses (its
// connection is gone) drops the response's writes and completes the callback now, as any
// dropped write completes. False when refused.
bool send_held(JSContext* ctx, int32_t id, HttpResponseEntry& entry) {
  std::string chunk = std::move(entry.heldChunk);
  entry.heldChunk.clear();
  entry.held = Held::Nothing;
  const Value callback = take_held_callback(entry);
  HttpWriteResult sent = HttpMgr::WriteServerResponseWithToken(id, std::move(chunk));
  if (!sent.accepted || sent.token == 0) {
    drop_server_response_writes(id, true);
    if (callback.isFunction()) finish_write_callback(ctx, callback.get(), JS_UNDEFINED);
    return false;
  }
  if (HttpResponseEntry* current = callback.isFunction() ? find_server_response_record(id) : nullptr) {
    current->writeCallbacks[static_cast<uint32_t>(sent.token)] = callback;
  }
  return true;
}

// The engine job that sends a held head or first chunk (the head chunked) once the script that
// wrote it is done and no end took it: a streaming response delivers its first event at once.
JSValue flush_held_chunk_job(JSContext* ctx, int argc, JSValueConst* argv) {
  int32_t id = 0;
  int64_t generation = 0;
  if (argc < 2 || JS_ToInt32(ctx, &id, argv[0]) < 0 || JS_ToInt64(ctx, &generation, argv[1]) < 0) {
    return JS_UNDEFINED;
  }
  HttpResponseEntry* entry = find_server_response_record(id);
  if (!entry || entry->generation != static_cast<uint64_t>(generation) || entry->held == Held::Nothing) {
    return JS_UNDEFINED;
  }
  if (entry->ended || entry->dropped) {
    // Its writes were dropped meanwhile: the held chunk goes with them, and its callback
    // completes as theirs do.
    entry->held = Held::Nothing;
    entry->heldChunk.clear();
    const Value callback = take_held_callback(*entry);
    if (callback.isFunction()) finish_write_callback(ctx, callback.get(), JS_UNDEFINED);
    return JS_UNDEFINED;
  }
  // An end already called takes the chunk with it, and gives the body its length. The stream
  // calls the end only once the chunk's write is done: its callback completes now, and the
  // end's outcome is the chunk's.
  if (HttpMgr::ServerResponseEnding(id)) {
    const Value callback = take_held_callback(*entry);
    if (callback.isFunction()) finish_write_callback(ctx, callback.get(), JS_UNDEFINED);
    return JS_UNDEFINED;
  }
  send_held(ctx, id, *entry);
  return JS_UNDEFINED;
}

void queue_held_chunk_flush(JSContext* ctx, const HttpResponseEntry& entry) {
  Value id(ctx, JS_NewInt32(ctx, entry.id));
  Value generation(ctx, JS_NewInt64(ctx, static_cast<int64_t>(entry.generation)));
  JSValueConst args[] = {id.get(), generation.get()};
  if (JS_EnqueueJob(ctx, &flush_held_chunk_job, 2, args) < 0) throw qjs::exception(ctx);
}

// writeHead's headers, each header line as the script gave it. An object's own properties go
// as setHeader takes them (an array value is one line per element). An array holds [name,
// value] pairs or a flat name, value, ... list, where a name may come more than once: each
// name replaces what was set before and keeps every value given for it, in order, one line
// each. A bad name throws before any header is set.
void write_head_headers(JSContext* ctx, JSValueConst self, int32_t id, const Value& headers) {
  std::vector<std::pair<Value, Value>> pairs;
  if (!JS_IsArray(headers.get())) {
    const qjs::OwnPropertyNames names(ctx, headers.get());
    for (uint32_t i = 0; i < names.size(); ++i) {
      pairs.emplace_back(Value::checked(ctx, JS_AtomToString(ctx, names[i])),
                         Value::checked(ctx, JS_GetProperty(ctx, headers.get(), names[i])));
    }
  } else {
    const int32_t count = int32_length_of(ctx, headers.get());
    auto element = [&](JSValueConst from, int32_t i) {
      return Value::checked(ctx, JS_GetPropertyUint32(ctx, from, static_cast<uint32_t>(i)));
    };
    const bool nested = count > 0 && JS_IsArray(element(headers.get(), 0).get());
    if (!nested && count % 2 != 0) {
      throw_node_error(ctx, "TypeError", "ERR_INVALID_ARG_VALUE", "The argument 'headers' is invalid.");
    }
    for (int32_t i = 0; i < count; i += nested ? 1 : 2) {
      if (nested) {
        Value pair = element(headers.get(), i);
        pairs.emplace_back(element(pair.get(), 0), element(pair.get(), 1));
      } else {
        pairs.emplace_back(element(headers.get(), i), element(headers.get(), i + 1));
      }
    }
  }
  // (name as first given, every value given for it), in first-given order.
  std::vector<std::pair<std::string, std::vector<Value>>> grouped;
  std::unordered_map<std::string, size_t> index_of;
  for (auto& [name_value, value] : pairs) {
    std::string name = text_of(ctx, name_value.get());
    if (auto error = check_header_name(name)) throw_node_error(ctx, *error);
    auto [at, added] = index_of.try_emplace(lower_ascii_copy(name), grouped.size());
    if (added) grouped.push_back({std::move(name), {}});
    grouped[at->second].second.push_back(std::move(value));
  }
  for (auto& [name, values] : grouped) {
    Value name_value = Value::checked(ctx, JS_NewStringLen(ctx, name.data(), name.size()));
    if (values.size() == 1) {
      set_one_header(ctx, self, id, name_value.get(), values.front().get());
      continue;
    }
    Value list = Value::checked(ctx, JS_NewArray(ctx));
    uint32_t n = 0;
    for (const Value& value : values) {
      std::vector<std::string> texts;
      if (!read_string_array(ctx, value.get(), texts)) texts.push_back(text_of(ctx, value.get()));
      for (const std::string& text : texts) {
        if (JS_SetPropertyUint32(ctx, list.get(), n++, JS_NewStringLen(ctx, text.data(), text.size())) < 0) {
          throw qjs::exception(ctx);
        }
      }
    }
    set_one_header(ctx, self, id, name_value.get(), list.get());
  }
}

Value make_write_head(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key) {
  return response_method<AF::AllValues>(
      context, id_key, "writeHead",
      [](ObjectCapture& cap, JSContext* ctx, const Value& self, qjs::rest<Value>& args) -> Value {
        // After end (or a write) the head is taken, even while it waits for the turn's end.
        if (head_out(ctx, self.get())) throw_headers_sent(ctx, "write");
        if (args.empty()) throw_node_error(ctx, "TypeError", "ERR_INVALID_ARG_TYPE", "statusCode is required");
        int32_t code = 0;
        if (JS_ToInt32(ctx, &code, args[0].get()) < 0) {
          JS_FreeValue(ctx, JS_GetException(ctx));
          code = 0;
        }
        if (code < 100 || code > 999) {
          throw_node_error(ctx, "RangeError", "ERR_HTTP_INVALID_STATUS_CODE",
                           "Invalid status code: " + display_text(ctx, args[0].get()));
        }
        std::string message;
        Value headers = args.size() > 1 ? args[1] : undefined_value(ctx);
        if (headers.isString()) {
          message = text_of(ctx, headers.get());
          headers = args.size() > 2 ? args[2] : undefined_value(ctx);
        }
        if (auto error = check_status_message(message)) throw_node_error(ctx, *error);
        if (!status_to_manager(ctx, self.get(), cap.id, code, message)) throw_headers_sent(ctx, "write");
        HttpResponseEntry* entry = find_server_response_record(cap.id);
        // A response that is over without its head keeps what the script set, as a live one would.
        Value response = entry ? entry->response : self;
        assign(ctx, response.get(), HttpAtom::StatusCode, Value(ctx, JS_NewInt32(ctx, code)));
        if (!message.empty()) assign(ctx, response.get(), HttpAtom::StatusMessage, new_string_value(ctx, message));
        if (headers.isObject()) write_head_headers(ctx, response.get(), cap.id, headers);
        entry = find_server_response_record(cap.id);
        if (entry && !entry->dropped && !entry->ended && entry->held == Held::Nothing) {
          // The head waits, as a first chunk does, until the writing script is done: an end in
          // it sends head and body in one write, with a length.
          entry->held = Held::Head;
          entry->headGiven = true;
          queue_held_chunk_flush(ctx, *entry);
        } else if (!entry || entry->held == Held::Nothing) {
          if (!to_manager(ctx, response.get(), cap.id,
                          [&] { return HttpMgr::WriteServerResponseWithToken(cap.id, "").accepted; })) {
            throw_node_error(ctx, "Error", "ERR_STREAM_DESTROYED", kNoLongerWritable);
          }
        }
        assign(ctx, response.get(), HttpAtom::HeadersSent, Value(ctx, JS_TRUE));
        return response;
      });
}

Value make_flush_headers(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key) {
  return response_native<AF::None>(context, id_key, "flushHeaders", [](ObjectCapture& cap, JSContext* ctx) -> Value {
    HttpResponseEntry* entry = find_server_response_record(cap.id);
    if (!entry) return undefined_value(ctx);
    Value response = entry->response;
    const int32_t code = status_code_of(ctx, *entry, false, 200);
    const std::string message = status_message_of(ctx, *entry);
    if (auto error = check_status_message(message)) throw_node_error(ctx, *error);
    if (!status_to_manager(ctx, response.get(), cap.id, code, message)) throw_headers_sent(ctx, "write");
    if (!to_manager(ctx, response.get(), cap.id,
                    [&] { return HttpMgr::WriteServerResponseWithToken(cap.id, "").accepted; })) {
      throw_node_error(ctx, "Error", "ERR_STREAM_DESTROYED", kNoLongerWritable);
    }
    assign(ctx, response.get(), HttpAtom::HeadersSent, Value(ctx, JS_TRUE));
    return response;
  });
}

Value make_validate_write(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key) {
  return response_native<AF::TwoValues>(
      context, id_key, "_validateWrite", [](ObjectCapture& cap, JSContext* ctx, Value chunk, Value) -> Value {
        HttpResponseEntry* entry = find_server_response_record(cap.id);
        if (!entry || entry->ended) return undefined_value(ctx);
        check_implicit_status(ctx, *entry);
        const std::optional<size_t> length = value_bytes_length(ctx, chunk.get());
        if (!length) throw_node_error(ctx, "TypeError", "ERR_INVALID_ARG_TYPE", kChunkTypes);
        entry = find_server_response_record(cap.id);
        if (!entry) return undefined_value(ctx);
        const uint64_t total = entry->bytesValidated + *length;
        if (response_headers_sent(ctx, *entry) && response_strict_content_length(ctx, *entry)) {
          std::optional<uint64_t> declared = parse_content_length(*entry);
          if (declared && *declared < total) {
            throw_node_error(ctx, make_content_length_mismatch_error(total, *declared));
          }
        }
        entry->bytesValidated = total;
        return undefined_value(ctx);
      });
}

void fail_later(const ObjectCapture& cap, JSContext* ctx, const Value& callback, const std::string& message,
                const std::string& code, const std::string& label) {
  defer_completion_with_error(locked_context(cap.context), callback, new_coded_error_value(ctx, message, code), label);
}

// A write the response drops: it completes as if sent.
Value complete_dropped_write(const ObjectCapture& cap, JSContext* ctx, const Value& callback) {
  if (HttpResponseEntry* entry = find_server_response_record(cap.id)) set_flag(ctx, *entry, HttpAtom::HeadersSent);
  defer_completion(locked_context(cap.context), callback, "http.server._write.dropped");
  return undefined_value(ctx);
}

// The manager refuses a write or an end only once the connection is gone.
Value drop_refused_write(const ObjectCapture& cap, JSContext* ctx, const Value& callback) {
  drop_server_response_writes(cap.id, true);
  return complete_dropped_write(cap, ctx, callback);
}

Value make_write(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key) {
  return response_native<AF::ThreeValues>(
      context, id_key, "_write", [](ObjectCapture& cap, JSContext* ctx, Value chunk, Value, Value callback) -> Value {
        HttpResponseEntry* entry = find_server_response_record(cap.id);
        if (!entry || entry->ended) {
          fail_later(cap, ctx, callback, "write after end", "ERR_STREAM_WRITE_AFTER_END", "http.server._write.ended");
          return undefined_value(ctx);
        }
        std::string bytes;
        if (!value_to_bytes_text(ctx, chunk.get(), bytes)) {
          fail_later(cap, ctx, callback, kChunkTypes, "ERR_INVALID_ARG_TYPE", "http.server._write.type");
          return undefined_value(ctx);
        }
        entry = find_server_response_record(cap.id);
        if (!entry) return undefined_value(ctx);
        Value response = entry->response;
        if (entry->dropped) return complete_dropped_write(cap, ctx, callback);
        if (!response_headers_sent(ctx, *entry)) {
          const int32_t code = status_code_of(ctx, *entry, false, 200);
          const std::string message = status_message_of(ctx, *entry);
          if (!status_to_manager(ctx, response.get(), cap.id, code, message)) {
            fail_later(cap, ctx, callback, "response headers were already sent", "ERR_HTTP_HEADERS_SENT",
                       "http.server._write.headers");
            return undefined_value(ctx);
          }
          entry = find_server_response_record(cap.id);
          if (!entry) return undefined_value(ctx);
          if (entry->dropped) return complete_dropped_write(cap, ctx, callback);
          // A first chunk is held back until the writing script is done: when the end follows
          // in it, the body goes out in one piece and the manager can give it a length.
          if (entry->held == Held::Nothing && !bytes.empty() && !entry->joinedHeaders.count("content-length")) {
            entry->held = Held::Chunk;
            entry->heldChunk = std::move(bytes);
            entry->heldCallback = callback;
            set_flag(ctx, *entry, HttpAtom::HeadersSent);
            queue_held_chunk_flush(ctx, *entry);
            return undefined_value(ctx);
          }
        }
        // A chunk written after a held head waits with it, as a first chunk does.
        if (entry->held == Held::Head && !bytes.empty() && !entry->joinedHeaders.count("content-length")) {
          entry->held = Held::Chunk;
          entry->heldChunk = std::move(bytes);
          entry->heldCallback = callback;
          return undefined_value(ctx);
        }
        if (entry->held == Held::Chunk) {
          if (!send_held(ctx, cap.id, *entry)) return drop_refused_write(cap, ctx, callback);
          entry = find_server_response_record(cap.id);
          if (!entry) return undefined_value(ctx);
        } else {
          // A held head alone goes with the bytes below.
          entry->held = Held::Nothing;
        }
        HttpWriteResult sent = HttpMgr::WriteServerResponseWithToken(cap.id, std::move(bytes));
        if (!sent.accepted || sent.token == 0) return drop_refused_write(cap, ctx, callback);
        assign(ctx, response.get(), HttpAtom::HeadersSent, Value(ctx, JS_TRUE));
        if (callback.isFunction()) {
          if (HttpResponseEntry* current = find_server_response_record(cap.id)) {
            current->writeCallbacks[static_cast<uint32_t>(sent.token)] = callback;
          }
        }
        return undefined_value(ctx);
      });
}

// The end of a response whose writes are dropped. Nothing will report it finished: it
// ends here, with its handles. One whose connection is gone then closes, as the close on
// its way would have done had the record still been there.
Value end_dropped(const std::shared_ptr<qjs::Context>& shared, JSContext* ctx, int32_t id, const Value& response,
                  const Value& callback) {
  std::optional<HttpResponseEntry> taken = take_server_response_record(ctx, id, std::nullopt, std::nullopt);
  assign(ctx, response.get(), HttpAtom::HeadersSent, Value(ctx, JS_TRUE));
  assign(ctx, response.get(), HttpAtom::Finished, Value(ctx, JS_TRUE));
  defer_completion(shared, callback, "http.server._final.dropped");
  if (taken && taken->connectionGone) destroy_step(ctx, response);
  return null_value(ctx);
}

Value make_final(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key) {
  return response_native<AF::OneValue>(context, id_key, "_final", [](ObjectCapture& cap, JSContext* ctx, Value callback) {
    auto shared = locked_context(cap.context);
    HttpResponseEntry* entry = find_server_response_record(cap.id);
    if (!entry || entry->ended) {
      fail_later(cap, ctx, callback, kNoLongerWritable, "ERR_STREAM_DESTROYED", "http.server._final.error");
      return null_value(ctx);
    }
    Value response = entry->response;
    if (entry->dropped) return end_dropped(shared, ctx, cap.id, response, callback);
    const bool head_out = response_headers_sent(ctx, *entry);
    const int32_t code = status_code_of(ctx, *entry, true, 0);
    const std::string message = status_message_of(ctx, *entry);
    // After the head is out the manager refuses any status; before it, a refusal means the
    // code itself is unusable, and the response must not go out as a 200.
    if (!HttpMgr::SetResponseStatus(cap.id, code, message) && !head_out && (code < 100 || code > 999)) {
      NodeErrorInfo info;
      info.constructor_name = "RangeError";
      info.code = "ERR_HTTP_INVALID_STATUS_CODE";
      info.message = "Invalid status code: " +
                     display_text(ctx, get_property(ctx, response.get(), "statusCode").get());
      HttpMgr::DestroyServerResponse(cap.id);
      defer_completion_with_error(shared, callback, Value::checked(ctx, new_error_value(ctx, info)),
                                  "http.server._final.status");
      return null_value(ctx);
    }
    entry = find_server_response_record(cap.id);
    if (!entry) return null_value(ctx);
    // The stream ends only after every write's callback, the held chunk's among them.
    std::string last = std::move(entry->heldChunk);
    entry->heldChunk.clear();
    entry->held = Held::Nothing;
    if (!HttpMgr::EndServerResponse(cap.id, std::move(last), entry->headGiven)) {
      // Refused only once the connection is gone.
      drop_server_response_writes(cap.id, true);
      return end_dropped(shared, ctx, cap.id, response, callback);
    }
    entry->ended = true;
    entry->finalCallback = callback;
    assign(ctx, response.get(), HttpAtom::HeadersSent, Value(ctx, JS_TRUE));
    assign(ctx, response.get(), HttpAtom::Finished, Value(ctx, JS_TRUE));
    return null_value(ctx);
  });
}

Value make_destroy(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key) {
  return response_native<AF::TwoValues>(context, id_key, "_destroy",
                                        [](ObjectCapture& cap, JSContext* ctx, Value, Value callback) -> Value {
                                          auto shared = locked_context(cap.context);
                                          HttpMgr::DestroyServerResponse(cap.id);
                                          if (auto taken = take_server_response_record(ctx, cap.id, std::nullopt,
                                                                                       std::nullopt)) {
                                            fail_response_write_callbacks(shared, *taken, "response was destroyed",
                                                                          "ERR_STREAM_DESTROYED");
                                          }
                                          defer_completion(shared, callback, "http.server._destroy");
                                          return null_value(ctx);
                                        });
}

template <bool Raw>
Value make_header_names(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key, const char* name) {
  return response_native<AF::None>(context, id_key, name, [](ObjectCapture& cap, JSContext* ctx) -> Value {
    HttpResponseEntry* entry = find_server_response_record(cap.id);
    return entry ? header_names_array(ctx, *entry, Raw) : new_array_value(ctx);
  });
}

Value make_send_date_get(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key) {
  return response_native<AF::None>(context, id_key, "sendDate", [](ObjectCapture& cap, JSContext* ctx) -> Value {
    HttpResponseEntry* entry = find_server_response_record(cap.id);
    return Value(ctx, JS_NewBool(ctx, entry ? entry->sendDate : true));
  });
}

Value make_send_date_set(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key) {
  return response_native<AF::OneValue>(
      context, id_key, "sendDate", [](ObjectCapture& cap, JSContext* ctx, Value value) -> Value {
        const int truthy = JS_ToBool(ctx, value.get());
        if (truthy < 0) throw qjs::exception(ctx);
        // The manager refuses only a change that the head already contradicts.
        if (!HttpMgr::SetResponseSendDate(cap.id, truthy != 0)) {
          throw_node_error(ctx, "Error", "ERR_HTTP_HEADERS_SENT",
                           "Cannot set sendDate after headers are sent to the client");
        }
        if (HttpResponseEntry* entry = find_server_response_record(cap.id)) entry->sendDate = truthy != 0;
        return null_value(ctx);
      });
}

Value make_validate_end(const std::shared_ptr<qjs::Context>& context, const KeyedMethodSet& id_key) {
  return response_native<AF::None>(context, id_key, "_validateEnd", [](ObjectCapture& cap, JSContext* ctx) -> Value {
    HttpResponseEntry* entry = find_server_response_record(cap.id);
    if (!entry || entry->ended) return undefined_value(ctx);
    check_implicit_status(ctx, *entry);
    if (response_strict_content_length(ctx, *entry)) {
      std::optional<uint64_t> declared = parse_content_length(*entry);
      if (declared && *declared != entry->bytesValidated) {
        throw_node_error(ctx, make_content_length_mismatch_error(entry->bytesValidated, *declared));
      }
    }
    // The stream ends once this returns: the manager learns the answer is given.
    HttpMgr::NoteServerResponseEnding(cap.id);
    return undefined_value(ctx);
  });
}

// The response's methods are defined on each response in the order of their atoms, from
// HttpAtom::SetHeader on; `writeHeader` is the same function as `writeHead`.
constexpr size_t kResponseMethodCount = 21;
static_assert(static_cast<size_t>(HttpAtom::Destroy) - static_cast<size_t>(HttpAtom::SetHeader) + 1 ==
              kResponseMethodCount);

// What every response of a context shares, in this order: the `sendDate` accessor's two
// halves, then its methods in the order of their atoms.
enum ResponseShared : size_t { kSendDateGet = 0, kSendDateSet = 1, kFirstMethod = 2 };

KeyedMethodSet make_response_method_set(const std::shared_ptr<qjs::Context>& context) {
  KeyedMethodSet set = new_keyed_method_set(context->ctx, "responseId", false);
  const KeyedMethodSet& key = set;
  Value write_head = make_write_head(context, key);
  set.methods = {make_send_date_get(context, key),
                 make_send_date_set(context, key),
                 make_set_header(context, key),
                 make_get_header(context, key),
                 make_has_header(context, key),
                 make_header_names<false>(context, key, "getHeaderNames"),
                 make_header_names<true>(context, key, "getRawHeaderNames"),
                 make_get_headers(context, key),
                 make_remove_header(context, key),
                 make_append_header(context, key),
                 make_set_headers(context, key),
                 make_add_trailers(context, key),
                 make_informational<100>(context, key, "writeContinue"),
                 make_informational<102>(context, key, "writeProcessing"),
                 make_informational<103>(context, key, "writeEarlyHints"),
                 make_validate_write(context, key),
                 make_validate_end(context, key),
                 make_write(context, key),
                 write_head,
                 write_head,
                 make_flush_headers(context, key),
                 make_final(context, key),
                 make_destroy(context, key)};
  if (set.methods.size() != kFirstMethod + kResponseMethodCount) throw std::logic_error("response method set");
  return set;
}

}  // namespace

Value new_server_response_object(const std::shared_ptr<qjs::Context>& context, int32_t response_id, int32_t server_id,
                                  int32_t connection_id, uint64_t response_generation, uint64_t server_generation) {
  JSContext* ctx = context->ctx;
  const HttpAtomTable& atoms = http_atoms(ctx);
  const KeyedMethodSet& set =
      shared_keyed_methods(context, &HttpKeyedMethods::serverResponse, &make_response_method_set);
  RecordValues ids(ctx);
  ids.add(set.idKey, JS_NewInt32(ctx, response_id));
  // A generation is a count of requests made: it stays far below 2^53.
  ids.add(set.generationKey, JS_NewInt64(ctx, static_cast<int64_t>(response_generation)));
  bool copied = false;
  Value response = new_recorded_duplex(context, HttpRecordKind::ServerResponse, ids, &copied);
  JSValueConst object = response.get();
  // A copy of the record already holds the first values and the shared natives.
  if (!copied) {
    define_data_property(ctx, object, atoms[HttpAtom::Read], shared_null_read(context));
  }
  set_http_class_prototype(ctx, object, static_cast<int>(HttpClassKind::ServerResponse));
  if (!copied) {
    define_data_property(ctx, object, atoms[HttpAtom::StatusCode], Value(ctx, JS_NewInt32(ctx, 200)));
    define_data_property(ctx, object, atoms[HttpAtom::StatusMessage], undefined_value(ctx));
    define_data_property(ctx, object, atoms[HttpAtom::HeadersSent], Value(ctx, JS_FALSE));
    define_data_property(ctx, object, atoms[HttpAtom::Finished], Value(ctx, JS_FALSE));
    define_data_property(ctx, object, atoms[HttpAtom::StrictContentLength], Value(ctx, JS_FALSE));
    const std::vector<Value>& shared = set.methods;
    if (JS_DefinePropertyGetSet(ctx, object, atoms[HttpAtom::SendDate], JS_DupValue(ctx, shared[kSendDateGet].get()),
                                JS_DupValue(ctx, shared[kSendDateSet].get()),
                                JS_PROP_CONFIGURABLE | JS_PROP_ENUMERABLE) < 0) {
      throw qjs::exception(ctx);
    }
    const auto first_atom = static_cast<size_t>(HttpAtom::SetHeader);
    for (size_t i = 0; i < kResponseMethodCount; ++i) {
      define_data_property(ctx, object, atoms[static_cast<HttpAtom>(first_atom + i)], shared[kFirstMethod + i]);
    }
  }
  if (!copied) define_keyed_ids(ctx, object, set, response_id, response_generation);

  HttpResponseEntry entry;
  entry.id = response_id;
  entry.generation = response_generation;
  entry.serverGeneration = server_generation;
  entry.owner = ctx;
  entry.response = response;
  entry.serverId = server_id;
  entry.connectionId = connection_id;
  http_thread_tables().http_server_responses.insert_or_assign(response_id, std::move(entry));
  register_handle_token(ctx, HandleKind::HttpServerRequest, response_id, true, true, response_generation);
  register_handle_token(ctx, HandleKind::HttpServerResponse, response_id, true, true, response_generation);
  return response;
}

void keep_sent_headers(JSContext* ctx, const HttpResponseEntry& entry) {
  if (!entry.response.isObject()) return;
  Value headers = headers_object(ctx, entry);
  Value raw_names = header_names_array(ctx, entry, true);
  method_step(ctx, entry.response, "__nodeHttpKeepSentHeaders", {headers.get(), raw_names.get()});
}

void drop_server_response_writes(int32_t response_id, bool connection_gone) {
  if (HttpResponseEntry* entry = find_server_response_record(response_id)) {
    entry->dropped = true;
    entry->connectionGone = connection_gone;
  }
}

}  // namespace NodeCompat::Qjs
