#include "nodecompat/core/wake_poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using NodeCompat::WakePoller;
using plim::PollGate;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

template <typename F>
Clock::duration time_of(F fn) {
  const auto start = Clock::now();
  fn();
  return Clock::now() - start;
}

// Whether the owner polls is only seen in time: a poll that nothing ends takes the whole
// window, a wait that does not poll next to nothing. The gate's own rules are tested on their
// own; here a loaded machine can make a sleep of nothing look slow, or a wait that does not
// poll look long, so a claim holds when one of a few fresh tries shows it: a poller that
// always polled, or never did, shows neither.
bool some_try(const std::function<bool()>& attempt) {
  for (int i = 0; i < 20; ++i)
    if (attempt()) return true;
  return false;
}

bool polls_after(bool woken) {
  WakePoller poller;
  poller.before_sleep();
  poller.after_sleep(woken);  // a sleep of nothing, ended by a wake or run out
  const auto took = time_of([&] { poller.before_sleep(); });
  poller.after_sleep(true);
  return took >= PollGate::kWindow;
}

TEST(WakePollerTest, PollsAfterAQuickWakeAndNotAfterATimeout) {
  EXPECT_TRUE(some_try([] { return polls_after(true); }));
  EXPECT_TRUE(some_try([] { return !polls_after(false); }));
}

TEST(WakePollerTest, ASignalEndsAPollAtOnceAndIsSpentBySleeping) {
  EXPECT_TRUE(some_try([] {
    WakePoller poller;
    poller.before_sleep();
    poller.after_sleep(true);
    poller.signal();  // a wake recorded before the owner's poll
    const auto caught = time_of([&] { poller.before_sleep(); });
    poller.after_sleep(true);  // the signal is spent: the next poll runs its window
    const auto missed = time_of([&] { poller.before_sleep(); });
    poller.after_sleep(true);
    return caught < PollGate::kWindow && missed >= PollGate::kWindow;
  }));
}

}  // namespace
