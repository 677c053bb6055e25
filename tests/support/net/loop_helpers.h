#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <utility>

#include "evlib/event_loop_thread.h"

namespace net_testing {

// Runs `fn` on the loop's thread and waits for it to return. It runs after everything queued
// on the loop before the call, so `run_on(loop, [] {})` is a turn of the loop.
template <typename F>
void run_on(hv::EventLoop& loop, F fn) {
  std::promise<void> done;
  loop.queueInLoop([&] {
    fn();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready) << "the loop is stuck";
}

template <typename F>
void run_on(hv::EventLoopThread& t, F fn) {
  run_on(*t.loop(), std::move(fn));
}

// Holds `loop` on a task that waits for the test: whatever the test queues on the loop before
// release() is taken only after it, in the order it was queued, so the loop cannot act on the
// first item before the test has queued the last. The hold ends with the object too, so a
// failed assertion never leaves the loop stuck.
class LoopHold {
 public:
  explicit LoopHold(hv::EventLoop& loop) {
    loop.queueInLoop([gate = open_.get_future().share()] { gate.wait(); });
  }
  LoopHold(const LoopHold&) = delete;
  LoopHold& operator=(const LoopHold&) = delete;
  ~LoopHold() { release(); }

  void release() {
    if (released_) return;
    released_ = true;
    open_.set_value();
  }

 private:
  std::promise<void> open_;
  bool released_ = false;
};

// The value of `f`, failing the test when it takes longer than `seconds`.
template <typename T>
T wait_value(std::future<T>& f, int seconds = 60) {
  if (f.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    return T{};
  }
  return f.get();
}

// An integer socket option of `fd`, or -1 when it cannot be read.
inline int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt(fd, level, name, &value, &len);
  return value;
}

}  // namespace net_testing
