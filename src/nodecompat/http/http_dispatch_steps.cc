/*
 * Wraps the calls into script that http event handling makes: emitting events, feeding, ending and
 * destroying streams, and calling methods by name. Calls that return a raw result have a throw
 * reported here, so a handler can go on with its next step. Other helpers turn an event's headers
 * into the forms scripts see, or hand out functions that are made once per context. Those
 * functions live in the context's entry of http_class_caches; while there is no such entry, each
 * request for one makes it anew.
 */
#include "nodecompat/http/http_dispatch_steps.h"


#include "engine/context.h"
#include "nodecompat/core/builtin_script.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/http/http_module.h"
#include "nodecompat/http/http_header_functions.h"
#include "nodecompat/http/http_header_lists.h"
#include "nodecompat/http/http_header_rules.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/process/child_process_module.h"

namespace NodeCompat::Qjs {

namespace {

// Takes a stream call's result: a throw is reported, anything else released.
void report_or_release(JSContext* ctx, JSValue result) {
  // An exception result holds no value to free; the error itself is pending in the context until
  // it is reported.
  if (JS_IsException(result)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, result);
  }
}

}  // namespace

// The engine takes arguments as a mutable array but never writes them.
JSValueConst* argument_array(std::initializer_list<JSValueConst> args) { return const_cast<JSValueConst*>(args.begin()); }

// The arguments are borrowed: the caller keeps each value alive until the emit returns.
void emit_step(JSContext* ctx, const qjs::Value& target, const char* name, std::initializer_list<JSValueConst> args) {
  emit_and_report(ctx, target.get(), name, static_cast<int>(args.size()), argument_array(args));
}

// Callers use a false answer to choose their default action, such as sending the 100 response
// themselves when nobody hears 'checkContinue'.
bool emit_handled_step(JSContext* ctx, const qjs::Value& target, const char* name,
                       std::initializer_list<JSValueConst> args) {
  return emit_if_listeners(ctx, target.get(), name, static_cast<int>(args.size()), argument_array(args));
}

