// The methods of a client request object: header methods that keep the script's copy of
// the headers and hand every change to the manager until the head is out, the Duplex
// hooks that carry the body, and socket and control methods.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/own_property_names.h"
#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/http/http_client_request.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_dispatch_steps.h"
#include "nodecompat/http/http_header_lists.h"
#include "nodecompat/http/http_header_rules.h"
#include "nodecompat/http/http_keyed_function.h"
#include "nodecompat/http/http_module.h"
#include "nodecompat/http/http_atoms.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/http/http_server_options.h"
#include "nodecompat/http/http_shared_routines.h"
#include "nodecompat/net/throw_node_error.h"

namespace NodeCompat::Qjs {

namespace {

using qjs::Value;
using AF = ArgumentFamily;
using Args = qjs::rest<Value>;

Value undefined_value(JSContext* ctx) { return Value(ctx, JS_UNDEFINED); }
// A value that is not an object is skipped silently, but a failing setter throws.
void set_flag(JSContext* ctx, const Value& object, const char* name, bool value) {
  if (!object.isObject()) return;
  if (JS_SetPropertyStr(ctx, object.get(), name, JS_NewBool(ctx, value)) < 0) throw qjs::exception(ctx);
}

// A header name as text; a value that cannot be converted is the empty name.
std::string name_text(JSContext* ctx, const Value& value) { return text_or_empty(ctx, value.get()); }

// The name passes the token rule and the value the header value rule, else they throw.
HttpHeaderRecord checked_header(JSContext* ctx, const Value& name_value, const Value& value) {
  std::string name = name_text(ctx, name_value);
  if (auto error = check_header_name(name)) throw_node_error(ctx, *error);
  return make_header_entry(ctx, name, value);
}

[[noreturn]] void throw_headers_sent(JSContext* ctx, const char* verb) {
  throw_node_error(ctx, "Error", "ERR_HTTP_HEADERS_SENT",
                   std::string("Cannot ") + verb + " headers after they are sent to the client");
}

// A key is added to headerNames only the first time, so replacing a header keeps its place:
// setting a, b and then a again leaves the order a, b. headerNames and headers must hold the same
// keys, because get_headers walks the one and looks up in the other.
void store_header(HttpRequestEntry& entry, const std::string& key, HttpHeaderRecord record) {
  if (std::find(entry.headerNames.begin(), entry.headerNames.end(), key) == entry.headerNames.end()) {
    entry.headerNames.push_back(key);
  }
  entry.headers[key] = std::move(record);
}

// Hands the record to the manager and stores it; a refusal is reported like a head
// that is already out.
void apply_request_header(JSContext* ctx, HttpRequestEntry& entry, int32_t id, const std::string& key,
                          HttpHeaderRecord record, const char* verb) {
  // The manager is asked first, so a refusal leaves the script's copy of the headers as it was.
  if (!push_request_header(id, key, record)) throw_headers_sent(ctx, verb);
  store_header(entry, key, std::move(record));
}

// The script values a record stands for, one per header line.
void append_script_values(JSContext* ctx, const HttpHeaderRecord& record, std::vector<Value>& out) {
  // A record without a script value has only its texts, and a new string is made from each.
  // Otherwise the original values are handed out, an array item by item, so the result is flat.
  if (!record.value.context()) {
    for (const std::string& text : record.values) out.push_back(new_string_value(ctx, text));
  } else if (JS_IsArray(record.value.get())) {
    int32_t count = int32_length_of(ctx, record.value.get());
    for (int32_t i = 0; i < count; ++i) {
      out.push_back(Value::checked(ctx, JS_GetPropertyUint32(ctx, record.value.get(), static_cast<uint32_t>(i))));
    }
  } else {
    out.push_back(record.value);
  }
}

// The [name, value] pairs of a Map, a Headers or another iterable that is neither a
// string nor an array, read through Array.from; nothing for other objects.
std::optional<std::vector<std::pair<Value, Value>>> iterable_header_pairs(JSContext* ctx, const Value& headers) {
  if (JS_IsArray(headers.get())) return std::nullopt;
  Value global = Value::checked(ctx, JS_GetGlobalObject(ctx));
  Value symbol = get_property(ctx, global.get(), "Symbol");
  Value iterator_symbol = get_property(ctx, symbol.get(), "iterator");
  JSAtom atom = JS_ValueToAtom(ctx, iterator_symbol.get());
  if (atom == JS_ATOM_NULL) throw qjs::exception(ctx);
  Value iterator = Value::checked(ctx, JS_GetProperty(ctx, headers.get(), atom));
  JS_FreeAtom(ctx, atom);
  // Without an iterator function the caller falls back to the object's own properties.
  if (!iterator.isFunction()) return std::nullopt;
  Value array_class = get_property(ctx, global.get(), "Array");
  Value from = get_property(ctx, array_class.get(), "from");
  JSValueConst from_args[1] = {headers.get()};
  Value pairs = Value::checked(ctx, JS_Call(ctx, from.get(), array_class.get(), 1, from_args));
  std::vector<std::pair<Value, Value>> out;
  int32_t count = int32_length_of(ctx, pairs.get());
  for (int32_t i = 0; i < count; ++i) {
    Value pair = Value::checked(ctx, JS_GetPropertyUint32(ctx, pairs.get(), static_cast<uint32_t>(i)));
    // Each item must itself be an object, such as ["accept", "text/html"]; an iterable that yields
    // plain strings ends in the TypeError. Items 0 and 1 are read by index, so further items are
    // ignored and a missing one reads as undefined.
    if (!pair.isObject()) {
      throw_node_error(ctx, "TypeError", "ERR_INVALID_ARG_TYPE", "headers must be an object");
    }
    out.emplace_back(Value::checked(ctx, JS_GetPropertyUint32(ctx, pair.get(), 0)),
                     Value::checked(ctx, JS_GetPropertyUint32(ctx, pair.get(), 1)));
  }
  return out;
}

// Handles plain objects: { accept: "x" } becomes the single pair ("accept", "x"). Reading a
// property can run a getter, so set_headers collects the pairs before it looks up the table entry.
std::vector<std::pair<Value, Value>> own_header_pairs(JSContext* ctx, const Value& headers) {
  const qjs::OwnPropertyNames names(ctx, headers.get());
  std::vector<std::pair<Value, Value>> out;
  for (uint32_t i = 0; i < names.size(); ++i) {
    out.emplace_back(Value::checked(ctx, JS_AtomToString(ctx, names[i])),
                     Value::checked(ctx, JS_GetProperty(ctx, headers.get(), names[i])));
  }
  return out;
}

// Whether a body without framing headers gets a Content-Length of its own: the script set
// neither framing header and the method carries a body by default.
bool gets_content_length(JSContext* ctx, const HttpRequestEntry& entry) {
  // The table's keys are in lower case, so this finds the headers however the script spelled them.
  if (entry.headers.count("content-length") || entry.headers.count("transfer-encoding")) return false;
  // The method is read from the request object at this moment, so a change made by the script
  // counts. A value that is not a string is treated as an empty method name.
  Value method = get_property(ctx, entry.request.get(), "method");
  return uses_chunked_encoding_by_default(method.isString() ? text_of(ctx, method.get()) : std::string());
}

bool truthy_property(JSContext* ctx, const Value& object, const char* name) {
  return object.isObject() && get_property(ctx, object.get(), name).toBool();
}

Value stream_error(JSContext* ctx, const char* message, const char* code) {
  return new_coded_error_value(ctx, message, code);
}

// ---- header methods ----

Value set_header(ObjectCapture& cap, JSContext* ctx, Value name, Value value) {
  // The arguments are checked before the entry is looked up. An invalid name or value is therefore
  // reported even when the head is already out, and nothing done during the conversion can leave a
  // stale entry pointer behind.
  HttpHeaderRecord record = checked_header(ctx, name, value);
  std::string key = lower_ascii_copy(record.rawName);
  HttpRequestEntry* entry = find_client_request_record(cap.id);
  // A request that has left the table is reported like one whose head is out, whereas
  // append_header and set_headers return undefined for it.
  if (!entry || client_headers_sent(entry)) throw_headers_sent(ctx, "set");
  apply_request_header(ctx, *entry, cap.id, key, std::move(record), "set");
  return entry->request;
}

Value append_header(ObjectCapture& cap, JSContext* ctx, Value name, Value value) {
  HttpHeaderRecord record = checked_header(ctx, name, value);
  std::string key = lower_ascii_copy(record.rawName);
  HttpRequestEntry* entry = find_client_request_record(cap.id);
  if (!entry) return undefined_value(ctx);
  // Appending merges into a new record and leaves the stored one alone until the manager has
  // accepted the result. With "X-Id: a" stored, appending "b" under "x-id" gives the values a, b
  // as an array under the raw name "X-Id".
  if (auto found = entry->headers.find(key); found != entry->headers.end()) {
    const HttpHeaderRecord& existing = found->second;
    HttpHeaderRecord merged;
    merged.rawName = existing.rawName;
    merged.values = existing.values;
    merged.values.insert(merged.values.end(), record.values.begin(), record.values.end());
    merged.array = true;
    // Both records are flattened into one list, so a stored ["a", "b"] plus "c" becomes ["a", "b",
    // "c"] and not a nested array.
    std::vector<Value> items;
    append_script_values(ctx, existing, items);
    append_script_values(ctx, record, items);
    merged.value = new_array_value(ctx);
    for (size_t i = 0; i < items.size(); ++i) {
      // JS_SetPropertyUint32 takes over the reference it is given, even when it fails, hence the
      // release.
      if (JS_SetPropertyUint32(ctx, merged.value.get(), static_cast<uint32_t>(i), items[i].release()) < 0) {
        throw qjs::exception(ctx);
      }
    }
    record = std::move(merged);
  }
  // Nothing has been stored up to this point, so throwing leaves the existing header unchanged.
  if (client_headers_sent(entry)) throw_headers_sent(ctx, "append");
  // The manager gets the header under the name of this call; the record keeps the first.
  HttpHeaderRecord sent = record;
  sent.rawName = name_text(ctx, name);
  if (!push_request_header(cap.id, key, sent)) throw_headers_sent(ctx, "append");
  store_header(*entry, key, std::move(record));
  return entry->request;
}

Value set_headers(ObjectCapture& cap, JSContext* ctx, Value headers) {
  if (!headers.isObject()) {
    throw_node_error(ctx, "TypeError", "ERR_INVALID_ARG_TYPE", "headers must be an object");
  }
  // The work is done in two passes: all pairs are read and checked first, then applied. If the
  // third of three headers has an invalid name, none of them is set. A refusal by the manager
  // during the second pass does leave the earlier ones in place.
  std::vector<std::pair<Value, Value>> pairs;
  if (auto iterated = iterable_header_pairs(ctx, headers)) {
    pairs = std::move(*iterated);
  } else {
    pairs = own_header_pairs(ctx, headers);
  }
  std::vector<HttpHeaderRecord> records;
  for (const auto& [name, value] : pairs) records.push_back(checked_header(ctx, name, value));
  HttpRequestEntry* entry = find_client_request_record(cap.id);
  if (!entry) return undefined_value(ctx);
  for (HttpHeaderRecord& record : records) {
    if (client_headers_sent(entry)) throw_headers_sent(ctx, "set");
    std::string key = lower_ascii_copy(record.rawName);
    apply_request_header(ctx, *entry, cap.id, key, std::move(record), "set");
  }
  return entry->request;
}

Value get_header(ObjectCapture& cap, JSContext* ctx, Value name) {
  HttpRequestEntry* entry = find_client_request_record(cap.id);
  if (!entry) return undefined_value(ctx);
  // The lookup uses the lower-case key, so "Content-Type" and "content-type" find the same record.
  auto found = entry->headers.find(lower_ascii_copy(name_text(ctx, name)));
  if (found == entry->headers.end()) return undefined_value(ctx);
  return header_entry_to_value(ctx, found->second);
}

Value has_header(ObjectCapture& cap, JSContext* ctx, Value name) {
  HttpRequestEntry* entry = find_client_request_record(cap.id);
  // For a request no longer in the table the name is not even converted, and the answer is false.
  bool has = entry && entry->headers.count(lower_ascii_copy(name_text(ctx, name)));
  return Value(ctx, JS_NewBool(ctx, has));
}

Value get_headers(ObjectCapture& cap, JSContext* ctx) {
  // Without a prototype the object holds nothing but headers, so a lookup of "constructor" does
  // not find an inherited member. A request that has left the table gives an empty object, not
  // undefined.
  Value object = new_null_prototype_object(ctx);
  HttpRequestEntry* entry = find_client_request_record(cap.id);
  if (!entry) return object;
  for (const std::string& key : entry->headerNames) {
    auto found = entry->headers.find(key);
    if (found == entry->headers.end()) continue;
    define_data_property(ctx, object.get(), key.c_str(), header_entry_to_value(ctx, found->second));
  }
  return object;
}

Value remove_header(ObjectCapture& cap, JSContext* ctx, Value name_value) {
  std::string name = name_text(ctx, name_value);
  std::string key = lower_ascii_copy(name);
  // The name is checked even if no such header is stored, so an invalid one throws where an absent
  // one would simply be removed without effect on the table.
  if (auto error = check_header_name(name)) throw_node_error(ctx, *error);
  HttpRequestEntry* entry = find_client_request_record(cap.id);
  if (!entry || client_headers_sent(entry)) throw_headers_sent(ctx, "remove");
  auto found = entry->headers.find(key);
  // The manager is asked under the spelling the header was stored with: after setHeader("X-Id",
  // ...), removing "x-id" sends "X-Id". The reference points into the stored record, so the erase
  // below must stay after the call.
  const std::string& raw = found != entry->headers.end() ? found->second.rawName : name;
  if (!HttpMgr::RemoveRequestHeader(cap.id, raw)) throw_headers_sent(ctx, "remove");
  entry->headers.erase(key);
  // The key leaves both containers, or setting the header again later would give it its old place
  // in the order.
  std::erase(entry->headerNames, key);
  return undefined_value(ctx);
}

Value flush_headers(ObjectCapture& cap, JSContext* ctx) {
  if (!HttpMgr::FlushRequestHeaders(cap.id)) {
    throw_node_error(ctx, "Error", "ERR_STREAM_DESTROYED", "request is no longer writable");
  }
  // The entry is looked up after the flush, and the flag is set only if the request is still in
  // the table.
  if (HttpRequestEntry* entry = find_client_request_record(cap.id)) set_flag(ctx, entry->request, "headersSent", true);
  return undefined_value(ctx);
}

// ---- socket and timing ----

Value set_timeout(ObjectCapture& cap, JSContext* ctx, Args& args) {
  if (args.empty()) {
    throw_node_error(ctx, "Error", "ERR_MISSING_ARGS", "The \"timeout\" argument must be specified");
  }
  int32_t ms = 0;
  // JS_ToInt32 drops fractions and wraps: 1500.7 becomes 1500, and 2147483648 becomes -2147483648,
  // which the range check refuses. When the conversion itself throws, that exception is discarded
  // and -1 leads to the same RangeError.
  if (JS_ToInt32(ctx, &ms, args[0].get()) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    ms = -1;
  }
  if (ms < 0) throw_node_error(ctx, "RangeError", "ERR_OUT_OF_RANGE", "timeout must be a non-negative integer");
  // The manager gets the timeout before the table is consulted; without an entry there is no
  // object to subscribe on or to return.
  HttpMgr::SetRequestTimeout(cap.id, ms);
  HttpRequestEntry* entry = find_client_request_record(cap.id);
  if (!entry) return undefined_value(ctx);
  Value request = entry->request;  // subscribing runs script, which may change the table
  if (args.size() > 1) attach_listener(ctx, request.get(), "timeout", args[1].get(), true);
  return request;
}

[[noreturn]] void throw_socket_closed(JSContext* ctx) {
  throw_node_error(ctx, "Error", "ERR_SOCKET_CLOSED", "request socket is no longer available");
}

Value set_no_delay(ObjectCapture& cap, JSContext* ctx, Args& args) {
  // Leaving the argument out means true, but an undefined that is passed explicitly converts to
  // false.
  bool flag = args.empty() || args[0].toBool();
  if (!HttpMgr::SetRequestSocketNoDelay(cap.id, flag)) throw_socket_closed(ctx);
  return undefined_value(ctx);
}

Value set_socket_keep_alive(ObjectCapture& cap, JSContext* ctx, Args& args) {
  bool enable = args.empty() || args[0].toBool();
  // The delay is read as 64 bits so that a value too large for the manager is seen instead of
  // wrapped: 2147483648 stays positive and fails the upper bound. After the check the cast to 32
  // bits loses nothing.
  int64_t delay = 0;
  if (args.size() > 1 && !args[1].isUndefined()) {
    if (JS_ToInt64(ctx, &delay, args[1].get()) < 0) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      delay = -1;
    }
    if (delay < 0 || delay > 2147483647) {
      throw_node_error(ctx, "RangeError", "ERR_OUT_OF_RANGE", "initialDelay must be a non-negative integer");
    }
  }
  if (!HttpMgr::SetRequestSocketKeepAlive(cap.id, enable, static_cast<int32_t>(delay))) throw_socket_closed(ctx);
  return undefined_value(ctx);
}

Value on_socket(ObjectCapture& cap, JSContext* ctx, Value socket) {
  HttpRequestEntry* entry = find_client_request_record(cap.id);
  if (!entry || !socket.isObject()) return undefined_value(ctx);
  entry->socket = socket;
  entry->socketAssigned = true;
  // The local value keeps the request alive through the property writes and the event, and the
  // entry is not used again after this point. Listeners of 'socket' already see the socket on both
  // properties.
  Value request = entry->request;
  // JS_SetPropertyStr takes over a reference, so each of the two properties needs a duplicate of
  // its own.
  if (JS_SetPropertyStr(ctx, request.get(), "socket", JS_DupValue(ctx, socket.get())) < 0 ||
      JS_SetPropertyStr(ctx, request.get(), "connection", JS_DupValue(ctx, socket.get())) < 0) {
    throw qjs::exception(ctx);
  }
  JSValueConst argv[1] = {socket.get()};
  emit_and_report(ctx, request.get(), "socket", 1, argv);
  return request;
}

// ---- stream hooks ----

Value write_chunk(ObjectCapture& cap, JSContext* ctx, Value chunk, Value, Value callback) {
  // The stream's callback is not called from inside this hook: it is either completed through a
  // deferred completion, with or without an error, or kept in writeCallbacks until the outcome is
  // known.
  std::shared_ptr<qjs::Context> context = locked_context(cap.context);
  HttpRequestEntry* entry = find_client_request_record(cap.id);
  // An id in http_answered_requests belongs to a request that has left the table after its answer,
  // so the write succeeds with its bytes dropped. The mark stays, because final_hook needs it and
  // removes it.
  if (!entry && http_thread_tables().http_answered_requests.count(cap.id)) {
    defer_completion(context, callback, "http._write.answered");
    return undefined_value(ctx);
  }
  if (!entry) {
    defer_completion_with_error(context, callback,
                                stream_error(ctx, "request is no longer writable", "ERR_STREAM_DESTROYED"),
                                "http._write.error");
    return undefined_value(ctx);
  }
  // A large Buffer is lent to the write rather than copied; text is encoded once.
  hio_bytes bytes;
  // A chunk that is not lent goes through value_to_bytes_text, which fills bytes.owned. If that
  // fails too, the callback gets a type error and the entry's body state is untouched.
  if (std::optional<hio_bytes> lent = lend_chunk_bytes(ctx, chunk.get())) {
    bytes = std::move(*lent);
  } else if (!value_to_bytes_text(ctx, chunk.get(), bytes.owned)) {
    defer_completion_with_error(
        context, callback,
        stream_error(ctx, "The chunk argument must be a string, Buffer, or Uint8Array", "ERR_INVALID_ARG_TYPE"),
        "http._write.type");
    return undefined_value(ctx);
  }
  // A body given whole to `end` goes out with its length rather than chunked.
  if (!entry->bodyStarted && truthy_property(ctx, entry->request, "__nodeHttpEndChunk") &&
      gets_content_length(ctx, *entry)) {
    // The header has to reach the manager before the write that sends the head. The length is that
    // of the bytes and not of the script's text, so a 5-byte chunk gives "5".
    HttpMgr::SetRequestHeader(cap.id, "Content-Length", std::to_string(bytes.size()));
  }
  // This is set even if the write below is refused, which keeps final_hook from declaring a
  // Content-Length of 0 for a body that was begun.
  entry->bodyStarted = true;
  HttpRequestWriteResult result = HttpMgr::WriteRequest(cap.id, std::move(bytes));
  if (!result.accepted && !entry->closed) {
    // The server answered before this write: after a whole body it completes, as it adds
    // nothing the peer waits for; otherwise it waits for the answer (or the request's error),
    // which decides whether the body went out.
    if (!entry->response.isUndefined() && entry->bodyWhole) {
      defer_completion(context, callback, "http._write.answered");
    } else if (callback.isFunction()) {
      // A refused write has no id from the manager, so it is numbered from kRefusedWriteBase: the
      // first gets the base itself, the second the base plus one. The counter keeps several
      // waiting callbacks from replacing each other.
      entry->writeCallbacks[kRefusedWriteBase + entry->refusedWrites++] = callback;
    }
    return undefined_value(ctx);
  }
  // Reached only when the entry is marked closed: no answer can settle the write any more, so it
  // fails at once.
  if (!result.accepted) {
    defer_completion_with_error(context, callback,
                                stream_error(ctx, "request is no longer writable", "ERR_STREAM_DESTROYED"),
                                "http._write.rejected");
    return undefined_value(ctx);
  }
  set_flag(ctx, entry->request, "headersSent", true);
  if (callback.isFunction()) entry->writeCallbacks[static_cast<uint64_t>(result.writeId)] = callback;
  // An accepted write can still leave the manager unwritable, and the entry remembers that a drain
  // is due.
  entry->needDrain = !result.writable;
  return undefined_value(ctx);
}

Value final_hook(ObjectCapture& cap, JSContext* ctx, Value callback) {
  HttpRequestEntry* entry = find_client_request_record(cap.id);
  // The erase uses up the mark that write_chunk only looked at, and it is tried only when the
  // table has no entry.
  if (!entry && http_thread_tables().http_answered_requests.erase(cap.id) > 0) {
    defer_completion(locked_context(cap.context), callback, "http._final.answered");
    return undefined_value(ctx);
  }
  if (!entry) {
    defer_completion_with_error(locked_context(cap.context), callback,
                                stream_error(ctx, "request is no longer writable", "ERR_STREAM_DESTROYED"),
                                "http._final.error");
    return undefined_value(ctx);
  }
  // With no chunk written, a method that carries a body by default announces an empty one. This
  // must precede EndRequest, after which the head can no longer be changed.
  if (!entry->bodyStarted && gets_content_length(ctx, *entry)) {
    HttpMgr::SetRequestHeader(cap.id, "Content-Length", "0");
  }
  // Asked before EndRequest, so the answer describes the body as the writes left it.
  const bool whole = HttpMgr::RequestBodyWhole(cap.id);
  const bool ended = HttpMgr::EndRequest(cap.id);
  Value request = entry->request;  // the flags below run script, which may change the table
  set_flag(ctx, request, "headersSent", true);
  set_flag(ctx, request, "finished", true);
  // The pointer from before the flags may be stale, so the entry is looked up again; the local
  // `request` kept the object itself alive.
  entry = find_client_request_record(cap.id);
  if (!entry) return undefined_value(ctx);
  entry->endCalled = true;
  if (!ended && !entry->response.isUndefined() && entry->bodyWhole) {
    // Answered after the whole body went out: the end has nowhere to go and completes at once.
    entry->finished = true;
    defer_completion(locked_context(cap.context), callback, "http._final.answered");
    return undefined_value(ctx);
  }
  if (ended && whole) {
    // The body the head declared is all written: the end adds nothing to the wire, so it
    // completes now, before any answer to the request can be heard of.
    entry->finished = true;
    defer_completion(locked_context(cap.context), callback, "http._final.whole");
    return undefined_value(ctx);
  }
  // What remains is an end that was accepted with the body not yet known to be whole, or one
  // refused without a complete answered body. Both park the callback in the entry, and endRefused
  // tells them apart.
  entry->endRefused = !ended;
  if (callback.isFunction()) entry->finalCallback = callback;
  return undefined_value(ctx);
}

Value destroy_hook(RequestTokenCapture& cap, JSContext* ctx, Value error, Value callback) {
  std::shared_ptr<qjs::Context> context = locked_context(cap.context);
  // Taking the entry out first makes the rest run once: script called from the steps below finds
  // no entry for this id. The generation is passed along so that a later request with the same id
  // is not taken by mistake.
  std::optional<HttpRequestEntry> entry = take_client_request_record(ctx, cap.requestId, cap.generation, true);
  if (!entry) {
    // With no entry there is nothing native to release here. The answered mark is dropped and the
    // callback is completed with the error the stream passed in, if there was one.
    http_thread_tables().http_answered_requests.erase(cap.requestId);
    if (error.isNullish()) {
      defer_completion(context, callback, "http._destroy");
    } else {
      defer_completion_with_error(context, callback, error, "http._destroy.error");
    }
    return undefined_value(ctx);
  }
  HttpMgr::DestroyRequest(cap.requestId);
  // A connection kept for its response goes with the request instead of serving the next.
  HttpMgr::ReleaseHeldSocket(cap.requestId, cap.generation, false);
  // Streaming means a response has arrived but its `complete` is not yet true. It is read before
  // the callbacks and the socket are dealt with, so their effects cannot change the choice made
  // below.
  const bool streaming = !entry->response.isUndefined() && !truthy_property(ctx, entry->response, "complete");
  // A request destroyed without an error fails with "socket hang up" if no response has arrived.
  // Once there is a response, the destroy completes without an error.
  if (error.isNullish() && entry->response.isUndefined()) error = stream_error(ctx, "socket hang up", "ECONNRESET");
  if (error.isNullish()) {
    // Writes still waiting must be settled even when the destroy itself succeeds, so they get an
    // error of their own here.
    fail_request_write_callbacks(context, *entry, stream_error(ctx, "request was destroyed", "ERR_STREAM_DESTROYED"));
    defer_completion(context, callback, "http._destroy");
  } else {
    fail_request_write_callbacks(context, *entry, error);
    defer_completion_with_error(context, callback, error, "http._destroy.error");
  }
  // The connection goes with the request: its socket closes after it (a connection already
  // lost left its socket to close here).
  if (!entry->socket.isUndefined()) destroy_step(ctx, entry->socket);
  // A response still streaming loses its connection with the request: it is aborted at once
  // and closes after the request and its socket, as when the connection goes. One that
  // arrived whole is read out to its end, its data going to nobody.
  if (streaming) {
    Value aborted = stream_error(ctx, "aborted", "ECONNRESET");
    peer_abort_step(ctx, entry->response, aborted.get());
  } else if (!entry->response.isUndefined() && !truthy_property(ctx, entry->response, "readableEnded")) {
    Value data = new_string_value(ctx, "data");
    // With the 'data' listeners gone, resuming lets the stream flow and discard what is left, so
    // it can still reach its end. A response that has already ended is left alone.
    method_step(ctx, entry->response, "removeAllListeners", {data.get()});
    method_step(ctx, entry->response, "resume");
  }
  return undefined_value(ctx);
}

Value abort_request(ObjectCapture& cap, JSContext* ctx) {
  HttpRequestEntry* entry = find_client_request_record(cap.id);
  if (!entry) return undefined_value(ctx);
  Value request = entry->request;  // the destroy below takes the entry out
  // A failing setter is reported and not thrown, so it cannot stop the abort halfway.
  if (JS_SetPropertyStr(ctx, request.get(), "aborted", JS_TRUE) < 0) report_uncaught_exception(ctx);
  emit_and_report(ctx, request.get(), "abort", 0, nullptr);
  // The 'abort' event comes before the destroy, so its listeners run while the request is still in
  // the table unless one of them removes it. No error is passed; for a request without a response
  // destroy_hook then supplies "socket hang up".
  JSValue result = destroy_stream(ctx, request.get(), JS_UNDEFINED);
  if (JS_IsException(result)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, result);
  }
  return request;
}

