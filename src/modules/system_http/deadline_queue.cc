/*
 * Runs timer callbacks on one worker thread that sleeps until the earliest deadline. The heap only
 * orders deadlines; the map holds the callbacks and decides which timers are still live. Both
 * change under one mutex, which is released while a callback runs.
 */
#include "modules/system_http/deadline_queue.h"

namespace NodeCompat::SystemHttp {

// thread_ is declared last, so every member run() uses is built before the thread starts.
DeadlineQueue::DeadlineQueue() : thread_([this] { run(); }) {}

DeadlineQueue::~DeadlineQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    timers_.clear();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

DeadlineQueue::TimerId DeadlineQueue::create(uint32_t due_ms, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  if (stopping_) return 0;
  const TimerId id = next_id_++;
  timers_.emplace(id, std::move(callback));
  heap_.emplace(Clock::now() + std::chrono::milliseconds(due_ms), id);
  // The new timer may be due first: a worker sleeping for another 500 ms must wake for
  // create(100).
  changed_.notify_all();
  return id;
}

void DeadlineQueue::remove(TimerId id) {
  if (id == 0) return;
  std::unique_lock lock(mutex_);
  if (timers_.erase(id) > 0) return;  // its heap entry is skipped when it comes due
  if (std::this_thread::get_id() == thread_.get_id()) return;
  callback_done_.wait(lock, [&] { return running_ != id; });
}

void DeadlineQueue::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (heap_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto [due, id] = heap_.top();
    if (!timers_.contains(id)) {
      heap_.pop();
      continue;
    }
    if (Clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    heap_.pop();
    // Taking the timer out and setting running_ under one lock leaves no gap: remove() either
    // erases the timer or sees it running.
    auto node = timers_.extract(id);
    running_ = id;
    lock.unlock();
    node.mapped()();
    node.mapped() = nullptr;  // whatever the callback holds goes before remove() returns
    lock.lock();
    running_ = 0;
    callback_done_.notify_all();
  }
}

}  // namespace NodeCompat::SystemHttp
