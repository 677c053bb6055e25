#pragma once

// Natives made for every client request, its socket and its response: the engine's own
// functions with data rather than closures. Each holds the request id (and, for a token
// capture, the request's generation) in its data and calls a plain function, so making
// one allocates nothing beside the function object, freeing it runs no destructor, and
// it never holds a script value that could close a cycle. They act on their own request
// whatever `this` they are called with, as the binding's closures do, and too few
// arguments throw the same TypeError.

#include <quickjs.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "engine/qjs.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/http/http_native_binding.h"

namespace NodeCompat::Qjs {

namespace id_function_detail {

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

// How a capture goes into a function's data and comes back out of it. The generation is
// kept as two 32-bit halves: a number above 2^53 would not come back whole.
template <typename Capture>
struct CaptureData;

template <>
struct CaptureData<ObjectCapture> {
  static constexpr int size = 1;
  static void store(JSContext* ctx, const ObjectCapture& cap, JSValue* data) { data[0] = JS_NewInt32(ctx, cap.id); }
  static ObjectCapture load(std::weak_ptr<qjs::Context> owner, JSValueConst* data) {
    return ObjectCapture{std::move(owner), JS_VALUE_GET_INT(data[0])};
  }
};

template <>
struct CaptureData<RequestTokenCapture> {
  static constexpr int size = 3;
  static void store(JSContext* ctx, const RequestTokenCapture& cap, JSValue* data) {
    data[0] = JS_NewInt32(ctx, cap.requestId);
    data[1] = JS_NewInt32(ctx, static_cast<int32_t>(static_cast<uint32_t>(cap.generation)));
    data[2] = JS_NewInt32(ctx, static_cast<int32_t>(static_cast<uint32_t>(cap.generation >> 32)));
  }
  static RequestTokenCapture load(std::weak_ptr<qjs::Context> owner, JSValueConst* data) {
    const uint64_t low = static_cast<uint32_t>(JS_VALUE_GET_INT(data[1]));
    const uint64_t high = static_cast<uint32_t>(JS_VALUE_GET_INT(data[2]));
    return RequestTokenCapture{std::move(owner), JS_VALUE_GET_INT(data[0]), low | (high << 32)};
  }
};

template <AF F, typename Capture, auto Body>
JSValue trampoline(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValueConst* data) {
  return call_with_family<F>(ctx, argc, argv, [&](auto&&... args) -> qjs::Value {
    const LoopState* state = find_loop_state(ctx);
    Capture cap = CaptureData<Capture>::load(state ? state->owner : std::weak_ptr<qjs::Context>(), data);
    return Body(cap, ctx, std::forward<decltype(args)>(args)...);
  });
}

}  // namespace id_function_detail

// A native calling `Body(capture, ctx, arguments of family F...)` with the capture read
// back from the function's data. `Body` is a function (a captureless lambda converts).
template <ArgumentFamily F, auto Body, typename Capture>
qjs::Value new_id_function(JSContext* ctx, const Capture& capture, const char* name) {
  using Data = id_function_detail::CaptureData<Capture>;
  JSValue data[Data::size];
  Data::store(ctx, capture, data);
  return qjs::Value::checked(ctx, JS_NewCFunctionData2(ctx, &id_function_detail::trampoline<F, Capture, Body>, name,
                                                       id_function_detail::required_of(F), 0, Data::size, data));
}

}  // namespace NodeCompat::Qjs
