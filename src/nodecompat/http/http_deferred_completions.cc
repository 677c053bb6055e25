/*
 * Lets a script's own lookup function answer the name resolution of a client request. The script
 * function gets the host name, an options object and a callback, and its answer reaches
 * HttpMgr::CompleteRequestLookup either through that callback or, if the function throws,
 * directly. A failure is passed on as an empty address, family 0 and a code with a message; a
 * success carries the address and its family with both error strings empty. Between the call and a
 * late answer the callback keeps the request's id and generation, not a pointer to its record.
 */
#include "nodecompat/http/http_deferred_completions.h"

#include <string>

#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_native_binding.h"
#include "nodecompat/http/http_request_arguments.h"
#include "nodecompat/http/http_script_values.h"

namespace NodeCompat::Qjs {

namespace {

using qjs::Value;

// Ends the lookup with the error's string `code` (else ENOTFOUND) and its message text
// (else "getaddrinfo failed").
void fail_lookup(JSContext* ctx, int32_t request_id, JSValueConst error) {
  // A thrown string or number has no properties worth reading, so it goes straight to the default
  // code.
  std::string code = JS_IsObject(error) ? read_string_option(ctx, error, "code") : std::string();
  if (code.empty()) code = "ENOTFOUND";
  std::string message = error_message_of(ctx, error);
  if (message.empty()) message = "getaddrinfo failed";
  HttpMgr::CompleteRequestLookup(request_id, "", 0, code, message);
}

// What the context's net.isIP answers for the address when it is 4 or 6; 0 for any other
// answer, a throw, or a context whose http classes (which keep isIP) are not loaded.
int32_t address_kind(JSContext* ctx, const Value& address) {
  auto& caches = http_thread_tables().http_class_caches;
  auto cache = caches.find(ctx);
  if (cache == caches.end()) return 0;
  const Value& is_ip = cache->second.values[7];
  if (!is_ip.isFunction()) return 0;
  JSValueConst argv[1] = {address.get()};
  JSValue result = JS_Call(ctx, is_ip.get(), JS_UNDEFINED, 1, argv);
  if (JS_IsException(result)) {
    // The exception is taken out of the context and freed, so it does not stay pending; the
    // address then counts as invalid.
    JS_FreeValue(ctx, JS_GetException(ctx));
    return 0;
  }
  int32_t kind = 0;
  if (JS_IsNumber(result) && JS_ToInt32(ctx, &kind, result) < 0) kind = 0;
  JS_FreeValue(ctx, result);
  return kind == 4 || kind == 6 ? kind : 0;
}

}  // namespace

Value make_request_lookup_callback(const std::shared_ptr<qjs::Context>& context, int32_t request_id,
                                   uint64_t generation) {
  return make_native_function<ArgumentFamily::AllValues>(
      *context, RequestTokenCapture{context, request_id, generation},
      [](RequestTokenCapture& cap, JSContext* ctx, qjs::rest<Value>& args) -> Value {
        // The record is looked up when the answer comes, since the request may have ended since
        // the lookup began.
        HttpRequestEntry* entry = find_client_request_record(cap.requestId);
        if (!entry || entry->generation != cap.generation) return Value(ctx, JS_NULL);
        // Null and undefined mean success; any other first argument, even false or 0, fails the
        // lookup.
        if (!args.empty() && !args[0].isNullish()) {
          fail_lookup(ctx, cap.requestId, args[0].get());
          return Value(ctx, JS_NULL);
        }
        if (args.size() < 2 || !args[1].isString()) {
          HttpMgr::CompleteRequestLookup(cap.requestId, "", 0, "ERR_INVALID_IP_ADDRESS",
                                         "lookup callback must provide a numeric IP address");
          return Value(ctx, JS_NULL);
        }
        std::string address = text_of(ctx, args[1].get());
        int32_t kind = address_kind(ctx, args[1]);
        int32_t family = kind;
        if (args.size() >= 3 && !args[2].isUndefined()) {
          // A family that is not a number stays 0 and is refused below, so the string "4" does not
          // pass.
          family = 0;
          if (JS_IsNumber(args[2].get()) && JS_ToInt32(ctx, &family, args[2].get()) < 0) {
            JS_FreeValue(ctx, JS_GetException(ctx));
            family = 0;
          }
        }
        // Address and family must agree: "::1" with 6 passes, "::1" with 4 is refused.
        if (kind == 0 || (family != 4 && family != 6) || kind != family) {
          HttpMgr::CompleteRequestLookup(cap.requestId, "", 0, "ERR_INVALID_IP_ADDRESS",
                                         "lookup callback returned an invalid IP address or family");
        } else {
          HttpMgr::CompleteRequestLookup(cap.requestId, address, family, "", "");
        }
        return Value(ctx, JS_NULL);
      },
      "lookupCallback");
}

void start_request_lookup(const std::shared_ptr<qjs::Context>& context, int32_t request_id, uint64_t generation,
                          const HttpRequestOptions& options, const Value& lookup) {
  // Without a function nothing is completed here, and the request is left as it was.
  if (!lookup.context() || !lookup.isFunction()) return;
  JSContext* ctx = context->ctx;
  RequestUrlParts parts = split_request_url(options.url);
  if (!parts.valid) {
    HttpMgr::CompleteRequestLookup(request_id, "", 0, "ERR_INVALID_URL", "Invalid URL hostname");
    return;
  }
  Value callback = make_request_lookup_callback(context, request_id, generation);
  Value lookup_options = Value::checked(ctx, JS_NewObject(ctx));
  define_data_property(ctx, lookup_options.get(), "family", Value(ctx, JS_NewInt32(ctx, options.family)));
  // The callback accepts one address string, so the script is asked not to answer with a list.
  define_data_property(ctx, lookup_options.get(), "all", Value(ctx, JS_FALSE));
  Value host = new_string_value(ctx, parts.hostname);
  // The engine borrows these arguments; the Values above own them and must live until the call
  // returns.
  JSValueConst argv[3] = {host.get(), lookup_options.get(), callback.get()};
  JSValue result = JS_Call(ctx, lookup.get(), JS_UNDEFINED, 3, argv);
  // The returned value is dropped: the answer comes through the callback, which may already have
  // run inside this call.
  if (!JS_IsException(result)) {
    JS_FreeValue(ctx, result);
    return;
  }
  Value thrown(ctx, JS_GetException(ctx));
  fail_lookup(ctx, request_id, thrown.get());
}

}  // namespace NodeCompat::Qjs
