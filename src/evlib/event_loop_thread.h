#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "evlib/event_loop.h"

namespace hv {

// Runs one EventLoop on a thread of its own.
class EventLoopThread {
 public:
  // Both return 0 for success; a start functor that fails stops the loop again.
  using Functor = std::function<int()>;

  explicit EventLoopThread(EventLoopPtr loop = nullptr);
  // Stops the loop and joins the thread. On the loop thread itself the thread is detached
  // instead: its body holds what it still needs and ends after the current loop iteration.
  ~EventLoopThread();
  EventLoopThread(const EventLoopThread&) = delete;
  EventLoopThread& operator=(const EventLoopThread&) = delete;

  const EventLoopPtr& loop() { return loop_; }
  hloop_t* hloop() { return loop_->loop(); }
  bool isRunning() { return loop_->isRunning(); }
  int status() const { return status_->load(); }

  // Does nothing while the thread is between starting and stopping or its loop runs. With
  // `wait`, returns once the loop runs or the thread body has already ended.
  void start(bool wait = true, Functor pre = {}, Functor post = {});
  // With `wait`, joins the thread unless called on the loop thread.
  void stop(bool wait = false);
  // Throws std::system_error (resource deadlock) on the loop thread itself.
  void join();

 private:
  static void loop_thread(const EventLoopPtr& loop, const std::shared_ptr<std::atomic<int>>& status,
                          const Functor& pre, const Functor& post);

  EventLoopPtr loop_;
  std::shared_ptr<std::thread> thread_;
  bool owns_loop_ = false;
  // Shared with the thread body, which may outlive this object (see the destructor).
  std::shared_ptr<std::atomic<int>> status_ = std::make_shared<std::atomic<int>>(Status::kNull);
};

using EventLoopThreadPtr = std::shared_ptr<EventLoopThread>;

}  // namespace hv
