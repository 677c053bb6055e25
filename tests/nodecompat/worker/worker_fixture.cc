/*
 * Gives tests a QuickJS context living on a thread of its own and feeds it work from other
 * threads. call() queues a closure and blocks until it has run; eval() and wait_until() are built
 * on it. On the context's thread, run() swaps the queue out, runs the closures with the mutex
 * released and then pumps the context's loop. tasks_, woken_ and stop_ are guarded by mutex_, and
 * the context is created and released on the thread that uses it.
 */
#include "worker_fixture.h"

#include <future>
#include <mutex>

#include "engine/engine_hooks.h"
#include "engine/value_to_string.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/wake_registry.h"
#include "nodecompat/install/node_compat_install.h"
#include "support/eventually.h"

namespace worker_testing {

namespace {

void install_hooks_once() {
  static std::once_flag once;
  std::call_once(once, [] { set_engine_hooks(NodeCompat::Qjs::node_compat_engine_hooks()); });
}

}  // namespace

std::string eval_text(qjs::Context& c, const std::string& source) {
  try {
    return NodeCompat::Qjs::value_to_string(c.eval(source, "<test>"));
  } catch (const qjs::exception&) {
    return "throws " + NodeCompat::Qjs::value_to_string(c.getException());
  }
}

ContextThread::ContextThread(std::string label) : label_(std::move(label)) {
  install_hooks_once();
  // The constructor waits on this, so context_ and ctx_ are set before a caller can use them.
  std::promise<void> ready;
  thread_ = std::thread([this, &ready] {
    QjsContextHost host;
    QjsRuntimeOptions options;
    options.label = label_;
    host.create(options);
    context_ = host.context;
    ctx_ = context_->ctx;
    NodeCompat::Qjs::bind_loop_context(context_);
    NodeCompat::register_wake_callback(ctx_, [this] {
      std::lock_guard lock(mutex_);
      woken_ = true;
      cv_.notify_one();
    });
    ready.set_value();
    run();
    NodeCompat::unregister_wake_callback(ctx_);
    context_.reset();
    host.release_context();
  });
  ready.get_future().wait();
}

ContextThread::~ContextThread() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void ContextThread::run() {
  const NodeCompat::Qjs::MicrotaskBudget budget;
  for (;;) {
    std::deque<std::function<void()>> tasks;
    {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_ || woken_ || !tasks_.empty(); });
      // Stop wins over queued work: whatever is still in tasks_ is dropped unrun.
      if (stop_) return;
      tasks.swap(tasks_);
      woken_ = false;
    }
    for (auto& task : tasks) task();
    // The cap of 100 turns lets the thread get back to tasks_ and stop_ even when the loop reports
    // work left every time.
    for (int turn = 0; turn < 100; ++turn) {
      if (!(NodeCompat::Qjs::pump_context(context_, budget) & NodeCompat::Qjs::kTurnWorkRemains)) break;
    }
  }
}

void ContextThread::call(const std::function<void(qjs::Context&)>& task) {
  std::promise<void> done;
  {
    std::lock_guard lock(mutex_);
    // The captured references stay valid because call() waits for done. Called from the context's
    // own thread it would wait for itself.
    tasks_.push_back([&] {
      task(*context_);
      done.set_value();
    });
  }
  cv_.notify_one();
  done.get_future().wait();
}

std::string ContextThread::eval(const std::string& source) {
  std::string out;
  call([&](qjs::Context& c) { out = eval_text(c, source); });
  return out;
}

bool ContextThread::wait_until(const std::string& condition, std::chrono::milliseconds timeout) {
  // A condition that throws gives "throws ..." rather than "true", so it counts as not yet met.
  return testing_support::eventually([&] { return eval("!!(" + condition + ")") == "true"; }, timeout);
}

}  // namespace worker_testing
