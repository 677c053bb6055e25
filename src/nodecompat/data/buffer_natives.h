#pragma once

// Shared pieces of the Buffer natives (not for use outside this folder).

#include <quickjs.h>

#include <string_view>

#include "engine/value.h"

namespace NodeCompat::Qjs::detail {

// Throws a plain TypeError / RangeError with exactly this message (no `code`) as
// qjs::exception.
[[noreturn]] void throw_type_error(JSContext* ctx, std::string_view message);
[[noreturn]] void throw_range_error(JSContext* ctx, std::string_view message);
// The same RangeError with `code` "ERR_OUT_OF_RANGE".
[[noreturn]] void throw_out_of_range(JSContext* ctx, std::string_view message);
// The same TypeError with `code` "ERR_INVALID_ARG_TYPE".
[[noreturn]] void throw_invalid_arg_type(JSContext* ctx, std::string_view message);

// A new Buffer that takes over `data` (from js_malloc, at least `size` bytes), or the
// engine's exception value.
JSValue new_buffer_adopting(JSContext* ctx, uint8_t* data, size_t size);

inline JSValueConst arg(int argc, JSValueConst* argv, int i) { return i < argc ? argv[i] : JS_UNDEFINED; }
// Given and not undefined.
inline bool given(int argc, JSValueConst* argv, int i) { return i < argc && !JS_IsUndefined(argv[i]); }
// Integer or double (never a numeric string).
inline bool is_number(JSValueConst v) { return JS_IsNumber(v); }

// Runs a native body with the binding layer's exception mapping.
template <JSValue (*Body)(JSContext*, JSValueConst, int, JSValueConst*)>
JSValue guarded(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  try {
    return Body(ctx, this_val, argc, argv);
  } catch (...) {
    return qjs::detail::js_exception_from_current(ctx);
  }
}
template <JSValue (*Body)(JSContext*, JSValueConst, int, JSValueConst*, int)>
JSValue guarded_magic(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int magic) {
  try {
    return Body(ctx, this_val, argc, argv, magic);
  } catch (...) {
    return qjs::detail::js_exception_from_current(ctx);
  }
}

// The natives of the prototype, static and module tables.
JSValue buffer_to_string(JSContext*, JSValueConst, int, JSValueConst*);
JSValue buffer_to_json(JSContext*, JSValueConst, int, JSValueConst*);
JSValue buffer_write(JSContext*, JSValueConst, int, JSValueConst*);
JSValue buffer_fill(JSContext*, JSValueConst, int, JSValueConst*);
JSValue buffer_subarray(JSContext*, JSValueConst, int, JSValueConst*);
JSValue buffer_copy(JSContext*, JSValueConst, int, JSValueConst*);
JSValue buffer_number_accessor(JSContext*, JSValueConst, int, JSValueConst*, int selector);
JSValue buffer_search_method(JSContext*, JSValueConst, int, JSValueConst*, int kind);  // 0 indexOf, 1 last, 2 includes
JSValue buffer_equals(JSContext*, JSValueConst, int, JSValueConst*);
JSValue buffer_compare_method(JSContext*, JSValueConst, int, JSValueConst*);
JSValue buffer_static_compare(JSContext*, JSValueConst, int, JSValueConst*);
JSValue buffer_from(JSContext*, JSValueConst, int, JSValueConst*);
JSValue buffer_alloc(JSContext*, JSValueConst, int, JSValueConst*);
JSValue buffer_is_buffer(JSContext*, JSValueConst, int, JSValueConst*);
JSValue buffer_is_encoding(JSContext*, JSValueConst, int, JSValueConst*);
JSValue buffer_byte_length(JSContext*, JSValueConst, int, JSValueConst*);
JSValue buffer_concat(JSContext*, JSValueConst, int, JSValueConst*);
JSValue module_is_ascii_or_utf8(JSContext*, JSValueConst, int, JSValueConst*, int selector);
JSValue module_transcode(JSContext*, JSValueConst, int, JSValueConst*);
JSValue module_atob(JSContext*, JSValueConst, int, JSValueConst*);
JSValue module_btoa(JSContext*, JSValueConst, int, JSValueConst*);

}  // namespace NodeCompat::Qjs::detail
