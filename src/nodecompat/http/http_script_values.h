#pragma once

// Reading option values from script objects, defining properties, emitting events and
// settling the callbacks of requests and responses that can no longer complete. Listener
// and callback exceptions never travel back into native code: they are reported as
// uncaught and the native operation goes on.

#include <quickjs.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/value.h"
#include "engine/value_to_string.h"
#include "nodecompat/http/http_records.h"

namespace NodeCompat::Qjs {

// Small checked accessors: each raises qjs::exception with the engine's exception pending.
qjs::Value get_property(JSContext* ctx, JSValueConst object, const char* name);
std::string text_of(JSContext* ctx, JSValueConst value);
int32_t int32_length_of(JSContext* ctx, JSValueConst array);
qjs::Value new_string_value(JSContext* ctx, std::string_view text);
qjs::Value new_array_value(JSContext* ctx);

// undefined gives the default; an integral number of at least 1 gives itself, Infinity
// and anything of 2^64 or more all bits set; anything else throws the RangeError
// "<name> must be a positive integer or Infinity" (ERR_OUT_OF_RANGE).
uint64_t read_positive_integer_option(JSContext* ctx, JSValueConst object, const char* name, uint64_t fallback);
// A number property through ToInt32; any other type gives the default.
int32_t read_int32_option(JSContext* ctx, JSValueConst object, const char* name, int32_t fallback);
// A string property's text; empty for every other type.
std::string read_string_option(JSContext* ctx, JSValueConst object, const char* name);
// False for a non-array; otherwise replaces the list with the elements' texts (throws
// qjs::exception when a read fails).
bool read_string_array(JSContext* ctx, JSValueConst value, std::vector<std::string>& out);
// An object's non-empty string `message`, else the value's text.
std::string error_message_of(JSContext* ctx, JSValueConst value);

// A configurable, writable, enumerable data property; consumes the value.
void define_data_property(JSContext* ctx, JSValueConst object, const char* name, qjs::Value value);
// The same three by a name's atom (http_atoms.h), which the caller keeps.
void define_data_property(JSContext* ctx, JSValueConst object, JSAtom name, qjs::Value value);
qjs::Value get_property(JSContext* ctx, JSValueConst object, JSAtom name);
// An assignment (setters and the prototype chain take part); consumes the value.
void set_property(JSContext* ctx, JSValueConst object, JSAtom name, qjs::Value value);
// A configurable, enumerable accessor; consumes both functions.
void define_accessor_property(const std::shared_ptr<qjs::Context>& context, JSValueConst object, const char* name,
                              qjs::Value getter, qjs::Value setter);

// target.emit(name, ...args); a throw is reported, the result dropped.
void emit_and_report(JSContext* ctx, JSValueConst target, const char* name, int argc, JSValueConst* argv);
// Whether a listener took the event; a throwing listener is reported and counts as taken.
bool emit_if_listeners(JSContext* ctx, JSValueConst target, const char* name, int argc, JSValueConst* argv);
// listenerCount(name) > 0; a throw is reported and answers false.
bool has_listeners(JSContext* ctx, JSValueConst target, const char* name);

// Calls every pending write callback of the request, then its end callback, once with
// the error (no argument for undefined), and marks the request's callbacks as failed.
void fail_request_write_callbacks(const std::shared_ptr<qjs::Context>& context, HttpRequestEntry& entry,
                                  const qjs::Value& error);
void fail_request_write_callbacks_with(const std::shared_ptr<qjs::Context>& context, HttpRequestEntry& entry,
                                       const std::string& message, const std::string& code);
// Empties the response's held-back chunk and marks it destroyed; calls its pending
// callbacks and end callback with one Error(message, code), built only when there is one.
void fail_response_write_callbacks(const std::shared_ptr<qjs::Context>& context, HttpResponseEntry& entry,
                                   const std::string& message, const std::string& code);
// Removes the 'abort' listener the request added to its AbortSignal, silently.
void detach_abort_listener(HttpRequestEntry& entry);

}  // namespace NodeCompat::Qjs
