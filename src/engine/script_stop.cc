#include "engine/script_stop.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace qjs {

namespace {

thread_local std::atomic<bool>* t_stop_flag = nullptr;

int stop_interrupt(JSRuntime*, void* flag) {
  return static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1 : 0;
}

// One thread blocked in Atomics.wait on one address of shared memory.
struct Waiter {
  const void* address = nullptr;
  std::condition_variable wake;
  bool notified = false;
};

// Every waiter of the process, oldest first (notify wakes in arrival order), and the
// waiter of each stop flag whose thread waits, under one mutex: a notify after a store
// and a wait that checks the value hold it in turn, so no wake is lost between them.
std::mutex waiters_mutex;
std::list<Waiter*> waiters;
std::unordered_map<const std::atomic<bool>*, Waiter*> stoppable;

enum class WaitResult { NotEqual, Ok, TimedOut, Stopped };

bool holds(const void* address, int width, int64_t expected) {
  if (width == 8) return __atomic_load_n(static_cast<const int64_t*>(address), __ATOMIC_SEQ_CST) == expected;
  return __atomic_load_n(static_cast<const int32_t*>(address), __ATOMIC_SEQ_CST) == static_cast<int32_t>(expected);
}

// `timeout_ms` infinite waits for ever.
WaitResult wait_on(const void* address, int width, int64_t expected, double timeout_ms) {
  std::atomic<bool>* stop = t_stop_flag;
  std::unique_lock lock(waiters_mutex);
  if (!holds(address, width, expected)) return WaitResult::NotEqual;
  Waiter waiter;
  waiter.address = address;
  auto at = waiters.insert(waiters.end(), &waiter);
  if (stop) stoppable[stop] = &waiter;
  // A time-out that reaches the end of the clock's range (some 292 years off, less a
  // millisecond for rounding) waits for ever: its deadline cannot be written down, and a
  // converted one would overflow into the past.
  const auto now = std::chrono::steady_clock::now();
  const double room_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::time_point::max() - now).count();
  const bool forever = std::isinf(timeout_ms) || timeout_ms >= room_ms - 1.0;
  const auto deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double, std::milli>(forever ? 0.0 : timeout_ms));
  auto stopped = [&] { return stop && stop->load(); };
  bool timed_out = false;
  while (!waiter.notified && !stopped() && !timed_out) {
    if (forever) {
      waiter.wake.wait(lock);
    } else {
      timed_out = waiter.wake.wait_until(lock, deadline) == std::cv_status::timeout;
    }
  }
  if (!waiter.notified) waiters.erase(at);
  if (stop) stoppable.erase(stop);
  if (waiter.notified) return WaitResult::Ok;
  return stopped() ? WaitResult::Stopped : WaitResult::TimedOut;
}

int64_t notify_on(const void* address, int64_t count) {
  std::lock_guard lock(waiters_mutex);
  int64_t woken = 0;
  for (auto it = waiters.begin(); it != waiters.end() && woken < count;) {
    if ((*it)->address != address) {
      ++it;
      continue;
    }
    (*it)->notified = true;
    (*it)->wake.notify_one();
    it = waiters.erase(it);
    ++woken;
  }
  return woken;
}


// The element a checked typed array and index name, and its width in bytes.
bool element_of(JSContext* ctx, JSValueConst array, uint64_t index, const void** address, int* width) {
  size_t offset = 0, length = 0, element = 0;
  JSValue buffer = JS_GetTypedArrayBuffer(ctx, array, &offset, &length, &element);
  if (JS_IsException(buffer)) return false;
  size_t size = 0;
  uint8_t* base = JS_GetArrayBuffer(ctx, &size, buffer);
  JS_FreeValue(ctx, buffer);
  if (!base || offset + (index + 1) * element > size) {
    if (!JS_HasException(ctx)) JS_ThrowRangeError(ctx, "out-of-bound access");
    return false;
  }
  *address = base + offset + index * element;
  *width = static_cast<int>(element);
  return true;
}

// Atomics.wait(typedArray, index, value, timeout). The engine checks the arguments and
// compares once without waiting; on equal, this waits on the shared waiter list.
// `engine` holds the engine's own function.
JSValue blocking_wait(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv, int, JSValueConst* engine) {
  JSValueConst array = argc > 0 ? argv[0] : JS_UNDEFINED;
  uint64_t index = 0;
  int64_t expected = 0;
  double timeout = INFINITY;
  // Each argument converted once, as the standard orders it; the engine then sees plain
  // values and runs no script of the caller's again.
  if (JS_ToIndex(ctx, &index, argc > 1 ? argv[1] : JS_UNDEFINED) < 0) return JS_EXCEPTION;
  JSValue value;
  if (JS_GetTypedArrayType(array) == JS_TYPED_ARRAY_BIG_INT64) {
    if (JS_ToBigInt64(ctx, &expected, argc > 2 ? argv[2] : JS_UNDEFINED) < 0) return JS_EXCEPTION;
    value = JS_NewBigInt64(ctx, expected);
  } else {
    int32_t v = 0;
    if (JS_ToInt32(ctx, &v, argc > 2 ? argv[2] : JS_UNDEFINED) < 0) return JS_EXCEPTION;
    expected = v;
    value = JS_NewInt32(ctx, v);
  }
  if (argc > 3 && !JS_IsUndefined(argv[3])) {
    if (JS_ToFloat64(ctx, &timeout, argv[3]) < 0) {
      JS_FreeValue(ctx, value);
      return JS_EXCEPTION;
    }
    if (std::isnan(timeout)) timeout = INFINITY;
    if (timeout < 0) timeout = 0;
  }
  JSValueConst check[4] = {array, JS_NewFloat64(ctx, static_cast<double>(index)), value, JS_NewInt32(ctx, 0)};
  JSValue first = JS_Call(ctx, engine[0], self, 4, check);
  JS_FreeValue(ctx, value);
  if (JS_IsException(first)) return first;
  const char* text = JS_ToCString(ctx, first);
  const bool equal = text && std::string_view(text) == "timed-out";
  if (text) JS_FreeCString(ctx, text);
  if (!equal || timeout == 0) return first;
  JS_FreeValue(ctx, first);
  const void* address = nullptr;
  int width = 0;
  if (!element_of(ctx, array, index, &address, &width)) return JS_EXCEPTION;
  switch (wait_on(address, width, expected, timeout)) {
    case WaitResult::NotEqual:
      return JS_NewString(ctx, "not-equal");
    case WaitResult::Ok:
      return JS_NewString(ctx, "ok");
    case WaitResult::TimedOut:
      return JS_NewString(ctx, "timed-out");
    case WaitResult::Stopped:
      break;
  }
  return throw_interrupted(ctx);
}

