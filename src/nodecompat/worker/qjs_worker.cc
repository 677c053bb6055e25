/*
 * Keeps the process-wide table of script workers and carries messages to them and events back to
 * their owners. A worker is admitted and started under the registry lock, takes messages from its
 * own inbox, and reports through one shared event queue that each owner drains by its token.
 * Stopping follows a fixed order: request the close, join the thread, then release the context.
 * Workers are taken out of the table before they are joined, so the registry stays usable during
 * the wait and late events from them are dropped.
 */
#include "nodecompat/worker/qjs_worker.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "engine/script_stop.h"
#include "engine/log_channel.h"
#include "engine/stack_limit.h"
#include "nodecompat/core/wake_registry.h"
#include "nodecompat/worker/worker_log.h"

namespace QjsWorker {

using NodeCompat::Qjs::kLogDebug;
using NodeCompat::Qjs::kLogError;
using NodeCompat::Qjs::kLogWarning;
using NodeCompat::Qjs::Message;

namespace {

// The time a closing worker has, counted from its close request, before joinWithWatchdog logs an
// error.
constexpr auto kWatchdog = std::chrono::seconds(5);
constexpr auto kWatchdogPoll = std::chrono::milliseconds(10);

struct Registry {
  std::mutex mutex;
  // Being in this table is what makes a worker reachable: findWorker and pushEvent treat an erased
  // id as unknown, even while its thread still runs.
  std::unordered_map<int32_t, std::shared_ptr<QjsWorker>> workers;
  std::deque<WorkerEvent> events;
  // Atomic as well as guarded: create reads it once without the lock.
  std::atomic<bool> creation_allowed{true};
  std::atomic<uint32_t> next_worker_id{1};
  std::atomic<uint64_t> next_owner_token{1};
  std::atomic<int32_t> live_count{0};

