/*
 * Converts values between C++ and script at compile-time-chosen types, and defines the Value and
 * Context templates that rely on those conversions. Value::call wraps each argument, calls the
 * script function and unwraps the result; vectors, optionals and callbacks apply the traits of
 * their element types in turn. Failed unwrapping throws, mostly qjs::exception with the script
 * error pending in the context. Wrapping yields a reference that the receiver must release or pass
 * on.
 */
#pragma once

// Conversions between native values and script values:
//   js_traits<T>::unwrap(ctx, JSValueConst) -> T     (script -> native; may throw)
//   js_traits<T>::wrap(ctx, T) -> JSValue            (native -> script; a new reference,
//                                                     or the exception marker)
// Supported: bool, integers, floating point, std::string (UTF-8), std::optional<T>
// (undefined <-> nullopt), std::vector<T> (arrays), qjs::Value, qjs::rest<T> (trailing
// arguments), std::function in both directions.

#include <quickjs.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/context.h"
#include "engine/value.h"

namespace qjs {

// Left undefined, so using a type without a specialization fails to compile.
template <typename T, typename Enable = void>
struct js_traits;

// The trailing arguments of a native function, each converted to T.
template <typename T>
struct rest : std::vector<T> {
  using std::vector<T>::vector;
};

// A native function parameter that receives the call's `this` value.
struct This {
  Value value;
};

template <>
struct js_traits<Value> {
  // Takes a new reference, so the result stays valid after the caller's borrowed value is gone.
  static Value unwrap(JSContext* ctx, JSValueConst v) { return Value::dup(ctx, v); }
  static JSValue wrap(JSContext* ctx, Value v) {
    if (v.context() == nullptr) return JS_DupValue(ctx, v.get());  // a default (undefined) Value
    return v.release();
  }
};

template <>
struct js_traits<bool> {
  // Follows script truthiness rather than requiring a boolean: an empty string gives false and any
  // non-empty one, even "false", gives true.
  static bool unwrap(JSContext* ctx, JSValueConst v) {
    int r = JS_ToBool(ctx, v);
    if (r < 0) throw exception(ctx);
    return r != 0;
  }
  static JSValue wrap(JSContext* ctx, bool v) { return JS_NewBool(ctx, v); }
};

template <typename T>
struct js_traits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  // Out-of-range numbers wrap instead of failing: 300 read as uint8_t gives 44, and -1 read as
  // uint32_t gives 4294967295.
  static T unwrap(JSContext* ctx, JSValueConst v) {
    if constexpr (sizeof(T) <= 4 && std::is_signed_v<T>) {
      int32_t r;
      if (JS_ToInt32(ctx, &r, v)) throw exception(ctx);
      return static_cast<T>(r);
    } else if constexpr (sizeof(T) <= 4) {
      int64_t r;  // modulo 2^32 like ToUint32
      if (JS_ToInt64Ext(ctx, &r, v)) throw exception(ctx);
      return static_cast<T>(static_cast<uint32_t>(r));
    } else {
      int64_t r;
      if (JS_ToInt64Ext(ctx, &r, v)) throw exception(ctx);
      return static_cast<T>(r);
    }
  }
  // Values outside the 32-bit integer range become doubles, so integers beyond 2^53 may be
  // rounded.
  static JSValue wrap(JSContext* ctx, T v) {
    if constexpr (std::is_signed_v<T>) {
      return JS_NewInt64(ctx, static_cast<int64_t>(v));
    } else {
      return JS_NewUint64(ctx, static_cast<uint64_t>(v));
    }
  }
};

template <typename T>
struct js_traits<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static T unwrap(JSContext* ctx, JSValueConst v) {
    double r;
    if (JS_ToFloat64(ctx, &r, v)) throw exception(ctx);
    return static_cast<T>(r);
  }
  static JSValue wrap(JSContext* ctx, T v) { return JS_NewFloat64(ctx, static_cast<double>(v)); }
};

template <>
struct js_traits<std::string> {
  static std::string unwrap(JSContext* ctx, JSValueConst v) {
    size_t len = 0;
    const char* s = JS_ToCStringLen(ctx, &len, v);
    if (!s) throw exception(ctx);
    // Built with the explicit length, so NUL characters inside the script string are kept.
    std::string out(s, len);
    JS_FreeCString(ctx, s);
    return out;
  }
  static JSValue wrap(JSContext* ctx, std::string_view v) { return JS_NewStringLen(ctx, v.data(), v.size()); }
};

template <>
struct js_traits<std::string_view> {
  static JSValue wrap(JSContext* ctx, std::string_view v) { return JS_NewStringLen(ctx, v.data(), v.size()); }
};

template <>
struct js_traits<const char*> {
  static JSValue wrap(JSContext* ctx, const char* v) { return JS_NewString(ctx, v); }
};

