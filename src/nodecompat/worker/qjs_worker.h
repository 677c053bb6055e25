#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/plim_thread.h"
#include "engine/qjs_context_host.h"
#include "engine/qjs_fwd.h"
#include "nodecompat/core/wake_poller.h"
#include "nodecompat/worker/message.h"
#include "nodecompat/worker/worker_config.h"
#include "nodecompat/worker/worker_event.h"

// The worker registry: every live script worker of the process, each an engine context
// on a thread of its own, with its inbox, the process-wide queue of worker events towards
// their owners, the admission switch and the hooks through which the host customises
// every worker context.
//
// Locks: the registry mutex (registry, admission, event queue), the hooks mutex and each
// worker's own mutex (inbox, wake flag). No thread holds two of them at once, none is held
// while script runs or a context is woken, and no message is destroyed under one (a
// destroyed message closes the ports it carries, which takes the port registry's lock).
namespace QjsWorker {

class QjsWorker : public std::enable_shared_from_this<QjsWorker> {
 public:
  using ContextHook = std::function<void(const std::shared_ptr<qjs::Context>&)>;
  using RuntimeProvider = std::function<std::shared_ptr<qjs::Runtime>()>;

  QjsWorker(int32_t id, WorkerConfig config);
  ~QjsWorker();
  QjsWorker(const QjsWorker&) = delete;
  QjsWorker& operator=(const QjsWorker&) = delete;

  // --- the registry ---
  // The next owner token (tokens start at 1). Throws std::overflow_error "worker owner
  // token space exhausted" once the counter has wrapped around to 0.
  static uint64_t allocateOwnerToken();
  // Creates, registers and starts a worker; returns its id. Throws on failure, leaving
  // nothing registered.
  static uint32_t create(const WorkerConfig& config);
  static std::shared_ptr<QjsWorker> findWorker(uint64_t owner, int32_t id);
  static void closeWorker(uint64_t owner, int32_t id);
  // After the owner has delivered the worker's exit: unregisters, joins and finalizes it.
  static void releaseWorker(uint64_t owner, int32_t id);
  // The teardown of one owning context: stops its workers and drops its queued events.
  static void stopOwnerWorkers(uint64_t owner);
  // Switches creation off, stops every worker and drops every queued event.
  static void shutdownAll();
  // Asks every registered worker to close; they stay registered and report their exits.
  static void requestCloseAll();
  static void setCreationAllowed(bool allowed);
  static bool creationAllowed();
  static void setContextInitHook(ContextHook hook);
  static void setRuntimeProvider(RuntimeProvider provider);

  // --- the queues ---
  // Queues the message for the worker, if it is registered under this owner; otherwise
  // the message goes (and with it any port it carries).
  static void postToWorker(uint64_t owner, int32_t id, NodeCompat::Qjs::Message message);
  // Queues the event for its owner and wakes the owner, when the worker is registered
  // under that owner; otherwise drops it.
  static void pushEvent(WorkerEvent event);
  static std::vector<WorkerEvent> takeEvents(uint64_t owner);
  static bool hasEvents(uint64_t owner);

  // Runs on the worker thread after its turn loop has ended, before the teardown; lets a
  // test hold a worker in native code. Empty by default.
  static void setLoopEndHookForTesting(std::function<void(int32_t id)> hook);

  // --- one worker ---
  bool start();
  void requestClose();
  void joinWithWatchdog();
  void finalize();

  void enqueueMessage(NodeCompat::Qjs::Message message);
  // The worker thread's only wait: true with the first inbox message, false on a wake, a
  // close request or the timeout (negative: none). Clears the wake flag.
  bool waitForMessage(NodeCompat::Qjs::Message& out, int32_t timeout_ms);
  size_t queueSize();
  void wakeWorker();

  const int32_t id;
  const WorkerConfig config;
  std::unique_ptr<QjsContextHost> context_host;
  std::atomic<uint32_t> thread_id{0};
  std::atomic<bool> close_requested{false};
  std::atomic<bool> exited{false};
  bool joined = false;
  std::atomic<int64_t> close_requested_at{0};

 private:
  void threadMain();
  size_t thread_stack_size() const;

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<NodeCompat::Qjs::Message> inbox;
  bool wake_pending = false;
  NodeCompat::WakePoller poller;  // the worker thread's poll before it sleeps
  plim::SizedThread thread;
};

namespace detail {
// The two hooks as a worker thread copies them at its start.
std::pair<QjsWorker::ContextHook, QjsWorker::RuntimeProvider> copy_hooks();
std::function<void(int32_t)> loop_end_hook();
}  // namespace detail


}  // namespace QjsWorker
