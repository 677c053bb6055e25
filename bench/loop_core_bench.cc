// Figures of the Node core's loop: the cost of an empty turn, of creating and clearing
// timers, and how many promise jobs one turn runs under the host's budget.
#include <chrono>
#include <cstdio>

#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/timers.h"
#include "engine/qjs.h"

namespace {

using namespace NodeCompat::Qjs;
using Clock = std::chrono::steady_clock;

// Steady time in fractional microseconds, so a change of the system clock cannot skew a figure.
double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main() {
  auto runtime = std::make_shared<qjs::Runtime>();
  auto context = std::make_shared<qjs::Context>(runtime);
  install_queue_microtask(context);
  install_promise_rejection_tracker(context);
  install_timer_globals(context);
  const MicrotaskBudget budget{1000, 1.0};

  constexpr int kTurns = 100000;
  auto start = Clock::now();
  // Nothing has been queued by this function yet; the total is divided by kTurns, so 50,000 us in
  // all prints as 0.500 us.
  for (int i = 0; i < kTurns; ++i) pump_context(context, budget);
  std::printf("empty loop turn: %.3f us\n", us_since(start) / kTurns);

  start = Clock::now();
  // Each timer is cleared in the statement that sets it, so its callback never runs and only the
  // bookkeeping is timed.
  context->eval("for (let i = 0; i < 10000; i++) clearTimeout(setTimeout(() => {}, 1000));", "<bench>");
  std::printf("10000 timers created and cleared: %.1f ms\n", us_since(start) / 1000);

  // Queues 100,000 jobs before the clock restarts, leaving their creation out of the turn's time.
  // The counter sits on globalThis so that a later eval can read it.
  context->eval("globalThis.n = 0; for (let i = 0; i < 100000; i++) Promise.resolve().then(() => n++);", "<bench>");
  start = Clock::now();
  pump_context(context, budget);
  // Taken before the counter is read, so that eval is not timed.
  const double turn_us = us_since(start);
  const auto ran = context->eval("n", "<bench>").as<int>();
  std::printf("promise jobs in one turn under the 1000 jobs / 1.0 ms budget: %d in %.0f us\n", ran, turn_us);
  while (has_pending_microtasks(context->ctx)) pump_context(context, budget);

  // Teardown runs while both shared pointers still hold the runtime and context.
  JS_SetHostPromiseRejectionTracker(runtime->rt, nullptr, nullptr);
  cleanup_timers(context);
  destroy_tick_state(context);
  destroy_loop_state(context);
  return 0;
}
