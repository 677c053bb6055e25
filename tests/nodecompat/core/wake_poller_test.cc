#include "nodecompat/core/wake_poller.h"

#include <gtest/gtest.h>

#include <chrono>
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

// A sleep of the owner: `after` of it, ended by a wake or not.
void sleep_once(WakePoller& poller, std::chrono::microseconds after, bool woken) {
  poller.before_sleep();
  std::this_thread::sleep_for(after);
  poller.after_sleep(woken);
}

// Whether the owner polls is only seen in time: a poll that nothing ends takes the whole
// window, no poll takes next to nothing (the bound leaves room for a loaded machine).
bool polls(WakePoller& poller) {
  const auto took = time_of([&] { poller.before_sleep(); });
  poller.after_sleep(true);  // found its wake at once
  return took >= PollGate::kWindow;
}

// Histories of waits, then whether the next one polls. Q: a sleep a wake ended at once; L: one
// a wake ended 20 ms later; T: one that ran to its timeout; M: a poll that nothing ended.
TEST(WakePollerTest, PollsWhileWakesComeQuicklyAndBacksOffAfterMisses) {
  struct Case {
    const char* history;
    bool polls;
  };
  const Case cases[] = {
      {"", false},     {"Q", true},        {"QL", false},         {"QT", false},
      {"QM", false},   {"QMQ", true},      {"QMQMQ", false},      {"QMQMQQQ", true},
      {"QMQL", false}, {"QMQMQQQMQ", false},
  };
  for (const Case& c : cases) {
    WakePoller poller;
    for (const char* step = c.history; *step; ++step) {
      switch (*step) {
        case 'Q': sleep_once(poller, 0us, true); break;
        case 'L': sleep_once(poller, 20'000us, true); break;
        case 'T': sleep_once(poller, 0us, false); break;
        case 'M': ASSERT_TRUE(polls(poller)) << c.history; break;
      }
    }
    EXPECT_EQ(polls(poller), c.polls) << c.history;
  }
}

TEST(WakePollerTest, ASignalEndsAPollAtOnce) {
  WakePoller poller;
  sleep_once(poller, 0us, true);
  poller.signal();  // a wake recorded before the owner's poll
  EXPECT_LT(time_of([&] {
              for (int i = 0; i < 200; ++i) {
                poller.before_sleep();
                poller.signal();
              }
            }),
            PollGate::kWindow * 100);
  poller.after_sleep(true);
  EXPECT_TRUE(polls(poller));  // a caught wake keeps polling on
}

}  // namespace
