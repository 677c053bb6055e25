/*
 * Builds the object that `require`-style code receives as http or https, and gives native-made
 * objects their script prototypes. The builder first creates and registers a default agent,
 * because its id goes into the capture that the native functions are made with. It then places
 * functions and data tables on one object in a fixed order, lets the class loader work on that
 * object, and for https finally deletes the keys that only http keeps. The agent functions pass
 * integer ids between script, the manager and the thread's table of agent objects. The prototype
 * setters depend on the class cache and quietly do nothing until it is filled.
 */
#include "nodecompat/http/http_module.h"

#include <cstdint>
#include <optional>
#include <string>

#include "engine/qjs.h"
#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/http/http_agent_options.h"
#include "nodecompat/http/http_classes_loader.h"
#include "nodecompat/http/http_client_request.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_header_rules.h"
#include "nodecompat/http/http_native_binding.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/http/http_server_object.h"
#include "nodecompat/net/throw_node_error.h"

namespace NodeCompat::Qjs {

namespace {

using qjs::Value;
using AF = ArgumentFamily;

// In this file the number is only published to script as `maxHeaderSize`; nothing here measures
// headers against it.
constexpr int32_t kMaxHeaderSize = 16384;

// Script sees the names in this order as array indexes 0 to 34. They are sorted by byte value,
// which is why "M-SEARCH" stands before "MERGE": the hyphen sorts below the letters.
constexpr const char* kMethods[] = {
    "ACL",       "BIND",      "CHECKOUT", "CONNECT", "COPY",       "DELETE",    "GET",     "HEAD",     "LINK",
    "LOCK",      "M-SEARCH",  "MERGE",    "MKACTIVITY", "MKCALENDAR", "MKCOL", "MOVE",    "NOTIFY",   "OPTIONS",
    "PATCH",     "POST",      "PROPFIND", "PROPPATCH", "PURGE",     "PUT",       "QUERY",   "REBIND",   "REPORT",
    "SEARCH",    "SOURCE",    "SUBSCRIBE", "TRACE",   "UNBIND",     "UNLINK",    "UNLOCK",  "UNSUBSCRIBE"};

struct StatusRow {
  int code;
  const char* reason;
};
// Each code becomes a decimal string key, so {404, "Not Found"} is read as STATUS_CODES["404"] or
// STATUS_CODES[404]. Codes must stay unique, since a second row with the same code would overwrite
// the first.
constexpr StatusRow kStatusCodes[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a Teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {509, "Bandwidth Limit Exceeded"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Exports that only http keeps: https shares http's classes and tables.
constexpr const char* kHttpOnlyKeys[] = {"ClientRequest", "IncomingMessage", "OutgoingMessage", "ServerResponse",
                                          "METHODS",       "STATUS_CODES",    "maxHeaderSize",   "setMaxIdleHTTPParsers",
                                          "validateHeaderName", "validateHeaderValue"};

// The options are filled in directly and do not pass through parse_agent_options, so a default
// changed in that parser does not reach the default agent, and a change here does not reach agents
// made by `__createAgent`.
HttpAgentOptions default_agent_options() {
  HttpAgentOptions options;
  options.keepAlive = true;
  options.maxSockets = -1;
  options.maxTotalSockets = -1;
  options.maxFreeSockets = 256;
  options.scheduling = 1;
  options.keepAliveMsecs = 1000;
  options.timeout = 5000;
  options.agentKeepAliveTimeoutBuffer = 1000;
  return options;
}

// An agent is a handle that never keeps the loop alive by itself; its generation is the
// token (none without a snapshot, and the registry hands out one).
void register_agent_handle(JSContext* ctx, int32_t id) {
  std::optional<HttpAgentSnapshot> snapshot = HttpMgr::GetAgentSnapshot(id, ctx);
  register_handle_token(ctx, HandleKind::HttpAgent, id, false, false, snapshot ? snapshot->generation : 0);
}

// Turns script options into a manager agent and returns its integer id, the value that the
// snapshot, register and destroy functions take.
Value make_create_agent(const ModuleCapture& capture) {
  return make_native_function<AF::OneValue>(
      *locked_context(capture.context), capture,
      [](ModuleCapture&, JSContext* ctx, Value options) -> Value {
        // Undefined and null both stand for "no options" and become an empty object, so the parser
        // is handed an object in every case. Another primitive, such as 5, is refused.
        if (options.isNullish()) {
          options = Value::checked(ctx, JS_NewObject(ctx));
        } else if (!options.isObject()) {
          throw_node_error(ctx, make_invalid_arg_type_error("Agent options must be an object"));
        }
        const HttpAgentOptions parsed = parse_agent_options(ctx, options.get());
        // The agent must exist before its handle is registered, because the registration reads the
        // generation from the agent's snapshot.
        const int32_t id = HttpMgr::CreateAgent(parsed, ctx);
        register_agent_handle(ctx, id);
        return Value(ctx, JS_NewInt32(ctx, id));
      },
      "__createAgent");
}

Value make_default_agent(const ModuleCapture& capture) {
  // The id is fixed in the capture when the module is built, so repeated calls give the same
  // number, and the http and https modules each answer with their own agent.
  return make_native_function<AF::None>(
      *locked_context(capture.context), capture,
      [](ModuleCapture& cap, JSContext* ctx) -> Value { return Value(ctx, JS_NewInt32(ctx, cap.defaultAgentId)); },
      "__defaultAgent");
}

Value make_agent_snapshot(const ModuleCapture& capture) {
  return make_native_function<AF::OneValue>(
      *locked_context(capture.context), capture,
      [](ModuleCapture&, JSContext* ctx, Value id) -> Value {
        int32_t agent_id = 0;
        if (JS_ToInt32(ctx, &agent_id, id.get()) < 0) {
          // The failed conversion left an exception pending in the engine. It is taken and freed
          // first, so that the argument error raised next is the one script sees.
          JS_FreeValue(ctx, JS_GetException(ctx));
          throw_node_error(ctx, make_invalid_arg_type_error("Agent id must be an integer"));
        }
        std::optional<HttpAgentSnapshot> snapshot = HttpMgr::GetAgentSnapshot(agent_id, ctx);
        // An id the manager has no snapshot for gives null, so a caller can ask about an agent
        // that is already gone without catching an error.
        if (!snapshot) return Value(ctx, JS_NULL);
        return make_agent_snapshot_object(ctx, *snapshot);
      },
      "__agentSnapshot");
}

// Drops the script object held for the id, destroys the manager's agent and then gives back its
// handle token. The result is true only when the manager reports that it destroyed the agent.
Value make_destroy_agent(const ModuleCapture& capture) {
  return make_native_function<AF::OneValue>(
      *locked_context(capture.context), capture,
      [](ModuleCapture&, JSContext* ctx, Value id) -> Value {
        int32_t agent_id = 0;
        if (JS_ToInt32(ctx, &agent_id, id.get()) < 0) {
          // Unlike the snapshot function, this one answers false for an id that cannot be
          // converted; the pending exception is freed so it does not surface later.
          JS_FreeValue(ctx, JS_GetException(ctx));
          return Value(ctx, JS_FALSE);
        }
        {
          // The agent object goes after the table entry, outside the table's reach.
          auto& agents = http_thread_tables().http_agent_objects;
          auto it = agents.find(agent_id);
          HttpAgentObject held;
          if (it != agents.end()) {
            // Moving the object out first means the erase frees only an empty shell. The object's
            // reference is dropped at the end of the block, when the iterator is no longer used
            // and the table is consistent again.
            held = std::move(it->second);
            agents.erase(it);
          }
        }
        // The generation has to be read before the destroy, as the token can only be released with
        // the generation it was registered under.
        std::optional<HttpAgentSnapshot> snapshot = HttpMgr::GetAgentSnapshot(agent_id, ctx);
        const bool destroyed = HttpMgr::DestroyAgent(agent_id, ctx);
        if (destroyed && snapshot) release_handle_token(ctx, HandleKind::HttpAgent, agent_id, snapshot->generation);
        return Value(ctx, JS_NewBool(ctx, destroyed));
      },
      "__destroyAgent");
}

// Takes the name and an optional label for the error text. For example, ("a b", "Trailer name")
// fails with the label "Trailer name", while a missing or non-string label falls back to "Header
// name".
Value make_validate_header_name(const ModuleCapture& capture) {
  return make_native_function<AF::AllValues>(
      *locked_context(capture.context), capture,
      [](ModuleCapture&, JSContext* ctx, qjs::rest<Value>& args) -> Value {
        // The empty call has to be refused here, since the lines below read args[0] without a
        // further check.
        if (args.empty()) throw_node_error(ctx, make_invalid_arg_type_error("Header name must be a string"));
        const std::string label =
            args.size() > 1 && args[1].isString() ? text_of(ctx, args[1].get()) : std::string("Header name");
        // A name that is not a string is refused even when its text would be a token.
        const bool is_string = args[0].isString();
        // The text is made for non-strings too, because the error message quotes it: the number 42
        // is refused, with "42" as the reported name.
        const std::string name = text_of(ctx, args[0].get());
        if (!is_string || check_header_name(name)) throw_node_error(ctx, make_invalid_http_token_error(label, name));
        return Value(ctx, JS_UNDEFINED);
      },
      "validateHeaderName");
}

Value make_validate_header_value(const ModuleCapture& capture) {
  return make_native_function<AF::TwoValues>(
      *locked_context(capture.context), capture,
      [](ModuleCapture&, JSContext* ctx, Value name, Value value) -> Value {
        // Undefined is caught before the conversion to text, where it could no longer be told
        // apart from a real value. The error starts as an argument type error and only its code is
        // replaced.
        if (value.isUndefined()) {
          NodeErrorInfo info = make_invalid_arg_type_error("Invalid value undefined for header " +
                                                           text_of(ctx, name.get()));
          info.code = "ERR_HTTP_INVALID_HEADER_VALUE";
          throw_node_error(ctx, info);
        }
        const std::string text = text_or_empty(ctx, value.get());  // no text counts as empty
        // The checker receives an empty header name because this function validates the value
        // alone. Its error keeps its own code, and just the message is replaced.
        if (auto error = check_header_value({}, text)) {
          // The module's validator names no header, as Node's does not.
          error->message = "Invalid character in header content";
          throw_node_error(ctx, *error);
        }
        return Value(ctx, JS_UNDEFINED);
      },
      "validateHeaderValue");
}

// Returns a fresh array on each call, so a script that changes one module's list does not affect
// the constant table or the other module's list.
Value make_methods(JSContext* ctx) {
  Value methods = Value::checked(ctx, JS_NewArray(ctx));
  uint32_t index = 0;
  for (const char* method : kMethods) {
    // The engine takes over the new string's reference whether or not the store succeeds, so there
    // is nothing to free on the failure path.
    if (JS_SetPropertyUint32(ctx, methods.get(), index++, JS_NewString(ctx, method)) < 0) throw qjs::exception(ctx);
  }
  return methods;
}

// Builds a new object for each module from the constant table, with ordinary writable properties.
Value make_status_codes(JSContext* ctx) {
  Value codes = Value::checked(ctx, JS_NewObject(ctx));
  for (const StatusRow& row : kStatusCodes) {
    if (JS_SetPropertyStr(ctx, codes.get(), std::to_string(row.code).c_str(), JS_NewString(ctx, row.reason)) < 0) {
      throw qjs::exception(ctx);
    }
  }
  return codes;
}

using NativeMaker = Value (*)(const ModuleCapture&);

// Pairs a property name with the function that makes its native. `make` is a plain function
// pointer, so a lambda placed in these tables must not capture; what it needs comes through the
// ModuleCapture argument.
struct ModuleNative {
  const char* key;
  NativeMaker make;
};

// The natives in the order the module object defines them; `Server` and the data keys
// are placed after `createServer` and `setMaxIdleHTTPParsers` by the builder.
const ModuleNative kAgentFunctions[] = {
    {"__createAgent", &make_create_agent},     {"__defaultAgent", &make_default_agent},
    {"__agentSnapshot", &make_agent_snapshot}, {"__registerAgent", &make_register_agent},
    {"__destroyAgent", &make_destroy_agent},
};
// The lambda supplies the http server builder as the second argument, which the one-argument
// pointer type has no room for.
const ModuleNative kServerFunctions[] = {
    {"createServer", [](const ModuleCapture& c) { return make_create_server(c, &build_http_server_object); }},
};
const ModuleNative kHeaderFunctions[] = {
    {"validateHeaderName", &make_validate_header_name},
    {"validateHeaderValue", &make_validate_header_value},
    {"setMaxIdleHTTPParsers", &make_set_max_idle_http_parsers},
};
// Both keys share one maker, and the flag is what tells `get` from `request`.
const ModuleNative kRequestFunctions[] = {
    {"request", [](const ModuleCapture& c) { return make_client_request_native(c, false); }},
    {"get", [](const ModuleCapture& c) { return make_client_request_native(c, true); }},
};

// Hands the value's reference to the engine, which frees it even when the store fails; that is why
// it is released here and not kept by the wrapper.
void define_key(JSContext* ctx, JSValueConst module, const char* key, Value value) {
  if (JS_SetPropertyStr(ctx, module, key, value.release()) < 0) throw qjs::exception(ctx);
}

// The array is taken by reference so its length N is deduced, and adding a row to a table needs no
// other change. Keys are defined in row order, which is also the order script enumerates them in.
template <size_t N>
void define_natives(JSContext* ctx, JSValueConst module, const ModuleNative (&natives)[N], const ModuleCapture& capture) {
  for (const ModuleNative& native : natives) define_key(ctx, module, native.key, native.make(capture));
}

// Removes a key from the module object and treats a missing key as success.
void delete_key(JSContext* ctx, JSValueConst object, const char* key) {
  const JSAtom atom = JS_NewAtom(ctx, key);
  const int deleted = JS_DeleteProperty(ctx, object, atom, 0);
  // The atom is freed before the result is tested, so it does not leak when the deletion throws.
  JS_FreeAtom(ctx, atom);
  if (deleted < 0) throw qjs::exception(ctx);
}

// The context's class cache, when its classes are loaded.
const HttpClassCache* class_cache_of(JSContext* ctx) {
  auto& caches = http_thread_tables().http_class_caches;
  // A lookup with `find` leaves the table untouched for a context without classes; indexing would
  // insert an empty cache that then looks loaded.
  auto it = caches.find(ctx);
  return it == caches.end() ? nullptr : &it->second;
}

// Shared by both public prototype setters. An object keeps its present prototype when the context
// has no cache or the slot was never filled.
void set_cached_prototype(JSContext* ctx, JSValueConst object, int slot) {
  const HttpClassCache* cache = class_cache_of(ctx);
  if (!cache || cache->values[slot].isUndefined()) return;
  if (JS_SetPrototype(ctx, object, cache->values[slot].get()) < 0) throw qjs::exception(ctx);
}

}  // namespace

Value build_http_module(const std::shared_ptr<qjs::Context>& context, std::string_view protocol) {
  JSContext* ctx = context->ctx;
  const bool https = protocol == "https:";
  Value module = Value::checked(ctx, JS_NewObject(ctx));

  // If a later step throws, this agent is not undone here, so each failed build leaves one agent
  // behind until the context's http teardown.
  const int32_t default_agent = HttpMgr::CreateAgent(default_agent_options(), ctx);
  register_agent_handle(ctx, default_agent);

  // The protocol is replaced by a view of a literal, which lives as long as the program, so the
  // capture does not depend on the caller's text. Whatever is not exactly "https:" is treated as
  // "http:".
  const ModuleCapture capture{context, https ? std::string_view("https:") : std::string_view("http:"), default_agent};
  // This is a borrowed handle to the same object; `module` keeps it alive until the return.
  JSValueConst m = module.get();
  define_natives(ctx, m, kAgentFunctions, capture);
  define_natives(ctx, m, kServerFunctions, capture);
  // The value is read back from the object rather than made again, so `Server` and `createServer`
  // are the same function at this point, before the classes are loaded.
  define_key(ctx, m, "Server", module["createServer"]);
  define_natives(ctx, m, kHeaderFunctions, capture);
  define_key(ctx, m, "maxHeaderSize", Value(ctx, JS_NewInt32(ctx, kMaxHeaderSize)));
  define_key(ctx, m, "METHODS", make_methods(ctx));
  define_key(ctx, m, "STATUS_CODES", make_status_codes(ctx));
  define_natives(ctx, m, kRequestFunctions, capture);

  // The loader comes after the natives are defined, because the class text uses this object as its
  // native side.
  load_http_classes(context, m, https);
  if (https) {
    // Deletion has to follow the class loading: some of these keys are the classes the loader
    // writes, so deleting them earlier would let them come back.
    for (const char* key : kHttpOnlyKeys) delete_key(ctx, m, key);
  }
  return module;
}

// Looks up the subscribing method on the emitter itself, so a subclass or script override of `on`
// or `once` is honoured. The emitter and callback are borrowed, and this function frees only what
// it makes.
void attach_listener(JSContext* ctx, JSValueConst emitter, const char* event, JSValueConst callback, bool once) {
  if (!ctx || !JS_IsFunction(ctx, callback)) return;
  JSValue subscribe = JS_GetPropertyStr(ctx, emitter, once ? "once" : "on");
  // Reading the property can run a getter, and so can throw; that exception is reported here
  // instead of staying pending.
  if (JS_IsException(subscribe)) {
    report_uncaught_exception(ctx);
    return;
  }
  // An emitter whose `on` or `once` is missing or not callable is skipped silently.
  if (JS_IsFunction(ctx, subscribe)) {
    JSValue name = JS_NewString(ctx, event);
    JSValueConst args[2] = {name, callback};
    JSValue result = JS_Call(ctx, subscribe, emitter, 2, args);
    // The call only borrows its arguments, so the event name is freed here on success and failure
    // alike.
    JS_FreeValue(ctx, name);
    if (JS_IsException(result)) report_uncaught_exception(ctx);
    JS_FreeValue(ctx, result);
  }
  JS_FreeValue(ctx, subscribe);
}

void set_http_class_prototype(JSContext* ctx, JSValueConst object, int kind) {
  // Maps an HttpClassKind to its place in the class cache. The places are not contiguous: kind 2,
  // the server, reads slot 4, and kind 3 reads slot 5. The order must follow the enum.
  static constexpr int kSlotOfKind[] = {1, 2, 4, 5};
  // Keeps the index inside the four-entry table, since the kind arrives as a plain int.
  if (kind < 0 || kind > 3) return;
  set_cached_prototype(ctx, object, kSlotOfKind[kind]);
}

void set_socket_prototype(JSContext* ctx, JSValueConst object) { set_cached_prototype(ctx, object, 6); }

}  // namespace NodeCompat::Qjs
