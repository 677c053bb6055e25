/*
 * Runs the script world on a thread of its own while the caller's thread waits for results.
 * before_init starts that thread and blocks until logic_main reports the start; afterwards the
 * thread turns the dispatch until quit_ is set and tears it down itself. mutex_ guards quit_,
 * started_ and start_reported_, and cv_ announces both the start report and the quit.
 */
#include "headless_frontend.h"

#include <chrono>
#include <exception>

#include "script/plim_script_dispatch.h"

bool HeadlessFrontend::before_init(const plim::FrontendContext& context) {
  // The context is stored before the thread exists, because logic_main reads it without the lock.
  context_ = context;
  logic_ = std::thread([this] { logic_main(); });
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return start_reported_; });
  return started_;
}

void HeadlessFrontend::logic_main() {
  bool started = false;
  try {
    started = context_.start_script && context_.start_script();
  } catch (const std::exception&) {
    started = false;
  }
  plim::PlimScriptDispatch* dispatch = context_.script_dispatch;
  // As the window's front end does: an init that fails fails the start.
  if (started && !dispatch->owner_init()) started = false;
  if (started) {
    dispatch->owner_run_loop();
    script_ready_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = started;
    start_reported_ = true;
  }
  cv_.notify_all();
  if (started) {
    constexpr auto kTurn = std::chrono::milliseconds(8);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
      // The turn runs unlocked because request_quit takes the same mutex; a quit requested from
      // within a turn would otherwise deadlock.
      lock.unlock();
      dispatch->owner_update(0.008f);
      dispatch->owner_pump_pending_jobs();
      if (context_.poll_script_exit) context_.poll_script_exit();
      lock.lock();
      cv_.wait_for(lock, kTurn, [this] { return quit_; });
    }
  }
  // A failed start skips the loop but still comes through this teardown.
  dispatch->owner_shutdown();
  if (!dispatch->owner_post_shutdown() && context_.on_script_teardown_failed) context_.on_script_teardown_failed();
}

void HeadlessFrontend::run_main_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return quit_; });
}

void HeadlessFrontend::request_quit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
}

void HeadlessFrontend::shutdown() {
  request_quit();
  if (logic_.joinable()) logic_.join();
}