  // Separate from `mutex`, so copying or installing a hook does not wait for create, which holds
  // `mutex` while it starts a thread.
  std::mutex hooks_mutex;
  QjsWorker::ContextHook context_init_hook;
  QjsWorker::RuntimeProvider runtime_provider;
  std::function<void(int32_t)> loop_end_hook;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: worker threads may outlive statics
  return *r;
}

// A plain integer fits the atomic `close_requested_at`; joinWithWatchdog turns it back into a time
// point of the same clock.
int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Close all, then join all, then finalize all: the workers wind down in parallel.
void stop_all(const std::vector<std::shared_ptr<QjsWorker>>& list) {
  for (const auto& w : list) w->requestClose();
  // Each deadline runs from that worker's own close request, so the waits overlap: if the first
  // join takes 5 s, a second worker that is still running is reported at once.
  for (const auto& w : list) w->joinWithWatchdog();
  for (const auto& w : list) w->finalize();
}

}  // namespace

// Written out because the environment data is copied through copy_environment_data. A field added
// to WorkerConfig must be added here too, or copies will carry its default instead.
WorkerConfig::WorkerConfig(const WorkerConfig& other)
    : owner(other.owner),
      wake_owner(other.wake_owner),
      entry(other.entry),
      base_dir(other.base_dir),
      eval_source(other.eval_source),
      is_eval(other.is_eval),
      worker_data(other.worker_data),
      memory_limit(other.memory_limit),
      stack_size(other.stack_size),
      max_old_generation_size_mb(other.max_old_generation_size_mb),
      max_young_generation_size_mb(other.max_young_generation_size_mb),
      code_range_size_mb(other.code_range_size_mb),
      stack_size_mb(other.stack_size_mb),
      environment_data(NodeCompat::Qjs::copy_environment_data(other.environment_data)),
      allowed_roots(other.allowed_roots) {}

QjsWorker::QjsWorker(int32_t id_, WorkerConfig config_)
    : id(id_), config(std::move(config_)), context_host(std::make_unique<QjsContextHost>()) {
  context_host->label = "nodecompat";
  // fetch_add returns the count before this worker, hence the + 1: the first worker logs 1.
  const int32_t count = registry().live_count.fetch_add(1) + 1;
  log_line(kLogDebug, "live_count=", count, " id=", id, " action=ctor");
}

QjsWorker::~QjsWorker() {
  if (thread.joinable()) {
    log_line(kLogWarning, "worker id=", id, " destroyed while thread joinable, joining");
    thread.join();
    joined = true;
  }
  const int32_t count = registry().live_count.fetch_sub(1) - 1;
  log_line(kLogDebug, "live_count=", count, " id=", id, " action=dtor");
  // Queued messages are destroyed here, and with them the ports they carry are closed.
  inbox.clear();
  context_host.reset();
}

uint64_t QjsWorker::allocateOwnerToken() {
  // A draw never hands out 0, and the counter stays at 0 once it has wrapped, so every
  // later draw fails too.
  std::atomic<uint64_t>& next = registry().next_owner_token;
  // Starting from 1, the first draw returns 1 and leaves 2. A draw of the largest value stores 0,
  // and the next call throws. A failed exchange reloads `token`, so the zero test runs again on
  // the fresh value.
  uint64_t token = next.load();
  do {
    if (token == 0) throw std::overflow_error("worker owner token space exhausted");
  } while (!next.compare_exchange_weak(token, token + 1));
  return token;
}

uint32_t QjsWorker::create(const WorkerConfig& config) {
  Registry& r = registry();
  if (config.owner == 0 || config.wake_owner == nullptr) {
    throw std::invalid_argument("WorkerConfig requires a valid owner and wake_owner");
  }
  // An early refusal that spends no id and builds no worker; the check under the lock below is the
  // one that decides.
  if (!r.creation_allowed.load()) {
    log_line(kLogWarning, "create worker blocked (app quitting) entry=", config.entry);
    throw std::runtime_error("Worker creation blocked (app quitting)");
  }
  const uint32_t id = r.next_worker_id.fetch_add(1);
  auto worker = std::make_shared<QjsWorker>(static_cast<int32_t>(id), config);
  // The lock is released before `worker` goes on any failure: a destroyed worker frees
  // its inbox, and no message is destroyed under a registry lock.
  std::lock_guard lock(r.mutex);
  // shutdownAll clears the flag under this same lock, so a worker is either registered in time to
  // be stopped by it or refused here.
  if (!r.creation_allowed.load()) {
    log_line(kLogWarning, "create worker blocked at admission (app quitting) entry=", config.entry);
    throw std::runtime_error("Worker creation blocked (app quitting)");
  }
  // Registered before the thread starts, and the lock is held until create returns, so an event
  // pushed early by the new worker waits and then finds its entry.
  if (!r.workers.emplace(worker->id, worker).second) throw std::runtime_error("Worker id collision");
  bool started = false;
  try {
    started = worker->start();
  } catch (...) {
    r.workers.erase(worker->id);
    throw;
  }
  if (!started) {
    r.workers.erase(worker->id);
    throw std::runtime_error("Worker failed to start");
  }
  return id;
}

std::shared_ptr<QjsWorker> QjsWorker::findWorker(uint64_t owner, int32_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.workers.find(id);
  // A wrong owner gets the same answer as an unknown id, so one owner cannot address another's
  // worker.
  if (it == r.workers.end() || it->second->config.owner != owner) return nullptr;
  return it->second;
}

void QjsWorker::closeWorker(uint64_t owner, int32_t id) {
  if (std::shared_ptr<QjsWorker> worker = findWorker(owner, id)) worker->requestClose();
}

void QjsWorker::releaseWorker(uint64_t owner, int32_t id) {
  Registry& r = registry();
  std::shared_ptr<QjsWorker> worker;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.workers.find(id);
    if (it == r.workers.end() || it->second->config.owner != owner) return;
    // Moved out of the table so that the join below runs without the registry lock.
    worker = std::move(it->second);
    r.workers.erase(it);
  }
  // This does not ask the worker to close. Without an earlier request the join simply lasts until
  // the thread ends.
  if (!worker->joined) worker->joinWithWatchdog();
  worker->finalize();
}

void QjsWorker::stopOwnerWorkers(uint64_t owner) {
  Registry& r = registry();
  std::vector<std::shared_ptr<QjsWorker>> stopped;
  std::deque<WorkerEvent> purged;  // destroyed after the unlock
  {
    std::lock_guard lock(r.mutex);
    for (auto it = r.workers.begin(); it != r.workers.end();) {
      if (it->second->config.owner == owner) {
        stopped.push_back(std::move(it->second));
        it = r.workers.erase(it);
      } else {
        ++it;
      }
    }
    std::deque<WorkerEvent> kept;
    // Purging under the same lock that unregisters the workers leaves no gap: a later pushEvent
    // finds no entry and queues nothing. Other owners' events keep their order.
    for (WorkerEvent& event : r.events) (event.owner == owner ? purged : kept).push_back(std::move(event));
    r.events.swap(kept);
  }
  stop_all(stopped);
}

