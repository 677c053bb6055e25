/*
 * Spins briefly for the next wake before a sleep, then gives the gate the poll's outcome and the
 * sleep's length, from which it judges later polls.
 */
#include "nodecompat/core/wake_poller.h"

namespace NodeCompat {

void WakePoller::before_sleep() {
  using Clock = std::chrono::steady_clock;
  if (gate_.should_poll()) {
    const auto until = Clock::now() + plim::PollGate::kWindow;
    while (!signalled_.load(std::memory_order_acquire) && Clock::now() < until) plim::cpu_relax();
    gate_.polled(signalled_.load(std::memory_order_acquire));
  }
  // Taken after the poll, so time spent spinning is not counted as sleep.
  sleep_start_ = Clock::now();
}

void WakePoller::after_sleep(bool woken) {
  gate_.slept(woken, std::chrono::steady_clock::now() - sleep_start_);
  signalled_.store(false, std::memory_order_relaxed);
}

}  // namespace NodeCompat
