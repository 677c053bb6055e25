#include "common/poll_gate.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using plim::PollGate;
using namespace std::chrono_literals;

// Histories of waits, then whether the next one polls. Q: a sleep an event ended at once; L:
// one an event ended 20 ms later; T: one that ran to its timeout; M: a poll that nothing ended;
// C: a poll that caught its event.
TEST(PollGateTest, PollsWhileEventsComeQuicklyAndBacksOffAfterMisses) {
  struct Case {
    const char* history;
    bool polls;
  };
  const Case cases[] = {
      {"", false},        {"Q", true},           {"QL", false},       {"QT", false},
      {"QC", true},       {"QCCC", true},        {"QM", false},       {"QMQ", false},
      {"QMQQ", true},     {"QMQQMQQQ", false},   {"QMQQMQQQQ", true}, {"QMQQL", false},
      {"QMQQCMQ", false}, {"QMQQCMQQ", true},  // a caught event starts the back-off again
  };
  for (const Case& c : cases) {
    PollGate gate;
    for (const char* step = c.history; *step; ++step) {
      switch (*step) {
        case 'Q': gate.slept(true, 0us); break;
        case 'L': gate.slept(true, 20ms); break;
        case 'T': gate.slept(false, 0us); break;
        case 'M': ASSERT_TRUE(gate.should_poll()) << c.history; gate.polled(false); break;
        case 'C': ASSERT_TRUE(gate.should_poll()) << c.history; gate.polled(true); break;
      }
    }
    EXPECT_EQ(gate.should_poll(), c.polls) << c.history;
  }
}

TEST(PollGateTest, TheBackOffStopsDoubling) {
  PollGate gate;
  gate.slept(true, 0us);
  for (int miss = 1; miss <= PollGate::kMaxBackOff + 3; ++miss) {
    ASSERT_TRUE(gate.should_poll()) << miss;
    gate.polled(false);
    const int skipped = 1 << (miss < PollGate::kMaxBackOff ? miss : PollGate::kMaxBackOff);
    for (int wait = 0; wait < skipped; ++wait) {
      ASSERT_FALSE(gate.should_poll()) << miss << " " << wait;
      gate.slept(true, 0us);
    }
  }
  EXPECT_TRUE(gate.should_poll());
}

TEST(PollGateTest, AQuickSleepIsOneThatEndsWithinTheMark) {
  PollGate gate;
  gate.slept(true, PollGate::kQuickSleep);
  EXPECT_TRUE(gate.should_poll());
  gate.slept(true, PollGate::kQuickSleep + 1us);
  EXPECT_FALSE(gate.should_poll());
}

}  // namespace