// Atomics.notify(typedArray, index, count): the engine's own with a count of zero, which
// checks the arguments and wakes nobody, then the waits of this list. The engine's own
// waiters are only the zero-time checks of blocking_wait; a notify that woke one of them
// would be lost, since that check then reports "timed-out" and the real wait begins.
JSValue shared_notify(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv, int, JSValueConst* engine) {
  JSValueConst array = argc > 0 ? argv[0] : JS_UNDEFINED;
  uint64_t index = 0;
  if (JS_ToIndex(ctx, &index, argc > 1 ? argv[1] : JS_UNDEFINED) < 0) return JS_EXCEPTION;
  int64_t count = INT32_MAX;
  if (argc > 2 && !JS_IsUndefined(argv[2])) {
    double n = 0;
    if (JS_ToFloat64(ctx, &n, argv[2]) < 0) return JS_EXCEPTION;
    count = std::isnan(n) || n <= 0 ? 0 : n >= INT32_MAX ? INT32_MAX : static_cast<int64_t>(n);
  }
  JSValueConst check[3] = {array, JS_NewFloat64(ctx, static_cast<double>(index)), JS_NewInt32(ctx, 0)};
  JSValue own = JS_Call(ctx, engine[0], self, 3, check);
  if (JS_IsException(own)) return own;
  JS_FreeValue(ctx, own);
  const void* address = nullptr;
  int width = 0;
  int64_t woken = 0;
  if (count > 0 && element_of(ctx, array, index, &address, &width)) woken = notify_on(address, count);
  if (JS_HasException(ctx)) return JS_EXCEPTION;
  return JS_NewInt32(ctx, static_cast<int32_t>(woken));
}

// Replaces Atomics[name] with `fn`, which gets the engine's function as its data.
bool replace(JSContext* ctx, JSValueConst atomics, const char* name, JSCFunctionData* fn, int length) {
  JSValue engine = JS_GetPropertyStr(ctx, atomics, name);
  if (JS_IsException(engine)) return false;
  JSValue replacement = JS_NewCFunctionData(ctx, fn, length, 0, 1, &engine);
  JS_FreeValue(ctx, engine);
  if (JS_IsException(replacement)) return false;
  JS_DefinePropertyValueStr(ctx, replacement, "name", JS_NewString(ctx, name), JS_PROP_CONFIGURABLE);
  return JS_DefinePropertyValueStr(ctx, atomics, name, replacement, JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) >= 0;
}

}  // namespace

void install_stop_flag(JSRuntime* rt, std::atomic<bool>* flag) {
  t_stop_flag = flag;
  JS_SetInterruptHandler(rt, &stop_interrupt, flag);
}

void clear_stop_flag(JSRuntime* rt) {
  t_stop_flag = nullptr;
  JS_SetInterruptHandler(rt, nullptr, nullptr);
}

void request_stop(std::atomic<bool>* flag) {
  flag->store(true);
  std::lock_guard lock(waiters_mutex);
  if (auto it = stoppable.find(flag); it != stoppable.end()) it->second->wake.notify_one();
}

bool stop_requested() noexcept { return t_stop_flag && t_stop_flag->load(std::memory_order_relaxed); }

JSValue throw_interrupted(JSContext* ctx) {
  JS_ThrowInternalError(ctx, "interrupted");
  JSValue error = JS_GetException(ctx);
  JS_SetUncatchableError(ctx, error);
  return JS_Throw(ctx, error);
}

void install_shared_memory_atomics(JSContext* ctx, bool may_block) {
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue atomics = JS_GetPropertyStr(ctx, global, "Atomics");
  JS_FreeValue(ctx, global);
  bool ok = JS_IsObject(atomics);
  if (ok) ok = replace(ctx, atomics, "notify", &shared_notify, 3);
  if (ok && may_block) {
    JS_SetCanBlock(JS_GetRuntime(ctx), true);
    ok = replace(ctx, atomics, "wait", &blocking_wait, 4);
  }
  JS_FreeValue(ctx, atomics);
  if (!ok && JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
}

}  // namespace qjs
