/*
 * Helpers between native HTTP code and script values: reading and defining properties, emitting
 * events, and failing the callbacks still held by a request or response. The property and text
 * helpers pass script errors on to their caller as C++ exceptions. The event and callback helpers
 * mostly run where no script caller is waiting, so they report a script exception as uncaught and
 * carry on. The routines that fail callbacks first empty the entry and mark it finished, and only
 * then call into script, which may come back to the same entry.
 */
#include "nodecompat/http/http_script_values.h"

#include <cmath>
#include <limits>

#include "engine/context.h"
#include "engine/value_to_string.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/http/http_shared_routines.h"
#include "nodecompat/net/throw_node_error.h"

namespace NodeCompat::Qjs {

namespace {

// Reports the pending exception, if any, as uncaught; a result is released.
void report_or_release(JSContext* ctx, JSValue result) {
  if (JS_IsException(result)) {
    if (JS_HasException(ctx)) report_uncaught_exception(ctx);
    return;
  }
  JS_FreeValue(ctx, result);
}

// Calls a held callback with the error (no argument for undefined), reporting a throw.
void call_with_error(const qjs::Value& callback, const qjs::Value& error) {
  // The context comes from the callback itself, so an empty value, which has none, is skipped
  // quietly. Callers can pass a callback that was never set.
  JSContext* ctx = callback.context();
  if (!ctx || !callback.isFunction()) return;
  JSValue result = error.isUndefined() ? call_write_callback(ctx, callback.get())
                                       : call_write_callback_with_error(ctx, callback.get(), error.get());
  report_or_release(ctx, result);
}

}  // namespace

qjs::Value get_property(JSContext* ctx, JSValueConst object, const char* name) {
  return qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, object, name));
}

// Strings are copied by length, so text with embedded zero characters stays whole. For other
// values an empty result is ambiguous, since it may be the real text or a failed conversion; the
// pending exception tells them apart.
std::string text_of(JSContext* ctx, JSValueConst value) {
  if (JS_IsString(value)) {
    size_t length = 0;
    const char* text = JS_ToCStringLen(ctx, &length, value);
    if (!text) throw qjs::exception(ctx);
    std::string out(text, length);
    JS_FreeCString(ctx, text);
    return out;
  }
  std::string out = value_to_string(qjs::Value::dup(ctx, value));
  if (out.empty() && JS_HasException(ctx)) throw qjs::exception(ctx);
  return out;
}

int32_t int32_length_of(JSContext* ctx, JSValueConst array) {
  qjs::Value length = get_property(ctx, array, "length");
  int32_t count = 0;
  if (JS_ToInt32(ctx, &count, length.get()) < 0) throw qjs::exception(ctx);
  return count;
}

qjs::Value new_string_value(JSContext* ctx, std::string_view text) {
  return qjs::Value::checked(ctx, JS_NewStringLen(ctx, text.data(), text.size()));
}

qjs::Value new_array_value(JSContext* ctx) { return qjs::Value::checked(ctx, JS_NewArray(ctx)); }