// ---- names, timeout and handle ----

Value header_names(ObjectCapture& cap, JSContext* ctx, bool raw) {
  HttpRequestEntry* entry = find_client_request_record(cap.id);
  // A request that has left the table has no names, and the caller still gets an array.
  if (!entry) return new_array_value(ctx);
  return new_header_name_array(locked_context(cap.context), *entry, raw);
}

Value get_header_names(ObjectCapture& cap, JSContext* ctx) { return header_names(cap, ctx, false); }
Value get_raw_header_names(ObjectCapture& cap, JSContext* ctx) { return header_names(cap, ctx, true); }

Value clear_timeout(ObjectCapture& cap, JSContext* ctx) {
  // A timeout of 0 turns the timer off, and the manager is told whether or not the table still has
  // the request.
  HttpMgr::SetRequestTimeout(cap.id, 0);
  HttpRequestEntry* entry = find_client_request_record(cap.id);
  return entry && !entry->request.isUndefined() ? entry->request : undefined_value(ctx);
}

Value set_request_ref(ObjectCapture& cap, JSContext* ctx, bool ref) {
  // The handle token was registered under this id and generation when the request was created, so
  // both are needed to reach it. Once the entry is gone this does nothing, and the result is null
  // either way.
  if (HttpRequestEntry* entry = find_client_request_record(cap.id)) {
    if (ref) {
      ref_handle_token(ctx, HandleKind::HttpClientRequest, cap.id, entry->generation);
    } else {
      unref_handle_token(ctx, HandleKind::HttpClientRequest, cap.id, entry->generation);
    }
  }
  return Value(ctx, JS_NULL);
}

