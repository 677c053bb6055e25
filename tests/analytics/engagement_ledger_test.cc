/*
 * Drives the ledger with a hand-set clock and checks what each operation returns. Each table row
 * gets its own ledger and runs its steps in order, so a step's expected value depends on the steps
 * before it. A second test covers construction and the ledger's built-in clock.
 */
#include "analytics/engagement_ledger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using tracker::EngagementLedger;

// One operation on the ledger at a clock value, and what it must return (take, restart and
// setActive; -1 for operations without a result).
struct Step {
  enum Op { Active, Inactive, Suppress, Unsuppress, Take, Restart, Discard } op;
  int64_t now;
  // setActive answers 1 when the flag changed and 0 when it already had that value.
  int64_t expected = -1;
};

struct Case {
  std::string name;
  int64_t maxTake;
  std::vector<Step> steps;
  int clockReads = -1;  // when not -1, how often the clock was read in all
};

TEST(EngagementLedger, CountsActiveUnsuppressedTime) {
  using S = Step;
  // When the clock falls from 5000 to 4000, take gives 0 and counts on from 4000, so 4100 gives
  // 100. Discarding at 700 while running restarts the count there, so 1000 gives 300; while
  // stopped, counting resumes only with the next activation, at 900. Restart returns the clock
  // value and drops what was counted: the 600 from 400 to 1000 never shows up in a take.
  const Case cases[] = {
      {"take keeps counting", 0, {{S::Active, 1000, 1}, {S::Take, 4000, 3000}, {S::Take, 4500, 500}}},
      {"inactive stops the count", 0, {{S::Active, 1000, 1}, {S::Inactive, 2500, 1}, {S::Take, 9000, 1500}}},
      {"same flag reads no clock", 0, {{S::Inactive, 0, 0}, {S::Active, 10, 1}, {S::Active, 0, 0}}, 1},
      {"suppressed counts nothing, lifting starts now",
       0,
       {{S::Suppress, 100}, {S::Active, 200, 1}, {S::Take, 900, 0}, {S::Unsuppress, 1000}, {S::Take, 1400, 400}}},
      {"clock running backwards adds nothing", 0, {{S::Active, 5000, 1}, {S::Take, 4000, 0}, {S::Take, 4100, 100}}},
      {"cap hands out the rest later",
       1000,
       {{S::Active, 0, 1}, {S::Inactive, 2500, 1}, {S::Take, 2500, 1000}, {S::Take, 2500, 1000}, {S::Take, 2500, 500},
        {S::Take, 2500, 0}}},
      {"cap below 1 is thirty minutes", -5, {{S::Active, 0, 1}, {S::Take, 4'000'000, 1'800'000}}},
      {"discard while running restarts the period",
       0,
       {{S::Active, 0, 1}, {S::Discard, 700}, {S::Take, 1000, 300}}},
      {"discard while stopped only drops",
       0,
       {{S::Active, 0, 1}, {S::Inactive, 700, 1}, {S::Discard, 800}, {S::Active, 900, 1}, {S::Take, 1000, 100}}},
      {"restart sets the period even when stopped",
       0,
       {{S::Restart, 300, 300}, {S::Active, 400, 1}, {S::Restart, 1000, 1000}, {S::Take, 1250, 250}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ledger's clock captures both variables by reference, so setting now before a step
    // decides what time that step sees.
    int64_t now = 0;
    int reads = 0;
    EngagementLedger ledger(
        [&] {
          ++reads;
          return now;
        },
        c.maxTake);
    for (const Step& step : c.steps) {
      now = step.now;
      // Operations without a result leave -1 in place, which matches the default in Step, so one
      // comparison serves all steps.
      int64_t result = -1;
      switch (step.op) {
        case Step::Active: result = ledger.setActive(true); break;
        case Step::Inactive: result = ledger.setActive(false); break;
        case Step::Suppress: ledger.setSuppressed(true); break;
        case Step::Unsuppress: ledger.setSuppressed(false); break;
        case Step::Take: result = ledger.take(); break;
        case Step::Restart: result = ledger.restart(); break;
        case Step::Discard: ledger.discard(); break;
      }
      EXPECT_EQ(result, step.expected) << "at clock " << step.now;
    }
    if (c.clockReads >= 0) {
      EXPECT_EQ(reads, c.clockReads);
    }
  }
}

TEST(EngagementLedger, ConstructionReadsNoClockAndDefaultClockIsMonotonic) {
  int reads = 0;
  // Each read would raise the counter, so zero afterwards proves the constructor left the clock
  // alone.
  EngagementLedger counted([&] { return int64_t{++reads}; }, 1);
  EXPECT_EQ(reads, 0);
  EngagementLedger ledger({}, 0);
  const int64_t first = ledger.restart();
  // Two restarts can fall on the same clock value, so equality has to pass.
  EXPECT_GE(ledger.restart(), first);
}

}  // namespace