// Only undefined gives the fallback; null converts to 0 and throws. Numeric strings are converted,
// so "16" gives 16, while 0, 1.5 and NaN throw a RangeError. Infinity skips the whole-number test
// and ends as the largest uint64_t.
uint64_t read_positive_integer_option(JSContext* ctx, JSValueConst object, const char* name, uint64_t fallback) {
  qjs::Value value = get_property(ctx, object, name);
  if (value.isUndefined()) return fallback;
  double number = 0;
  bool converted = JS_ToFloat64(ctx, &number, value.get()) == 0;
  if (!converted) JS_FreeValue(ctx, JS_GetException(ctx));  // the RangeError takes its place
  if (!converted || std::isnan(number) || number < 1 || (std::isfinite(number) && number != std::trunc(number))) {
    throw_node_error(ctx, make_out_of_range_error(std::string(name) + " must be a positive integer or Infinity"));
  }
  // 2^64 is the first double past the unsigned range.
  if (number >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  // The number is whole, at least 1 and below 2^64 here, so the cast is well defined.
  return static_cast<uint64_t>(number);
}

// Lenient, unlike the reader above: a value that is not a number gives the fallback without an
// error, and a fraction is cut, so 3.7 gives 3.
int32_t read_int32_option(JSContext* ctx, JSValueConst object, const char* name, int32_t fallback) {
  qjs::Value value = get_property(ctx, object, name);
  if (!JS_IsNumber(value.get())) return fallback;
  int32_t out = 0;
  if (JS_ToInt32(ctx, &out, value.get()) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return fallback;
  }
  return out;
}

// A missing option, a value of another type and an empty string all come back as empty text, so a
// caller cannot tell them apart.
std::string read_string_option(JSContext* ctx, JSValueConst object, const char* name) {
  qjs::Value value = get_property(ctx, object, name);
  if (!value.isString()) return {};
  return text_of(ctx, value.get());
}

// False means the value is no array and `out` is untouched. Otherwise `out` is replaced, and
// elements that are not strings are converted to text. If an element throws, `out` keeps those
// read before it.
bool read_string_array(JSContext* ctx, JSValueConst value, std::vector<std::string>& out) {
  if (!JS_IsArray(value)) return false;
  out.clear();
  int32_t count = int32_length_of(ctx, value);
  for (int32_t i = 0; i < count; ++i) {
    qjs::Value element = qjs::Value::checked(ctx, JS_GetPropertyUint32(ctx, value, static_cast<uint32_t>(i)));
    out.push_back(text_of(ctx, element.get()));
  }
  return true;
}

std::string error_message_of(JSContext* ctx, JSValueConst value) {
  if (JS_IsObject(value)) {
    // Wrapped without the check used elsewhere, because a throwing `message` getter must not hide
    // the error being described: its exception is dropped and the whole value is turned into text
    // instead.
    qjs::Value message(ctx, JS_GetPropertyStr(ctx, value, "message"));
    if (JS_IsException(message.get())) {
      JS_FreeValue(ctx, JS_GetException(ctx));
    } else if (message.isString()) {
      std::string text = text_of(ctx, message.get());
      if (!text.empty()) return text;
    }
  }
  return value_to_string(qjs::Value::dup(ctx, value));
}

// Defines an own property that is configurable, writable and enumerable, without running a setter
// found on the prototype chain. The engine takes over the value even when the call fails, which is
// why it is released into the call.
void define_data_property(JSContext* ctx, JSValueConst object, const char* name, qjs::Value value) {
  if (JS_DefinePropertyValueStr(ctx, object, name, value.release(), JS_PROP_C_W_E) < 0) throw qjs::exception(ctx);
}

// Same with an atom the caller owns; it is only borrowed here and not freed.
void define_data_property(JSContext* ctx, JSValueConst object, JSAtom name, qjs::Value value) {
  if (JS_DefinePropertyValue(ctx, object, name, value.release(), JS_PROP_C_W_E) < 0) throw qjs::exception(ctx);
}

qjs::Value get_property(JSContext* ctx, JSValueConst object, JSAtom name) {
  return qjs::Value::checked(ctx, JS_GetProperty(ctx, object, name));
}

// An ordinary assignment, so unlike define_data_property it can run a setter or fail on a
// read-only property.
void set_property(JSContext* ctx, JSValueConst object, JSAtom name, qjs::Value value) {
  if (JS_SetProperty(ctx, object, name, value.release()) < 0) throw qjs::exception(ctx);
}

void define_accessor_property(const std::shared_ptr<qjs::Context>& context, JSValueConst object, const char* name,
                              qjs::Value getter, qjs::Value setter) {
  JSContext* ctx = context->ctx;
  JSAtom atom = JS_NewAtom(ctx, name);
  if (atom == JS_ATOM_NULL) throw qjs::exception(ctx);
  // Both functions pass to the engine whatever the outcome. The atom stays ours, so it is freed
  // before the result is checked; otherwise the throw would leak it.
  int rc = JS_DefinePropertyGetSet(ctx, object, atom, getter.release(), setter.release(),
                                   JS_PROP_CONFIGURABLE | JS_PROP_ENUMERABLE);
  JS_FreeAtom(ctx, atom);
  if (rc < 0) throw qjs::exception(ctx);
}

void emit_and_report(JSContext* ctx, JSValueConst target, const char* name, int argc, JSValueConst* argv) {
  report_or_release(ctx, emit_script_event(ctx, target, name, argc, argv));
}

// Returns whether the emit call gave a truthy result. A throw is reported as uncaught and also
// counts as taken, so true does not mean that the listeners succeeded.
bool emit_if_listeners(JSContext* ctx, JSValueConst target, const char* name, int argc, JSValueConst* argv) {
  JSValue result = emit_script_event(ctx, target, name, argc, argv);
  if (JS_IsException(result)) {
    if (JS_HasException(ctx)) report_uncaught_exception(ctx);
    return true;
  }
  int taken = JS_ToBool(ctx, result);
  JS_FreeValue(ctx, result);
  return taken > 0;
}

// Asks the target's own `listenerCount` method, so a script override is respected. A target
// without that method has no listeners, and an exception on the way is reported and answered with
// false.
bool has_listeners(JSContext* ctx, JSValueConst target, const char* name) {
  JSValue counter = JS_GetPropertyStr(ctx, target, "listenerCount");
  if (JS_IsException(counter)) {
    report_uncaught_exception(ctx);
    return false;
  }
  // Owns the function from here on, so each return below releases it; `counter` remains usable as
  // a plain handle until then.
  qjs::Value held(ctx, counter);
  if (!JS_IsFunction(ctx, counter)) return false;
  qjs::Value event_name(ctx, JS_NewString(ctx, name));
  JSValueConst args[] = {event_name.get()};
  JSValue result = JS_Call(ctx, counter, target, 1, args);
  if (JS_IsException(result)) {
    report_uncaught_exception(ctx);
    return false;
  }
  qjs::Value count_value(ctx, result);
  int32_t count = 0;
  if (JS_ToInt32(ctx, &count, result) < 0) {
    report_uncaught_exception(ctx);
    return false;
  }
  return count > 0;
}

// Fails the held writes in the container's order, then the final callback. A second call finds
// nothing left to run, so each callback gets the error at most once.
void fail_request_write_callbacks(const std::shared_ptr<qjs::Context>& context, HttpRequestEntry& entry,
                                  const qjs::Value& error) {
  (void)context;  // each held callback carries its own context
  // Moved out before any script runs: a callback could add or remove writes and upset the loop.
  // The entry is not touched again once the first callback has been called.
  auto pending = std::move(entry.writeCallbacks);
  entry.writeCallbacks.clear();
  qjs::Value final_callback = std::move(entry.finalCallback);
  entry.finalCallback = qjs::Value();
  entry.closed = true;
  for (auto& [id, callback] : pending) call_with_error(callback, error);
  call_with_error(final_callback, error);
}

void fail_request_write_callbacks_with(const std::shared_ptr<qjs::Context>& context, HttpRequestEntry& entry,
                                       const std::string& message, const std::string& code) {
  fail_request_write_callbacks(context, entry, new_coded_error_value(context->ctx, message, code));
}

// As for requests, but a response may also hold back one chunk with its own callback. The chunk is
// discarded, and its callback fails first, then the pending writes, then the final callback.
void fail_response_write_callbacks(const std::shared_ptr<qjs::Context>& context, HttpResponseEntry& entry,
                                   const std::string& message, const std::string& code) {
  auto pending = std::move(entry.writeCallbacks);
  entry.writeCallbacks.clear();
  qjs::Value final_callback = std::move(entry.finalCallback);
  entry.finalCallback = qjs::Value();
  qjs::Value held_callback = std::move(entry.heldCallback);
  entry.heldCallback = qjs::Value();
  entry.heldChunk.clear();
  entry.held = HttpResponseEntry::Held::Nothing;
  entry.ended = true;
  // The state above is reset in either case; the error object is created only when some callback
  // may receive it.
  if (pending.empty() && !final_callback.isFunction() && !held_callback.isFunction()) return;
  qjs::Value error = new_coded_error_value(context->ctx, message, code);
  call_with_error(held_callback, error);
  for (auto& [token, callback] : pending) call_with_error(callback, error);
  call_with_error(final_callback, error);
}

// Removal needs the very function object that was registered, which is why the entry keeps it.
// Errors from the signal's script side are dropped, so cleanup carries on. If a precondition
// fails, including an unset `entry.owner`, the entry is left unchanged.
void detach_abort_listener(HttpRequestEntry& entry) {
  JSContext* ctx = entry.signal.context();
  if (!entry.owner || !ctx || !entry.signal.isObject() || !entry.abortListener.isFunction()) return;
  JSValue remove = JS_GetPropertyStr(ctx, entry.signal.get(), "removeEventListener");
  if (JS_IsException(remove)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
  } else {
    qjs::Value held(ctx, remove);
    if (JS_IsFunction(ctx, remove)) {
      qjs::Value type(ctx, JS_NewString(ctx, "abort"));
      JSValueConst args[] = {type.get(), entry.abortListener.get()};
      JSValue result = JS_Call(ctx, remove, entry.signal.get(), 2, args);
      if (JS_IsException(result)) JS_FreeValue(ctx, JS_GetException(ctx));
      else JS_FreeValue(ctx, result);
    }
  }
  // Drops both references even if removal failed, so a repeated call returns at the first check.
  entry.signal = qjs::Value();
  entry.abortListener = qjs::Value();
}

}  // namespace NodeCompat::Qjs
