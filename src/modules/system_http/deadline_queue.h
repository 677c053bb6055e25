#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

namespace NodeCompat::SystemHttp {

// One-shot timers served by one thread over a steady-clock heap. A callback runs on that
// thread, outside the queue's lock, so it may create and remove timers itself.
class DeadlineQueue {
 public:
  using TimerId = uint64_t;

  DeadlineQueue();
  // Stops the thread; timers that have not fired never fire.
  ~DeadlineQueue();
  DeadlineQueue(const DeadlineQueue&) = delete;
  DeadlineQueue& operator=(const DeadlineQueue&) = delete;

  // Fires `callback` once, `due_ms` from now. 0 when the queue no longer runs timers.
  TimerId create(uint32_t due_ms, std::function<void()> callback);
  // Forgets a timer that has not fired. When its callback is running on another thread,
  // waits until it has returned; from inside that callback it returns at once, so a
  // callback can remove its own timer without waiting for itself.
  void remove(TimerId id);

 private:
  using Clock = std::chrono::steady_clock;
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable callback_done_;
  std::map<TimerId, std::function<void()>> timers_;
  std::priority_queue<std::pair<Clock::time_point, TimerId>, std::vector<std::pair<Clock::time_point, TimerId>>,
                      std::greater<>>
      heap_;
  TimerId next_id_ = 1;
  TimerId running_ = 0;  // the timer whose callback runs now
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace NodeCompat::SystemHttp
