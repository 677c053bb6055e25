#pragma once

#include <atomic>
#include <chrono>

#include "common/poll_gate.h"

namespace NodeCompat {

// The wait of a thread that runs a woken context (the script runner, a worker) between its
// turns, as far as polling goes: while wakes come quickly, the thread polls for the next one
// for a short window before it sleeps (plim::PollGate says when).
//
// The wake's own state stays under the owner's lock: `signal` only ends a poll early, and
// the sleep that follows sees the state as before.
class WakePoller {
 public:
  // Any thread, after the wake's state is recorded.
  void signal() { signalled_.store(true, std::memory_order_release); }
  // Owner thread, before it sleeps.
  void before_sleep();
  // Owner thread, after it slept (or found its wake at once): whether a wake ended it.
  void after_sleep(bool woken);

 private:
  std::atomic<bool> signalled_{false};
  plim::PollGate gate_;
  std::chrono::steady_clock::time_point sleep_start_;
};

}  // namespace NodeCompat
