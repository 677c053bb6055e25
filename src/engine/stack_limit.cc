/*
 * Derives the engine's stack limit from the thread's real stack bounds and the address of a local
 * variable.
 */
#include "engine/stack_limit.h"

#include <fmt/format.h>
#include <pthread.h>
#include <quickjs.h>

#include <cstdint>

#include "engine/log_channel.h"

void apply_main_stack_limit(JSRuntime* rt) {
  // Both stay zero when either pthread query fails, which the check below rejects.
  uintptr_t low = 0, high = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      low = reinterpret_cast<uintptr_t>(addr);
      high = low + size;
    }
    pthread_attr_destroy(&attr);
  }
  volatile char marker = 0;
  const auto current = reinterpret_cast<uintptr_t>(&marker);

  // Two bytes of room keep the halved limit at 1 or more, since zero would switch the engine's
  // check off.
  const bool valid = low != 0 && low < high && low < current && current < high && current - low >= 2;
  if (!valid) {
    NodeCompat::Qjs::write_log(
        NodeCompat::Qjs::kLogWarning,
        fmt::format("[Qjs] invalid main thread stack bounds (low={}, high={}, current={}); keeping QuickJS default "
                    "stack limit",
                    low, high, current));
    return;
  }
  constexpr uintptr_t kMiB = 1024 * 1024;
  const uintptr_t room = current - low;
  // 32 MiB of room gives 31 MiB and 1 MiB gives 512 KiB; at exactly 2 MiB both rules give 1 MiB.
  const uintptr_t limit = room >= 2 * kMiB ? room - kMiB : room - room / 2;
  // The engine measures the limit from its stack top, so that must match the frame where the room
  // was measured.
  JS_UpdateStackTop(rt);
  JS_SetMaxStackSize(rt, limit);
  NodeCompat::Qjs::write_log(NodeCompat::Qjs::kLogInfo, fmt::format("[Qjs] main stack limit: {} KiB (thread reserve {} KiB)",
                                                                     limit / 1024, (high - low) / 1024));
}
