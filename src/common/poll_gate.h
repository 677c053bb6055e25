#pragma once

#include <chrono>

namespace plim {

// Whether a thread about to sleep until its next event (a loop thread waiting for I/O, a
// thread running a woken script context) should first poll for it for a short window.
//
// Waking a sleeping thread costs 13-19 us on a virtual machine (an idle CPU's wake leaves
// the guest), and a message that crosses between a loop and a script thread pays it at each
// hop: in a quick exchange with a peer that is more than the exchange's own work. Polling
// pays only while events come quickly and a CPU is free for whoever sends them. So a wait
// polls only after a sleep that an event ended within `kQuickSleep` (the wake-up's own cost
// included) or a poll that caught its event. A poll that misses backs off: on a busy machine
// the sender may be waiting for the poller's own CPU, which would make every poll miss and
// every sleep after it quick. A thread woken only by its timers never polls, and an idle
// process spends nothing on it.
class PollGate {
 public:
  static constexpr std::chrono::microseconds kWindow{50};
  static constexpr std::chrono::microseconds kQuickSleep{100};
  static constexpr int kMaxBackOff = 10;  // at most 2^10 waits without polling after misses

  bool should_poll() const { return quick_ && skip_ == 0; }
  // A wait that polled: whether its event came within the window. A miss also means that the
  // sender may have been waiting for this very CPU, so the sleeps that follow, however
  // quick, are no evidence: polling waits out a back-off that doubles with each miss.
  void polled(bool event_came) {
    if (event_came) {
      misses_ = 0;
      return;
    }
    quick_ = false;
    misses_ = misses_ < kMaxBackOff ? misses_ + 1 : kMaxBackOff;
    skip_ = 1 << misses_;
  }
  // A wait that slept: whether an event ended it, and after how long.
  void slept(bool event_came, std::chrono::steady_clock::duration slept_for) {
    quick_ = event_came && slept_for <= kQuickSleep;
    if (skip_ > 0) --skip_;
  }

 private:
  bool quick_ = false;
  int misses_ = 0;  // polls in a row that missed
  int skip_ = 0;    // waits left before polling may start again
};

// A hint to the CPU inside a polling loop (lets a sibling hardware thread run, saves power).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace plim