template <typename T>
struct js_traits<std::optional<T>> {
  static std::optional<T> unwrap(JSContext* ctx, JSValueConst v) {
    // Only undefined means absent; null goes on to the conversion of T.
    if (JS_IsUndefined(v)) return std::nullopt;
    return js_traits<T>::unwrap(ctx, v);
  }
  static JSValue wrap(JSContext* ctx, std::optional<T> v) {
    if (!v) return JS_UNDEFINED;
    return js_traits<T>::wrap(ctx, std::move(*v));
  }
};

template <typename T>
struct js_traits<std::vector<T>> {
  // Reads the length and then each index as ordinary properties, so getters may run script, and a
  // hole is converted from undefined.
  static std::vector<T> unwrap(JSContext* ctx, JSValueConst v) {
    int64_t len = 0;
    if (JS_GetLength(ctx, v, &len)) throw exception(ctx);
    std::vector<T> out;
    out.reserve(static_cast<size_t>(std::max<int64_t>(len, 0)));
    for (int64_t i = 0; i < len; ++i) {
      // Owns the element during its conversion, so it is released even if unwrap throws.
      Value item = Value::checked(ctx, JS_GetPropertyInt64(ctx, v, i));
      out.push_back(js_traits<T>::unwrap(ctx, item.get()));
    }
    return out;
  }
  static JSValue wrap(JSContext* ctx, const std::vector<T>& v) {
    Value array = Value::checked(ctx, JS_NewArray(ctx));
    uint32_t i = 0;
    for (const auto& item : v) {
      JSValue element = js_traits<T>::wrap(ctx, item);
      // JS_SetPropertyUint32 consumes the element even when it fails, so only the array is left to
      // release, and its Value does that on return.
      if (JS_IsException(element) || JS_SetPropertyUint32(ctx, array.get(), i++, element) < 0) return JS_EXCEPTION;
    }
    return array.release();
  }
};

// Script function -> std::function: the callback keeps its own reference to the function
// and calls it with `this` undefined; a script exception surfaces as qjs::exception.
template <typename R, typename... A>
struct js_traits<std::function<R(A...)>> {
  // The returned callback holds a script reference, so it must be destroyed before the context is.
  // A value that is not callable throws std::invalid_argument, which js_exception_from_current
  // turns into a TypeError.
  static std::function<R(A...)> unwrap(JSContext* ctx, JSValueConst v) {
    if (!JS_IsFunction(ctx, v)) throw std::invalid_argument("Expected a function");
    return [fn = Value::dup(ctx, v)](A... args) -> R {
      if constexpr (std::is_void_v<R>) {
        fn.call<Value>(std::forward<A>(args)...);
      } else {
        return fn.call<R>(std::forward<A>(args)...);
      }
    };
  }
  // std::function -> native function object (native_function.h).
  static JSValue wrap(JSContext* ctx, std::function<R(A...)> f);
};

template <typename T>
Value Context::newValue(T&& v) {
  return Value::checked(ctx, js_traits<std::decay_t<T>>::wrap(ctx, std::forward<T>(v)));
}

// A raw JSValue is taken over, success or not, so the caller must not free it afterwards; other
// types are wrapped into a fresh reference first.
template <typename T>
void Value::set(const char* name, T&& value) const {
  JSValue v;
  if constexpr (std::is_same_v<std::decay_t<T>, JSValue>) {
    v = value;
  } else {
    v = js_traits<std::decay_t<T>>::wrap(ctx_, std::forward<T>(value));
  }
  if (JS_IsException(v) || JS_SetPropertyStr(ctx_, v_, name, v) < 0) throw exception(ctx_);
}

template <typename T>
T Value::as() const {
  return js_traits<T>::unwrap(ctx_, v_);
}

// Calls the function with this undefined. The arguments are wrapped left to right, and once one
// yields the exception marker the rest are skipped: if the second of three fails, n is 2. Freeing
// the marker itself does nothing, as it carries no reference.
template <typename R, typename... A>
R Value::call(A&&... args) const {
  // The extra slot keeps the array from having zero length when there are no arguments.
  JSValue argv[sizeof...(A) + 1];
  size_t n = 0;
  bool failed = false;
  ((failed = failed || JS_IsException(argv[n++] = js_traits<std::decay_t<A>>::wrap(ctx_, std::forward<A>(args)))),
   ...);
  if (failed) {
    for (size_t i = 0; i < n; ++i) JS_FreeValue(ctx_, argv[i]);
    throw exception(ctx_);
  }
  JSValue result = JS_Call(ctx_, v_, JS_UNDEFINED, static_cast<int>(n), argv);
  // JS_Call only borrows its arguments. They are released before the result is checked, because
  // that check may throw.
  for (size_t i = 0; i < n; ++i) JS_FreeValue(ctx_, argv[i]);
  Value owned = Value::checked(ctx_, result);
  if constexpr (std::is_same_v<R, Value>) {
    return owned;
  } else if constexpr (!std::is_void_v<R>) {
    // The converted result is a separate native value, made while owned still keeps the script one
    // alive.
    return js_traits<R>::unwrap(ctx_, owned.get());
  }
}

}  // namespace qjs