void QjsWorker::shutdownAll() {
  Registry& r = registry();
  std::vector<std::shared_ptr<QjsWorker>> stopped;
  {
    std::lock_guard lock(r.mutex);
    r.creation_allowed.store(false);
    for (auto& [id, worker] : r.workers) stopped.push_back(std::move(worker));
    r.workers.clear();
  }
  stop_all(stopped);
  // The workers left the table before they were stopped, so they can add nothing more to the
  // queue. The swap lets the events be destroyed after the unlock.
  std::deque<WorkerEvent> purged;
  {
    std::lock_guard lock(r.mutex);
    purged.swap(r.events);
  }
}

void QjsWorker::requestCloseAll() {
  Registry& r = registry();
  std::vector<std::shared_ptr<QjsWorker>> all;
  {
    std::lock_guard lock(r.mutex);
    // The copied pointers keep each worker alive if another thread releases it before its turn
    // below.
    for (const auto& [id, worker] : r.workers) all.push_back(worker);
  }
  for (const auto& worker : all) worker->requestClose();
}

void QjsWorker::setCreationAllowed(bool allowed) {
  Registry& r = registry();
  // The lock keeps the switch from changing between create's second check and its registration.
  std::lock_guard lock(r.mutex);
  r.creation_allowed.store(allowed);
}

bool QjsWorker::creationAllowed() { return registry().creation_allowed.load(); }

void QjsWorker::setContextInitHook(ContextHook hook) {
  Registry& r = registry();
  std::lock_guard lock(r.hooks_mutex);
  r.context_init_hook = std::move(hook);
}

void QjsWorker::setRuntimeProvider(RuntimeProvider provider) {
  Registry& r = registry();
  std::lock_guard lock(r.hooks_mutex);
  r.runtime_provider = std::move(provider);
}

void QjsWorker::setLoopEndHookForTesting(std::function<void(int32_t)> hook) {
  Registry& r = registry();
  std::lock_guard lock(r.hooks_mutex);
  r.loop_end_hook = std::move(hook);
}

void QjsWorker::postToWorker(uint64_t owner, int32_t id, Message message) {
  if (std::shared_ptr<QjsWorker> worker = findWorker(owner, id)) worker->enqueueMessage(std::move(message));
  // otherwise `message` goes here, outside every lock, closing any port it carries
}

void QjsWorker::pushEvent(WorkerEvent event) {
  Registry& r = registry();
  JSContext* wake = nullptr;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.workers.find(event.worker_id);
    // The wake context is read while the entry is known to exist, and stays null for a dropped
    // event, so nobody is woken for nothing.
    if (event.owner != 0 && it != r.workers.end() && it->second->config.owner == event.owner) {
      wake = it->second->config.wake_owner;
      r.events.push_back(std::move(event));
    }
  }
  if (wake) NodeCompat::wake_context(wake);
  // a dropped event goes here, after the unlock
}

std::vector<WorkerEvent> QjsWorker::takeEvents(uint64_t owner) {
  Registry& r = registry();
  std::vector<WorkerEvent> taken;
  std::lock_guard lock(r.mutex);
  // Without a match the queue is left as it is, not rebuilt.
  if (std::none_of(r.events.begin(), r.events.end(), [&](const WorkerEvent& e) { return e.owner == owner; })) {
    return taken;
  }
  // Both halves keep their order: from A1, B1, A2 a call for A returns A1, A2 and leaves B1.
  std::deque<WorkerEvent> kept;
  for (WorkerEvent& event : r.events) {
    if (event.owner == owner) {
      taken.push_back(std::move(event));
    } else {
      kept.push_back(std::move(event));
    }
  }
  r.events.swap(kept);
  return taken;
}

bool QjsWorker::hasEvents(uint64_t owner) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return std::any_of(r.events.begin(), r.events.end(), [&](const WorkerEvent& e) { return e.owner == owner; });
}

size_t QjsWorker::thread_stack_size() const {
  // The engine's own stack limit must stay inside the real stack, with room for the
  // native frames below the engine's check, or deep recursion overflows natively instead
  // of raising a RangeError.
  constexpr uint64_t kMargin = 1ull << 20;
  // For a script stack of 8 MiB the second operand is 9 MiB; the larger of that and the default
  // thread size is used.
  return static_cast<size_t>(std::max<uint64_t>(kScriptThreadStackSize, config.stack_size + kMargin));
}

