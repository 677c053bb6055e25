#pragma once

// Engagement time: the milliseconds during which the application is active while
// reporting is not suppressed. The tracker takes the counted time out whenever it sends
// events and throws it away when it cannot send. A plain value class: no thread, no lock,
// no network; only differences of clock values are used.
#include <cstdint>
#include <functional>

namespace tracker {

class EngagementLedger {
 public:
  using Clock = std::function<int64_t()>;

  // An empty clock reads the monotonic clock in whole milliseconds; a `maxTake` below 1
  // becomes 30 minutes. Does not read the clock.
  EngagementLedger(Clock clock, int64_t maxTake);

  // False, without reading the clock, when the flag already has that value.
  bool setActive(bool on);
  void setSuppressed(bool on);
  // Drops the counted time and starts the period at now, running or not; returns now.
  int64_t restart();
  // Drops the counted time; a running period starts again at now.
  void discard();
  // Hands out the counted time, at most `maxTake`; the rest stays for the next take.
  int64_t take();

  static constexpr int64_t kDefaultMaxTake = 1'800'000;

 private:
  void update();
  void addSpan(int64_t now);

  Clock clock;
  int64_t maxTake;
  bool active = false;
  bool suppressed = false;
  bool running = false;
  int64_t periodStart = 0;
  int64_t accumulated = 0;
};

}  // namespace tracker
