#pragma once

// Native functions callable from scripts. Any callable works:
//
//   ctx.newFunction([](std::string path, std::optional<int> mode) { return path.size(); }, "f");
//   module.function("exists", [](qjs::Value path) -> bool { ... });
//
// Parameters are converted from the script arguments with js_traits before the body
// runs; optional and rest parameters may be missing, every other one is required, and a
// call with fewer arguments fails with the TypeError "Expected at least %lu arguments
// but received %d". A leading `qjs::Context&` parameter receives the context and a
// leading `qjs::This` the call's `this`. The body runs inside a catch-all: qjs::exception
// leaves its pending script exception, std::invalid_argument becomes a TypeError,
// std::out_of_range a RangeError, std::bad_alloc the engine's out-of-memory error, any
// other std::exception an Error with its message, anything else InternalError
// "Unknown error". The result is converted back (void gives undefined; a qjs::Value is
// handed over).

#include <quickjs.h>

#include <cassert>
#include <cstddef>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/script_stop.h"
#include "engine/context.h"
#include "engine/js_traits.h"

namespace qjs {
namespace detail {

// The opaque record of one "C++ function" object, allocated from the runtime's
// allocator; the callable is stored right behind this header.
struct FunctionRecord {
  JSValue (*invoke)(FunctionRecord* self, JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);
  void (*destroy)(FunctionRecord* self);  // null when the callable needs no destruction
};

template <typename F>
struct FunctionRecordOf : FunctionRecord {
  F f;
  explicit FunctionRecordOf(F&& callable) : f(std::move(callable)) {}
};

// Makes the object for a record already filled in; frees the record when that fails.
JSValue new_function_object(JSContext* ctx, FunctionRecord* record, const char* name, int length);

template <typename T>
struct signature_of : signature_of<decltype(&T::operator())> {};
template <typename R, typename... A>
struct signature_of<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct signature_of<R(A...)> : signature_of<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct signature_of<R (C::*)(A...)> : signature_of<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct signature_of<R (C::*)(A...) const> : signature_of<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct signature_of<R (C::*)(A...) noexcept> : signature_of<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct signature_of<R (C::*)(A...) const noexcept> : signature_of<R (*)(A...)> {};

template <typename T>
using bare = std::remove_cv_t<std::remove_reference_t<T>>;

template <typename T>
constexpr bool is_context_param = std::is_same_v<bare<T>, Context>;
template <typename T>
constexpr bool is_this_param = std::is_same_v<bare<T>, This>;
template <typename T>
constexpr bool is_optional_param = false;
template <typename T>
constexpr bool is_optional_param<std::optional<T>> = true;
template <typename T>
constexpr bool is_rest_param = false;
template <typename T>
constexpr bool is_rest_param<rest<T>> = true;

// How many script arguments a parameter list requires: every parameter that is not
// special, up to the last one that is neither optional nor rest.
template <typename... A>
constexpr size_t required_arguments() {
  constexpr bool script_arg[] = {(!is_context_param<A> && !is_this_param<A>)..., false};
  constexpr bool optional[] = {(is_optional_param<bare<A>> || is_rest_param<bare<A>>)..., false};
  size_t count = 0, required = 0;
  for (size_t i = 0; i < sizeof...(A); ++i) {
    if (!script_arg[i]) continue;
    ++count;
    if (!optional[i]) required = count;
  }
  return required;
}

template <typename Tuple>
struct required_of;
template <typename... A>
struct required_of<std::tuple<A...>> {
  static constexpr size_t value = required_arguments<A...>();
};

// The index among the script arguments of parameter I.
template <size_t I, typename... A>
constexpr int script_index() {
  constexpr bool script_arg[] = {(!is_context_param<A> && !is_this_param<A>)..., false};
  int index = 0;
  for (size_t i = 0; i < I; ++i) index += script_arg[i] ? 1 : 0;
  return index;
}

template <typename P, int Index>
bare<P> convert_argument(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  using T = bare<P>;
  if constexpr (is_this_param<T>) {
    return This{Value::dup(ctx, this_val)};
  } else if constexpr (is_rest_param<T>) {
    T out;
    for (int i = Index; i < argc; ++i) out.push_back(js_traits<typename T::value_type>::unwrap(ctx, argv[i]));
    return out;
  } else {
    return js_traits<T>::unwrap(ctx, Index < argc ? argv[Index] : JS_UNDEFINED);
  }
}

template <typename F, typename R, typename... A, size_t... I>
JSValue call_native(F& f, JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv,
                    std::index_sequence<I...>) {
  constexpr size_t required = required_arguments<A...>();
  if (static_cast<size_t>(argc) < required) {
    return JS_ThrowTypeError(ctx, "Expected at least %lu arguments but received %d",
                             static_cast<unsigned long>(required), argc);
  }
  Context& context = Context::get(ctx);
  assert(context.onOwnerThread() && "only the owning thread enters a context");
  // Parameters other than the context are converted up front, in order (a braced
  // initialiser evaluates left to right).
  auto get = [&](auto tag) -> decltype(auto) {
    using P = std::tuple_element_t<decltype(tag)::value, std::tuple<A...>>;
    if constexpr (is_context_param<P>) {
      return (context);
    } else {
      return convert_argument<P, script_index<decltype(tag)::value, A...>()>(ctx, this_val, argc, argv);
    }
  };
  (void)get;
  std::tuple<std::conditional_t<is_context_param<A>, Context&, bare<A>>...> args{
      get(std::integral_constant<size_t, I>{})...};
  if constexpr (std::is_void_v<R>) {
    f(std::forward<std::conditional_t<is_context_param<A>, Context&, bare<A>>>(std::get<I>(args))...);
    return JS_UNDEFINED;
  } else {
    return js_traits<bare<R>>::wrap(
        ctx, f(std::forward<std::conditional_t<is_context_param<A>, Context&, bare<A>>>(std::get<I>(args))...));
  }
}

template <typename F, typename R, typename Tuple>
struct invoker;
template <typename F, typename R, typename... A>
struct invoker<F, R, std::tuple<A...>> {
  static JSValue invoke(FunctionRecord* self, JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
    JSValue result;
    try {
      result = call_native<F, R, A...>(static_cast<FunctionRecordOf<F>*>(self)->f, ctx, this_val, argc, argv,
                                       std::index_sequence_for<A...>{});
    } catch (...) {
      result = js_exception_from_current(ctx);
    }
    // A stop asked for while the native ran (a blocking call) ends the script here, before
    // the statement after the call: what it returned or threw is dropped.
    if (stop_requested()) [[unlikely]] {
      if (JS_IsException(result)) {
        JS_FreeValue(ctx, JS_GetException(ctx));
      } else {
        JS_FreeValue(ctx, result);
      }
      return throw_interrupted(ctx);
    }
    return result;
  }
};

template <typename F>
void destroy_record(FunctionRecord* self) {
  static_cast<FunctionRecordOf<F>*>(self)->~FunctionRecordOf<F>();
}

}  // namespace detail

template <typename F>
Value Context::newFunction(F&& f, const char* name, int length) {
  using Fn = std::decay_t<F>;
  using Sig = detail::signature_of<Fn>;
  static_assert(alignof(detail::FunctionRecordOf<Fn>) <= alignof(std::max_align_t));
  void* memory = js_malloc_rt(JS_GetRuntime(ctx), sizeof(detail::FunctionRecordOf<Fn>));
  if (!memory) throw std::bad_alloc();
  detail::FunctionRecordOf<Fn>* record;
  try {
    record = new (memory) detail::FunctionRecordOf<Fn>(Fn(std::forward<F>(f)));
  } catch (...) {
    js_free_rt(JS_GetRuntime(ctx), memory);
    throw;
  }
  record->invoke = &detail::invoker<Fn, typename Sig::result, typename Sig::args>::invoke;
  record->destroy = std::is_trivially_destructible_v<Fn> ? nullptr : &detail::destroy_record<Fn>;
  if (length < 0) length = static_cast<int>(detail::required_of<typename Sig::args>::value);
  return Value::checked(ctx, detail::new_function_object(ctx, record, name, length));
}

template <typename F>
Context::Module& Context::Module::function(const char* export_name, F&& f) {
  return add(export_name, Context::get(ctx).newFunction(std::forward<F>(f), export_name));
}

template <typename R, typename... A>
JSValue js_traits<std::function<R(A...)>>::wrap(JSContext* ctx, std::function<R(A...)> f) {
  try {
    return Context::get(ctx).newFunction(std::move(f)).release();
  } catch (...) {
    return detail::js_exception_from_current(ctx);
  }
}

}  // namespace qjs