bool QjsWorker::start() {
  if (thread.joinable()) return false;
  // The thread holds its own reference, so the worker outlives its removal from the registry for
  // as long as threadMain runs.
  std::shared_ptr<QjsWorker> self = shared_from_this();
  thread = plim::start_thread(thread_stack_size(), [self]() mutable {
    self->threadMain();
    self.reset();
  });
  return true;
}

void QjsWorker::requestClose() {
  bool expected = false;
  // Only the first caller goes on, so the close time is set once and a single quit message is
  // queued.
  if (!close_requested.compare_exchange_strong(expected, true)) return;
  qjs::request_stop(&close_requested);  // wakes the worker's Atomics.wait
  close_requested_at.store(steady_now_ns());
  log_line(kLogDebug, "close_requested worker id=", id, " tid=", thread_id.load(), " queue_size=", queueSize());
  // The quit message goes behind whatever is already queued. Queuing it also takes the inbox mutex
  // and notifies, so a sleeping worker cannot miss the flag set above without that mutex.
  Message quit;
  quit.quit = true;
  enqueueMessage(std::move(quit));
}

void QjsWorker::joinWithWatchdog() {
  if (!thread.joinable()) {
    joined = true;
    return;
  }
  // The deadline only decides when the error is logged; the join after it waits however long the
  // thread needs. With no close request there is no start time to count from, so the polling is
  // skipped.
  if (close_requested.load()) {
    const auto deadline =
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(close_requested_at.load())) + kWatchdog;
    while (!exited.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kWatchdogPoll);
    if (!exited.load()) {
      log_line(kLogError, "shutdown watchdog timeout worker id=", id, " tid=", thread_id.load(), " waited=",
               kWatchdog.count(), "s");
    }
  }
  thread.join();
  joined = true;
}

void QjsWorker::finalize() {
  if (!joined && thread.joinable()) {
    log_line(kLogWarning, "destroy before join, auto-joining worker id=", id, " tid=", thread_id.load());
    joinWithWatchdog();
  }
  // Releasing the context comes after the join, when the worker thread can no longer be using it.
  if (context_host) context_host->release_context();
  log_line(kLogDebug, "destroyed worker id=", id, " tid=", thread_id.load());
}

void QjsWorker::enqueueMessage(Message message) {
  {
    std::lock_guard lock(mutex);
    inbox.push_back(std::move(message));
  }
  // Signalled after the unlock, so the woken thread does not run straight into a held mutex.
  poller.signal();
  cv.notify_one();
}

bool QjsWorker::waitForMessage(Message& out, int32_t timeout_ms) {
  // Done before the lock is taken, so senders can still fill the inbox meanwhile. A timeout of 0
  // neither polls nor sleeps and only looks at the inbox.
  if (timeout_ms != 0) poller.before_sleep();
  std::unique_lock lock(mutex);
  // Tested under the mutex before sleeping, so a message or wake that arrived just before the wait
  // is not lost.
  auto ready = [&] { return close_requested.load() || wake_pending || !inbox.empty(); };
  if (timeout_ms < 0) {
    cv.wait(lock, ready);
    poller.after_sleep(true);
  } else if (timeout_ms > 0) {
    poller.after_sleep(cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready));
  }
  // Cleared even when a message is returned, so several wakes, or a wake together with a message,
  // end only one wait.
  wake_pending = false;
  if (inbox.empty()) return false;
  out = std::move(inbox.front());
  inbox.pop_front();
  return true;
}

size_t QjsWorker::queueSize() {
  std::lock_guard lock(mutex);
  return inbox.size();
}

void QjsWorker::wakeWorker() {
  {
    std::lock_guard lock(mutex);
    // The flag remembers a wake that comes while the worker is busy; its next wait then returns at
    // once.
    wake_pending = true;
  }
  poller.signal();
  cv.notify_one();
}

namespace detail {
// The two hooks as the worker thread copies them at its start.
std::pair<QjsWorker::ContextHook, QjsWorker::RuntimeProvider> copy_hooks() {
  Registry& r = registry();
  std::lock_guard lock(r.hooks_mutex);
  // Copies let the worker call the hooks without holding the lock; replacing a hook later does not
  // affect copies already taken.
  return {r.context_init_hook, r.runtime_provider};
}
std::function<void(int32_t)> loop_end_hook() {
  Registry& r = registry();
  std::lock_guard lock(r.hooks_mutex);
  return r.loop_end_hook;
}
}  // namespace detail

}  // namespace QjsWorker
