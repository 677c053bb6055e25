#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modules/system_http/deadline_queue.h"
#include "modules/system_http/system_http_proxy.h"
#include "modules/system_http/system_http_request.h"

#include <curl/curl.h>

namespace NodeCompat::SystemHttp {

// The in-flight request count shared by the transport and every live request.
struct Slots {
  static constexpr uint64_t kLimit = 32;
  std::atomic<uint64_t> count{0};
  bool try_take();
};

// A taken slot, given back when the request's state goes.
class SlotLease {
 public:
  explicit SlotLease(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
  ~SlotLease() { slots_->count.fetch_sub(1); }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;

 private:
  std::shared_ptr<Slots> slots_;
};

// The shared state of one request: its handle, the queue, the worker performing it and
// the deadline timer (weakly) all refer to it. Lock order: the I/O mutex may be held
// while the state mutex is taken, never the reverse.
class RequestState : public std::enable_shared_from_this<RequestState> {
 public:
  RequestState(RequestOptions options, CompletionCallback callback, ProxyEnvironment environment);

  // The first completion wins; later ones are discarded. With `notify` the completion
  // callback runs, outside the state mutex.
  void complete(Result result, bool notify);
  void fail(const std::string& code, const std::string& message, bool notify);
  // Completes with "ERR_CANCELLED" silently, after any callback running elsewhere.
  void cancel();
  // Aborts the transfer in progress: the worker sees it at once and lets the transfer go.
  void close_handles();
  void cancel_deadline();
  bool is_completed();
  bool is_ready();
  Result take_result();

  const RequestOptions options;  // timeoutMs clamped to 1..30,000
  const ProxyEnvironment environment;
  const std::chrono::steady_clock::time_point deadline;

  // Guarded by state_mutex.
  std::mutex state_mutex;
  std::condition_variable done;
  bool completed = false;
  bool taken = false;
  bool callbackRunning = false;
  std::thread::id callbackThread;
  CompletionCallback callback;
  std::string proxySource;
  Result result;
  std::optional<SlotLease> slot;  // given back when the caller drops its handle
  std::shared_ptr<DeadlineQueue> deadlines;
  DeadlineQueue::TimerId deadlineTimer = 0;

  // Guarded by io_mutex: the worker's transfer, and whether it was closed.
  std::mutex io_mutex;
  CURLM* multi = nullptr;  // the performing worker's, while the transfer is open
  bool handleClosed = false;
};

// The process-wide transport: four workers taking requests first in, first out.
class Transport {
 public:
  static constexpr int kWorkers = 4;

  static Transport& instance();
  ~Transport();  // shutdown
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // False once shutdown has begun.
  bool enqueue(const std::shared_ptr<RequestState>& state);
  const std::shared_ptr<Slots>& slots() const { return slots_; }
  const std::shared_ptr<DeadlineQueue>& deadlines() const { return deadlines_; }
  // Fails every live request silently, then stops and joins the workers.
  void shutdown();

 private:
  Transport();
  void worker_main();

  std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
  std::shared_ptr<DeadlineQueue> deadlines_ = std::make_shared<DeadlineQueue>();
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::shared_ptr<RequestState>> queue_;
  std::vector<std::weak_ptr<RequestState>> live_;
  bool shuttingDown_ = false;
  std::vector<std::thread> workers_;
};

// Runs one request on a worker through `multi`, the worker's own transfer driver.
void perform_request(const std::shared_ptr<RequestState>& state, CURLM* multi);

}  // namespace NodeCompat::SystemHttp
