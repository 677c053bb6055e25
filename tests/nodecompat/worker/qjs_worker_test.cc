// The worker registry: ids and owner tokens, admission, the purge of an owner's events,
// the shutdown watchdog, and ports carried by messages that never arrive.
#include "nodecompat/worker/qjs_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/log_channel.h"
#include "worker_fixture.h"
#include "support/eventually.h"

namespace {

using QjsWorker::WorkerConfig;
using Registry = QjsWorker::QjsWorker;

// Collects the "[QjsWorker]" lines while it lives.
class LogCapture {
 public:
  // The hook keeps a bare pointer to this object, so the destructor has to take it out again.
  LogCapture() { NodeCompat::Qjs::set_log_hook(&LogCapture::hook, this); }
  ~LogCapture() { NodeCompat::Qjs::set_log_hook(nullptr, nullptr); }

  bool has(const std::string& part) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void hook(int, std::string_view text, void* self) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard lock(capture->mutex_);
    // The view is copied into a string of its own, because the text need not outlive the call. The
    // lock lets lines arrive from another thread while has() searches.
    capture->lines_.emplace_back(text);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Builds a worker that runs `source` directly; the entry is then just a label. Tests pass a zero
// owner or a null wake_owner to get a configuration that is refused.
WorkerConfig eval_config(uint64_t owner, JSContext* wake_owner, std::string source) {
  WorkerConfig config;
  config.owner = owner;
  config.wake_owner = wake_owner;
  config.entry = "[worker eval]";
  config.is_eval = true;
  config.eval_source = std::move(source);
  return config;
}

TEST(QjsWorkerRegistry, IdsTokensAndAdmission) {
  worker_testing::ContextThread owner;
  // An invalid configuration fails before an id is drawn.
  EXPECT_THROW(Registry::create(eval_config(0, owner.ctx(), "0")), std::invalid_argument);
  EXPECT_THROW(Registry::create(eval_config(5, nullptr, "0")), std::invalid_argument);
  const uint64_t token = Registry::allocateOwnerToken();
  // The exact numbers here and below hold only if no earlier test in the same process has drawn a
  // token or an id.
  EXPECT_EQ(token, 1u);
  // Id 1 shows that the two refused configurations used up none.
  EXPECT_EQ(Registry::create(eval_config(token, owner.ctx(), "0")), 1u);

  // shutdownAll leaves creation blocked until setCreationAllowed(true) is called, so without that
  // call later tests in this process could not create workers.
  Registry::shutdownAll();
  try {
    Registry::create(eval_config(token, owner.ctx(), "0"));
    FAIL() << "creation after shutdownAll";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Worker creation blocked (app quitting)");
  }
  EXPECT_FALSE(Registry::creationAllowed());
  Registry::setCreationAllowed(true);
  // The blocked attempt drew no id either, so this one is 2 and not 3.
  EXPECT_EQ(Registry::create(eval_config(token, owner.ctx(), "0")), 2u);
  Registry::stopOwnerWorkers(token);
}

TEST(QjsWorkerRegistry, StopOwnerWorkersPurgesQueuedEvents) {
  worker_testing::ContextThread owner;
  const uint64_t mine = Registry::allocateOwnerToken();
  const uint64_t other = Registry::allocateOwnerToken();
  const char* poster = "require('worker_threads').parentPort.postMessage(1);";
  const auto id = static_cast<int32_t>(Registry::create(eval_config(mine, owner.ctx(), poster)));
  Registry::create(eval_config(other, owner.ctx(), poster));
  // Both owners must have events queued before the purge, or the checks after it would prove
  // nothing.
  ASSERT_TRUE(testing_support::eventually([&] { return Registry::hasEvents(mine) && Registry::hasEvents(other); }));
  Registry::stopOwnerWorkers(mine);
  EXPECT_FALSE(Registry::hasEvents(mine));
  EXPECT_EQ(Registry::findWorker(mine, id), nullptr);
  // The other owner's events stay, in order, and end with the exit.
  std::vector<int32_t> kinds;
  // takeEvents removes what it returns and the events may come in several batches, so the kinds
  // are gathered across polls until the exit is last.
  ASSERT_TRUE(testing_support::eventually([&] {
    for (auto& e : Registry::takeEvents(other)) kinds.push_back(e.kind);
    return !kinds.empty() && kinds.back() == QjsWorker::WorkerEvent::kExit && kinds.front() == 0;
  }));
  Registry::stopOwnerWorkers(other);
}

TEST(QjsWorkerRegistry, WatchdogLogsAndStillJoins) {
  LogCapture log;
  worker_testing::ContextThread owner;
  const uint64_t token = Registry::allocateOwnerToken();
  std::atomic<bool> held_done{false};
  // The hook holds the end of the worker's loop for 6 seconds, one more than the 5 the watchdog
  // waits before it logs.
  Registry::setLoopEndHookForTesting([&](int32_t) {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    held_done = true;
  });
  // The one-minute timer keeps the worker running, so it is closeWorker that ends it.
  const auto id = static_cast<int32_t>(Registry::create(eval_config(token, owner.ctx(), "setTimeout(() => {}, 60000)")));
  const auto started = std::chrono::steady_clock::now();
  Registry::closeWorker(token, id);
  Registry::stopOwnerWorkers(token);
  // This is set only after the full 6 seconds, so stopOwnerWorkers went on waiting for the thread
  // after the watchdog had logged.
  EXPECT_TRUE(held_done);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(log.has("[QjsWorker] shutdown watchdog timeout worker id=" + std::to_string(id)));
  EXPECT_TRUE(log.has("waited=5s"));
  EXPECT_TRUE(log.has("[QjsWorker] destroyed worker id=" + std::to_string(id)));
  // The hook refers to a local variable of this test and must not stay installed after it.
  Registry::setLoopEndHookForTesting({});
}

TEST(QjsWorkerRegistry, InboxWaitRules) {
  // The context pointer is a made-up address that only has to be non-null; it must not be
  // dereferenced, so the worker is built directly and not started.
  WorkerConfig config = eval_config(1, reinterpret_cast<JSContext*>(0x1), "");
  auto worker = std::make_shared<Registry>(7, config);  // never started
  NodeCompat::Qjs::Message out;
  // A timeout of 0 only looks: with an empty inbox it returns false at once.
  EXPECT_FALSE(worker->waitForMessage(out, 0));
  // The wake comes before the wait begins, so it has to be remembered, not just signalled to a
  // thread already waiting.
  worker->wakeWorker();
  const auto before = std::chrono::steady_clock::now();
  // A wake ends the wait without a message, long before its minute is up.
  EXPECT_FALSE(worker->waitForMessage(out, 60000));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  NodeCompat::Qjs::Message one;
  one.bytes = {1};
  worker->enqueueMessage(std::move(one));
  EXPECT_TRUE(worker->waitForMessage(out, 0));
  EXPECT_EQ(out.bytes, std::vector<uint8_t>{1});
  worker->requestClose();
  worker->requestClose();  // the second request queues nothing
  // One entry is left: the message was taken above, and the two close requests queued a single
  // quit record.
  EXPECT_EQ(worker->queueSize(), 1u);
  EXPECT_TRUE(worker->waitForMessage(out, -1));
  EXPECT_TRUE(out.quit);
  EXPECT_FALSE(worker->waitForMessage(out, -1));  // closing: returns at once when empty
  // Joining must also work for a worker that has no running thread, and still mark it as joined.
  worker->joinWithWatchdog();
  EXPECT_TRUE(worker->joined);
}

}  // namespace