Value ref_request(ObjectCapture& cap, JSContext* ctx) { return set_request_ref(cap, ctx, true); }
Value unref_request(ObjectCapture& cap, JSContext* ctx) { return set_request_ref(cap, ctx, false); }

// A request has nothing to read: the response comes as an object of its own.
Value read_nothing(ObjectCapture&, JSContext* ctx) { return Value(ctx, JS_NULL); }

// In the order of kClientRequestNatives, which names them, then the request's `_read`.
KeyedMethodSet make_request_method_set(const std::shared_ptr<qjs::Context>& context) {
  JSContext* ctx = context->ctx;
  KeyedMethodSet set = new_keyed_method_set(ctx, "requestId", true);
  const KeyedMethodSet& keys = set;
  // The position is what counts: install_client_request_natives pairs method i with entry i of
  // kClientRequestNatives. Two swapped lines would install functions under each other's property
  // names, so a new method must go into both lists at the same index, before `_read`.
  set.methods = {new_keyed_function<AF::TwoValues, set_header>(ctx, keys, "setHeader"),
                 new_keyed_function<AF::OneValue, get_header>(ctx, keys, "getHeader"),
                 new_keyed_function<AF::OneValue, has_header>(ctx, keys, "hasHeader"),
                 new_keyed_function<AF::None, get_header_names>(ctx, keys, "getHeaderNames"),
                 new_keyed_function<AF::None, get_raw_header_names>(ctx, keys, "getRawHeaderNames"),
                 new_keyed_function<AF::None, get_headers>(ctx, keys, "getHeaders"),
                 new_keyed_function<AF::OneValue, remove_header>(ctx, keys, "removeHeader"),
                 new_keyed_function<AF::TwoValues, append_header>(ctx, keys, "appendHeader"),
                 new_keyed_function<AF::OneValue, set_headers>(ctx, keys, "setHeaders"),
                 new_keyed_function<AF::None, flush_headers>(ctx, keys, "flushHeaders"),
                 new_keyed_function<AF::AllValues, set_timeout>(ctx, keys, "setTimeout"),
                 new_keyed_function<AF::None, clear_timeout>(ctx, keys, "clearTimeout"),
                 new_keyed_function<AF::AllValues, set_no_delay>(ctx, keys, "setNoDelay"),
                 new_keyed_function<AF::AllValues, set_socket_keep_alive>(ctx, keys, "setSocketKeepAlive"),
                 new_keyed_function<AF::OneValue, on_socket>(ctx, keys, "onSocket"),
                 new_keyed_function<AF::ThreeValues, write_chunk>(ctx, keys, "_write"),
                 new_keyed_function<AF::OneValue, final_hook>(ctx, keys, "_final"),
                 new_keyed_function<AF::TwoValues, destroy_hook>(ctx, keys, "_destroy"),
                 new_keyed_function<AF::None, abort_request>(ctx, keys, "abort"),
                 new_keyed_function<AF::None, ref_request>(ctx, keys, "ref"),
                 new_keyed_function<AF::None, unref_request>(ctx, keys, "unref"),
                 new_keyed_function<AF::None, read_nothing>(ctx, keys, "_read")};
  // This catches a missing or surplus method but not a wrong order, since only the count is
  // compared.
  if (set.methods.size() != kRequestRead + 1) throw std::logic_error("request method set");
  return set;
}

}  // namespace

const KeyedMethodSet& client_request_method_set(const std::shared_ptr<qjs::Context>& context) {
  return shared_keyed_methods(context, &HttpKeyedMethods::clientRequest, &make_request_method_set);
}

void install_client_request_natives(JSContext* ctx, JSValueConst object, const KeyedMethodSet& natives,
                                    int32_t request_id, uint64_t generation) {
  // The loop ends before `_read`, which has no entry in kClientRequestNatives. Each property gets
  // its own reference, so a script that overwrites or deletes one leaves the shared set intact.
  for (size_t i = 0; i < kRequestRead; ++i) {
    set_named(ctx, object, kClientRequestNatives[i].name, JS_DupValue(ctx, natives.methods[i].get()));
  }
  // The functions are the same for all requests of the context, so these two numbers on the object
  // decide which request a call acts on. destroy_hook uses the generation as well as the id.
  define_keyed_ids(ctx, object, natives, request_id, generation);
}

}  // namespace NodeCompat::Qjs
