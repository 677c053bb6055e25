/*
 * Counts the milliseconds during which the active flag is on and the suppressed flag is off. The
 * count is a total of closed spans plus, while running, one open span that began at periodStart.
 * Both setters go through update(), which opens or closes that span, and take() folds it into the
 * total before handing time out.
 */
#include "analytics/engagement_ledger.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tracker {
namespace {

int64_t monotonic_ms() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return ns.count() / 1'000'000;
}

}  // namespace

EngagementLedger::EngagementLedger(Clock clock_, int64_t maxTake_)
    : clock(clock_ ? std::move(clock_) : Clock(monotonic_ms)), maxTake(maxTake_ < 1 ? kDefaultMaxTake : maxTake_) {}

bool EngagementLedger::setActive(bool on) {
  if (active == on) return false;
  active = on;
  update();
  return true;
}

void EngagementLedger::setSuppressed(bool on) {
  if (suppressed == on) return;
  suppressed = on;
  update();
}

int64_t EngagementLedger::restart() {
  const int64_t now = clock();
  accumulated = 0;
  // While stopped this start has no effect, since update() sets a new one when the next span
  // opens.
  periodStart = now;
  return now;
}

void EngagementLedger::discard() {
  accumulated = 0;
  if (running) periodStart = clock();
}

int64_t EngagementLedger::take() {
  const int64_t now = clock();
  if (running) {
    addSpan(now);
    periodStart = now;
  }
  // With maxTake 1,800,000 and 2,000,000 counted, this returns 1,800,000 and leaves 200,000.
  const int64_t amount = std::min(accumulated, maxTake);
  accumulated -= amount;
  return amount;
}

void EngagementLedger::update() {
  const int64_t now = clock();
  const bool next = active && !suppressed;
  if (next == running) return;
  if (next) {
    periodStart = now;
    running = true;
  } else {
    running = false;
    addSpan(now);
  }
}

// A clock that ran backwards adds nothing.
void EngagementLedger::addSpan(int64_t now) {
  if (now > periodStart) accumulated += now - periodStart;
}

}  // namespace tracker
