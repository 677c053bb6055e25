/*
 * Checks that each thread from plim::start_thread has an alternate signal stack of its own, by
 * recording the setting inside two threads and comparing them after the joins.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <latch>

#include "common/plim_thread.h"

namespace {

stack_t current_alt_stack() {
  stack_t stack{};
  // With a null first argument the call changes nothing and reports the calling thread's current
  // stack.
  sigaltstack(nullptr, &stack);
  return stack;
}

TEST(PlimThread, StartedThreadsRunOnTheirOwnAlternateSignalStack) {
  stack_t seen[2]{};
  std::latch both_running(2);  // both threads alive at once, so their stacks must differ
  std::thread a = plim::start_thread([&] { seen[0] = current_alt_stack(); both_running.arrive_and_wait(); });
  std::thread b = plim::start_thread([&] { seen[1] = current_alt_stack(); both_running.arrive_and_wait(); });
  a.join();
  b.join();
  for (const stack_t& s : seen) {
    EXPECT_EQ(s.ss_flags & SS_DISABLE, 0);
    EXPECT_EQ(s.ss_size, plim::AltSignalStack::kSize);
  }
  EXPECT_NE(seen[0].ss_sp, seen[1].ss_sp);
}

}  // namespace
