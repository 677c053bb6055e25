#pragma once

#include <quickjs.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/qjs.h"
#include "engine/qjs_context_host.h"

namespace worker_testing {

// A context with the whole Node layer on a thread of its own, as a worker has one: tasks
// run there in order, and between tasks the thread turns the context's loop whenever it
// is woken (or every few milliseconds).
class ContextThread {
 public:
  explicit ContextThread(std::string label = "test");
  ~ContextThread();
  ContextThread(const ContextThread&) = delete;
  ContextThread& operator=(const ContextThread&) = delete;

  // Runs `task` on the context's thread and waits for it.
  void call(const std::function<void(qjs::Context&)>& task);
  // Evaluates a global script there: its completion value as text, or "throws <text>".
  std::string eval(const std::string& source);
  // Evaluates `condition` there, turning the loop in between, until it is true; false
  // after `timeout`.
  bool wait_until(const std::string& condition, std::chrono::milliseconds timeout = std::chrono::minutes(1));

  JSContext* ctx() const { return ctx_; }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool woken_ = false;
  bool stop_ = false;
  JSContext* ctx_ = nullptr;
  std::shared_ptr<qjs::Context> context_;
  std::string label_;
  std::thread thread_;
};

// The completion value of a script evaluated in `c`, as text, or "throws <text>".
std::string eval_text(qjs::Context& c, const std::string& source);

}  // namespace worker_testing
