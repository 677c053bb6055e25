#pragma once

#include <quickjs.h>

#include <string>
#include <utility>

namespace qjs {

// A script exception is pending in `context()`. Whoever catches this either takes the
// exception out with Context::getException or hands the engine's exception marker back
// to the engine, which then throws the pending exception into the script.
class exception {
 public:
  explicit exception(JSContext* ctx) noexcept : ctx_(ctx) {}
  JSContext* context() const noexcept { return ctx_; }

 private:
  JSContext* ctx_;
};

namespace detail {
// Only inside a catch-all handler: turns the native exception in flight into a pending
// script exception of the matching kind and returns the engine's exception marker.
JSValue js_exception_from_current(JSContext* ctx) noexcept;
}  // namespace detail

// An owned reference to a script value. Copying duplicates the reference, moving
// transfers it, destruction releases it. A default Value is undefined and owns nothing.
// References are released through the runtime, so a Value freed during garbage
// collection (a finalizer dropping a captured Value after its context is gone) never
// touches a freed context.
class Value {
 public:
  Value() noexcept = default;
  // Takes over `v`, which belongs to `ctx`.
  Value(JSContext* ctx, JSValue v) noexcept : v_(v), ctx_(ctx), rt_(ctx ? JS_GetRuntime(ctx) : nullptr) {}
  // Takes over `v`; throws qjs::exception when it is the engine's exception marker.
  static Value checked(JSContext* ctx, JSValue v) {
    if (JS_IsException(v)) throw exception(ctx);
    return Value(ctx, v);
  }
  // A new reference to a value that the caller keeps.
  static Value dup(JSContext* ctx, JSValueConst v) noexcept { return Value(ctx, JS_DupValue(ctx, v)); }

  Value(const Value& o) noexcept : v_(o.ctx_ ? JS_DupValueRT(o.rt_, o.v_) : o.v_), ctx_(o.ctx_), rt_(o.rt_) {}
  Value(Value&& o) noexcept
      : v_(std::exchange(o.v_, JS_UNDEFINED)), ctx_(std::exchange(o.ctx_, nullptr)), rt_(std::exchange(o.rt_, nullptr)) {}
  Value& operator=(Value o) noexcept {
    std::swap(v_, o.v_);
    std::swap(ctx_, o.ctx_);
    std::swap(rt_, o.rt_);
    return *this;
  }
  ~Value() { reset(); }

  void reset() noexcept {
    if (ctx_) JS_FreeValueRT(rt_, v_);
    ctx_ = nullptr;
    rt_ = nullptr;
    v_ = JS_UNDEFINED;
  }

  // Hands the reference over (to the engine, as a result or an export): the Value
  // owns nothing afterwards.
  JSValue release() noexcept {
    ctx_ = nullptr;
    rt_ = nullptr;
    return std::exchange(v_, JS_UNDEFINED);
  }

  JSValueConst get() const noexcept { return v_; }
  JSContext* context() const noexcept { return ctx_; }

  bool isUndefined() const noexcept { return JS_IsUndefined(v_); }
  bool isNullish() const noexcept { return JS_IsUndefined(v_) || JS_IsNull(v_); }
  bool isObject() const noexcept { return JS_IsObject(v_); }
  bool isString() const noexcept { return JS_IsString(v_); }
  bool isFunction() const noexcept { return ctx_ && JS_IsFunction(ctx_, v_); }

  // The named property, as a new Value. Throws qjs::exception when the read throws.
  Value operator[](const char* name) const { return checked(ctx_, JS_GetPropertyStr(ctx_, v_, name)); }

  // Sets a property; `value` is converted with js_traits (js_traits.h).
  template <typename T>
  void set(const char* name, T&& value) const;

  // Converts with js_traits (js_traits.h).
  template <typename T>
  T as() const;

  // Calls the value as a function with `this` undefined (js_traits.h).
  template <typename R = Value, typename... A>
  R call(A&&... args) const;

  // The engine's string conversion as UTF-8; throws qjs::exception when it throws.
  std::string toString() const;
  // The engine's truthiness; throws qjs::exception when the conversion throws.
  bool toBool() const;

 private:
  JSValue v_ = JS_UNDEFINED;
  JSContext* ctx_ = nullptr;
  JSRuntime* rt_ = nullptr;
};

}  // namespace qjs
