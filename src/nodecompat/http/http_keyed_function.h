#pragma once

// Natives made once per context and shared by every object of one kind (a server response, a
// client request, its socket, its response). Each finds the record it acts on through the id
// its object carries under a private key, which no script can see, change or copy, and a
// request's natives also the request generation the object was made for, under a second key:
// an id the manager hands out again later never lets an old object act on a new request. They
// are the engine's own functions with the keys as their data and stateless bodies, so an
// object costs two property definitions instead of a function object per method, and no
// function ever holds a script value that could close a cycle. Too few arguments throw the
// binding's TypeError; a method taken off its object and called on something that carries no
// id throws "Illegal invocation".

#include <quickjs.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/qjs.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/http/http_native_binding.h"

namespace NodeCompat::Qjs {

namespace keyed_function_detail {

using AF = ArgumentFamily;

constexpr int required_of(AF family) {
  return family == AF::OneValue ? 1 : family == AF::TwoValues ? 2 : family == AF::ThreeValues ? 3 : 0;
}

// Calls `call` with the arguments of family F (each value, or all of them in one list) and
// hands its result to the engine; too few arguments throw the binding's TypeError, and a
// C++ exception becomes the pending script exception.
template <AF F, typename Call>
JSValue call_with_family(JSContext* ctx, int argc, JSValueConst* argv, Call&& call) {
  constexpr int required = required_of(F);
  if (argc < required) {
    return JS_ThrowTypeError(ctx, "Expected at least %lu arguments but received %d",
                             static_cast<unsigned long>(required), argc);
  }
  try {
    auto arg = [&](int i) { return qjs::Value::dup(ctx, i < argc ? argv[i] : JS_UNDEFINED); };
    qjs::Value result;
    if constexpr (F == AF::None) {
      result = call();
    } else if constexpr (F == AF::OneValue) {
      result = call(arg(0));
    } else if constexpr (F == AF::TwoValues) {
      result = call(arg(0), arg(1));
    } else if constexpr (F == AF::ThreeValues) {
      result = call(arg(0), arg(1), arg(2));
    } else {
      qjs::rest<qjs::Value> all;
      all.reserve(static_cast<size_t>(argc));
      for (int i = 0; i < argc; ++i) all.push_back(qjs::Value::dup(ctx, argv[i]));
      result = call(all);
    }
    return qjs::js_traits<qjs::Value>::wrap(ctx, std::move(result));
  } catch (...) {
    return qjs::detail::js_exception_from_current(ctx);
  }
}

// The number `self` carries under `key`, looked up as a property read would (an object made
// from one that carries it finds it too) but without ever handing the key to script: a proxy
// is passed through to its target, never asked. 0, which names no record, for a value that
// carries none.
int64_t keyed_number_of(JSContext* ctx, JSValueConst self, JSValueConst key);

// What a body is given: the id alone, or the request id with its generation.
template <typename Capture>
struct KeyedCapture;

template <>
struct KeyedCapture<ObjectCapture> {
  static bool load(JSContext* ctx, JSValueConst self, JSValueConst* keys, ObjectCapture& cap) {
    const int64_t id = keyed_number_of(ctx, self, keys[0]);
    cap.id = static_cast<int32_t>(id);
    return id > 0 && id <= INT32_MAX;
  }
};

template <>
struct KeyedCapture<RequestTokenCapture> {
  static bool load(JSContext* ctx, JSValueConst self, JSValueConst* keys, RequestTokenCapture& cap) {
    const int64_t id = keyed_number_of(ctx, self, keys[0]);
    if (id <= 0 || id > INT32_MAX) return false;
    cap.requestId = static_cast<int32_t>(id);
    cap.generation = static_cast<uint64_t>(keyed_number_of(ctx, self, keys[1]));
    return true;
  }
};

template <AF F, typename Capture, bool WithThis, typename Body>
JSValue trampoline(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int, JSValueConst* data) {
  return call_with_family<F>(ctx, argc, argv, [&](auto&&... args) -> qjs::Value {
    Capture cap;
    if (!KeyedCapture<Capture>::load(ctx, this_val, data, cap)) {
      JS_ThrowTypeError(ctx, "Illegal invocation");
      throw qjs::exception(ctx);
    }
    const LoopState* state = find_loop_state(ctx);
    if (state) cap.context = state->owner;
    if constexpr (WithThis) {
      return Body{}(cap, ctx, qjs::Value::dup(ctx, this_val), std::forward<decltype(args)>(args)...);
    } else {
      return Body{}(cap, ctx, std::forward<decltype(args)>(args)...);
    }
  });
}

template <auto Fn>
struct FunctionBody {
  template <typename... Args>
  qjs::Value operator()(Args&&... args) const {
    return Fn(std::forward<Args>(args)...);
  }
};

template <typename R, typename C, typename... A>
C capture_of(R (*)(C&, JSContext*, A...));

}  // namespace keyed_function_detail

// A shared native whose `Body(capture, ctx[, self], arguments of family F...)` is a stateless
// callable; the capture's type (the id alone, or a request token) is Capture.
template <ArgumentFamily F, typename Capture, bool WithThis = false, typename Body>
qjs::Value new_keyed_function(JSContext* ctx, const KeyedMethodSet& keys, const char* name, Body) {
  static_assert(std::is_empty_v<Body> && std::is_default_constructible_v<Body>, "a stateless body");
  JSValueConst data[] = {keys.idKey.get(), keys.generationKey.get()};
  return qjs::Value::checked(
      ctx, JS_NewCFunctionData2(ctx, &keyed_function_detail::trampoline<F, Capture, WithThis, Body>, name,
                                keyed_function_detail::required_of(F), 0, 2, data));
}

// The same for a plain function `Body(capture, ctx, arguments...)`, its capture type taken
// from its first parameter.
template <ArgumentFamily F, auto Body>
qjs::Value new_keyed_function(JSContext* ctx, const KeyedMethodSet& keys, const char* name) {
  using Capture = decltype(keyed_function_detail::capture_of(Body));
  return new_keyed_function<F, Capture>(ctx, keys, name, keyed_function_detail::FunctionBody<Body>{});
}

// A set with a fresh private key for the id, named after its kind, and one for the generation
// when its natives need it; its methods still to add.
KeyedMethodSet new_keyed_method_set(JSContext* ctx, const char* kind, bool with_generation);

// The context's set of one kind, made by `make` with the first object of that kind and kept
// in `slot` until the context's http teardown.
const KeyedMethodSet& shared_keyed_methods(const std::shared_ptr<qjs::Context>& context,
                                           KeyedMethodSet HttpKeyedMethods::*slot,
                                           KeyedMethodSet (*make)(const std::shared_ptr<qjs::Context>&));

// Defines the id, and the generation when the set has its key, under the set's keys on
// `object`: neither enumerable, writable nor configurable.
void define_keyed_ids(JSContext* ctx, JSValueConst object, const KeyedMethodSet& keys, int32_t id,
                      uint64_t generation);

}  // namespace NodeCompat::Qjs
