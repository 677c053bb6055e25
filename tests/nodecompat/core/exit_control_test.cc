/*
 * Checks who may end the run, how console signals reach a context, clock differences and the
 * routing of wakes. Contexts serve mainly as keys here, so several tests use made-up pointers, and
 * only the dispatcher test runs a real context.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "core_fixture.h"
#include "nodecompat/core/exit_control.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/core/wake_registry.h"
#include "platform/signals/signal_dispatcher.h"
#include "support/eventually.h"

namespace {

using namespace NodeCompat;
using core_testing::CoreContext;
using core_testing::ExitRecorder;

// The result is an identity to store and compare; it must never be dereferenced.
JSContext* fake(uintptr_t n) { return reinterpret_cast<JSContext*>(n); }

// Without an owner any context may end the run, so 3 is recorded; once fake(1) is the owner, 4
// from fake(2) is refused and 5 gets through.
TEST(ExitControl, OwnerDecidesWhichContextMayEndTheRun) {
  ExitRecorder exits;
  EXPECT_TRUE(exit_from_context(fake(2), 3));
  EXPECT_TRUE(set_exit_owner(nullptr, fake(1)));
  EXPECT_FALSE(exit_from_context(fake(2), 4));
  EXPECT_FALSE(set_exit_owner(nullptr, fake(2)));
  EXPECT_FALSE(clear_exit_owner(fake(2)));
  EXPECT_TRUE(exit_from_context(fake(1), 5));
  EXPECT_TRUE(clear_exit_owner(fake(1)));
  EXPECT_TRUE(set_exit_owner(nullptr, fake(1)));
  set_exit_handler(nullptr, nullptr);  // also clears the owner
  EXPECT_TRUE(set_exit_owner(nullptr, fake(2)));
  EXPECT_TRUE(clear_exit_owner(fake(2)));
  EXPECT_EQ(exits.codes, (std::vector<int>{3, 5}));
}

// EXPECT_EXIT makes the call in a child process, so the test run survives the real exit.
TEST(ExitControl, WithoutHandlerTheProcessEnds) {
  EXPECT_EXIT(exit_process(5), testing::ExitedWithCode(5), "");
}

TEST(ConsoleSignals, RecordedForTheRegisteredContextOnly) {
  add_console_ctrl_handler(fake(1));
  add_console_ctrl_handler(fake(2));  // the first context keeps the signals
  EXPECT_TRUE(console_ctrl_handler(kCtrlC));
  EXPECT_TRUE(console_ctrl_handler(kCtrlC));
  EXPECT_FALSE(console_ctrl_handler(kCtrlClose));
  EXPECT_FALSE(has_pending_console_signal(fake(2)));
  EXPECT_TRUE(take_console_signals(fake(2)).empty());
  // Two Ctrl-C before one take give a single 0, and the refused close adds nothing.
  EXPECT_EQ(take_console_signals(fake(1)), std::vector<int>{0});
  EXPECT_TRUE(console_ctrl_handler(kCtrlBreak));
  EXPECT_TRUE(console_ctrl_handler(kCtrlC));
  // Break came first, yet the list reads 0, 1: the order is by number, not by arrival.
  EXPECT_EQ(take_console_signals(fake(1)), (std::vector<int>{0, 1}));
  remove_console_ctrl_handler(fake(1));
  add_console_ctrl_handler(fake(2));
  console_ctrl_handler(kCtrlC);
  EXPECT_TRUE(has_pending_console_signal(fake(2)));
  remove_console_ctrl_handler(fake(2));
  EXPECT_FALSE(has_pending_console_signal(fake(2)));
}

TEST(ConsoleSignals, SignalsReachTheContextThroughTheDispatcher) {
  // An unblocked SIGINT or SIGQUIT would by default end the process, so both are blocked before
  // kill sends them.
  platform::signals::block_console_signals();
  CoreContext c;
  std::atomic<int> wakes{0};
  register_wake_callback(c.ctx(), [&] { wakes++; });
  add_console_ctrl_handler(c.ctx());
  c.run("globalThis.got = []; process.on('SIGINT', () => got.push('SIGINT'));");
  kill(getpid(), SIGINT);
  kill(getpid(), SIGQUIT);
  EXPECT_TRUE(testing_support::eventually([&] { return wakes >= 2; }));
  ExitRecorder exits;
  EXPECT_EQ(Qjs::deliver_signals(c.context), 2);
  EXPECT_EQ(c.run("got.join()"), "SIGINT");
  EXPECT_EQ(exits.codes, std::vector<int>{149});  // nobody listens for SIGBREAK
  // The callback refers to the local wakes, so it must be gone before the test returns.
  unregister_wake_callback(c.ctx());
}

TEST(ProcessClock, HrtimeSinceAPreviousReading) {
  const ClockReading now = elapsed_since_start();
  const ClockReading d = hrtime_since(now.seconds, now.nanoseconds);
  EXPECT_EQ(d.seconds, 0);
  EXPECT_GE(d.nanoseconds, 0);
  EXPECT_LT(d.nanoseconds, 1'000'000'000);
  // Nanoseconds stay positive in a negative span: asked 400 ns after now, the answer is -1 s plus
  // 400 ns.
  const ClockReading future = hrtime_since(now.seconds + 1, now.nanoseconds);
  EXPECT_EQ(future.seconds, -1);
  EXPECT_GT(future.nanoseconds, 0);
}

TEST(WakeRegistry, RoutesWakesToRegisteredNonMainContexts) {
  int first = 0, second = 0;
  wake_context(nullptr);
  wake_context(fake(7));  // no entry
  register_wake_callback(fake(7), [&] { first++; });
  register_wake_callback(fake(7), [&] { second++; });
  register_wake_callback(fake(7), {});  // an empty function leaves the old one
  // The second callback has replaced the first, and this is the one wake that gets through, so
  // second ends at 1 and first at 0.
  wake_context(fake(7));
  set_main_context(fake(7));
  wake_context(fake(7));  // the main context is turned on its own cycle
  EXPECT_FALSE(clear_main_context(fake(8)));
  EXPECT_TRUE(clear_main_context(fake(7)));
  unregister_wake_callback(fake(7));
  wake_context(fake(7));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

}  // namespace