// Trusts a true answer from the push at once, and checks a false one against what the stream holds
// after the push has returned.
bool push_step(JSContext* ctx, const qjs::Value& stream, JSValueConst chunk) {
  JSValue result = push_stream_chunk(ctx, stream.get(), chunk);
  if (JS_IsException(result)) {
    report_uncaught_exception(ctx);
    return true;
  }
  const bool more = JS_ToBool(ctx, result) > 0;
  JS_FreeValue(ctx, result);
  if (more) return true;
  // The push can run a reader that empties the stream before it returns; that reader's read
  // already asked for more, and a source paused now would never be resumed.
  const qjs::Value length(ctx, JS_GetPropertyStr(ctx, stream.get(), "readableLength"));
  // With a mark of 16384, a stream emptied by its reader gives 0 < 16384 and the source goes on,
  // while one still holding 16384 answers false and the caller may pause it.
  const qjs::Value mark(ctx, JS_GetPropertyStr(ctx, stream.get(), "readableHighWaterMark"));
  double held = 0;
  double limit = 0;
  // A failed conversion must not leave its exception pending; it is dropped and the stream counts
  // as full. A missing property converts to NaN, whose comparison below is false as well.
  if (JS_ToFloat64(ctx, &held, length.get()) < 0 || JS_ToFloat64(ctx, &limit, mark.get()) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  return held < limit;
}

void end_step(JSContext* ctx, const qjs::Value& stream) { report_or_release(ctx, push_stream_end(ctx, stream.get())); }

void destroy_step(JSContext* ctx, const qjs::Value& stream, JSValueConst error) {
  report_or_release(ctx, destroy_stream(ctx, stream.get(), error));
}

// A true answer means that the method was found or that reading it threw, not that it succeeded.
// Callers run their fallback on false, so a throw, already reported, does not lead to a second
// attempt by another route.
bool method_step(JSContext* ctx, const qjs::Value& target, const char* name, std::initializer_list<JSValueConst> args) {
  JSValue method = JS_GetPropertyStr(ctx, target.get(), name);
  if (JS_IsException(method)) {
    report_uncaught_exception(ctx);
    return true;
  }
  const bool callable = JS_IsFunction(ctx, method);
  if (callable) {
    report_or_release(ctx, call_script(ctx, method, target.get(), static_cast<int>(args.size()), argument_array(args)));
  }
  // The property read returned an owned reference, which is released whether or not it was
  // callable, and not before the call is over.
  JS_FreeValue(ctx, method);
  return callable;
}

void peer_abort_step(JSContext* ctx, const qjs::Value& message, JSValueConst error) {
  if (method_step(ctx, message, "__nodeHttpPeerAbort", {error})) return;
  // A message without the classes' routine (made before they loaded) is no stream of theirs,
  // with no flowing reader to flush and no listeners to count: it is only marked, told and
  // closed, and gets no error, so a peer still cannot end the process through it.
  message.set("aborted", true);
  // Both marks are set before the emit, so an 'aborted' listener already sees them.
  message.set("complete", false);
  emit_step(ctx, message, "aborted");
  destroy_step(ctx, message);
}

// The local `held` is storage for header_pairs_ref and outlives the build, so a reference into it
// stays valid; the two functions below do the same.
qjs::Value event_headers_object(JSContext* ctx, const HttpEvent& event, bool join_duplicates) {
  HeaderPairs held;
  return build_headers_object(ctx, header_pairs_ref(event, held), join_duplicates);
}

qjs::Value event_headers_distinct(JSContext* ctx, const HttpEvent& event) {
  HeaderPairs held;
  return build_headers_distinct(ctx, header_pairs_ref(event, held));
}

qjs::Value event_raw_headers(const std::shared_ptr<qjs::Context>& context, const HttpEvent& event) {
  HeaderPairs held;
  return new_raw_header_array(context, header_pairs_ref(event, held));
}

// Zero stands for no errno given: an event with -111 returns -111 whatever its code, while one
// with 0 leaves the answer to the code and the native number.
std::optional<int64_t> event_errno(const HttpEvent& event, const std::string& code) {
  if (event.errnoValue != 0) return event.errnoValue;
  return errno_from_code(code, event.nativeError);
}

void attach_evaluated_listener(const std::shared_ptr<qjs::Context>& context, const qjs::Value& emitter,
                               const char* event, const char* source, const char* name, bool once) {
  // Compiled once per context: the listener only reads `this`, so every emitter can share it.
  auto& caches = http_thread_tables().http_class_caches;
  auto cache = caches.find(context->ctx);
  qjs::Value listener;
  if (cache != caches.end()) {
    // The first use creates an empty value, which is no function and so triggers the evaluation.
    // Texts here and paths in embedded_function are keys of the same map.
    qjs::Value& held = cache->second.evaluatedListeners[source];
    if (!held.isFunction()) held = context->eval(source, name);
    listener = held;
  } else {
    listener = context->eval(source, name);
  }
  attach_listener(context->ctx, emitter.get(), event, listener.get(), once);
}

qjs::Value embedded_function(const std::shared_ptr<qjs::Context>& context, const char* path, const char* name) {
  auto& caches = http_thread_tables().http_class_caches;
  auto cache = caches.find(context->ctx);
  if (cache == caches.end()) return eval_embedded_script(context->ctx, path, name);
  qjs::Value& held = cache->second.evaluatedListeners[path];
  // Anything but a function is evaluated again on the next call, so a failed evaluation is not
  // remembered.
  if (!held.isFunction()) held = eval_embedded_script(context->ctx, path, name);
  return held;
}

// A failed evaluation of the script text leaves as an exception, but what the function itself
// throws is reported here.
void end_connection_socket(const std::shared_ptr<qjs::Context>& context, const qjs::Value& socket, bool inputEnded,
                           bool outputEnded) {
  JSContext* ctx = context->ctx;
  const qjs::Value end = embedded_function(context, "resources/js/nodecompat/http/connection_socket_end.js",
                                           "<http:connection_socket_end>");
  // The booleans are plain values without a reference count, so nothing has to be freed after the
  // call.
  JSValueConst args[3] = {socket.get(), JS_NewBool(ctx, inputEnded), JS_NewBool(ctx, outputEnded)};
  report_or_release(ctx, call_script(ctx, end.get(), JS_UNDEFINED, 3, args));
}

qjs::Value shared_null_read(const std::shared_ptr<qjs::Context>& context) {
  auto& caches = http_thread_tables().http_class_caches;
  auto cache = caches.find(context->ctx);
  if (cache == caches.end()) return make_null_function(context);
  // Made on first need and kept in the cache entry, so messages of one context share a single
  // function.
  if (!cache->second.nullRead.isFunction()) cache->second.nullRead = make_null_function(context);
  return cache->second.nullRead;
}

}  // namespace NodeCompat::Qjs
