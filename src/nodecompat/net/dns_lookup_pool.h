#pragma once

// The threads that run blocking name lookups: a fixed number, started on first use, taking
// jobs strictly in the order they were queued. A lookup occupies its thread for as long as
// the system resolver blocks, so a burst of lookups waits in the queue instead of starting
// a thread each. Jobs are filed under an owner so that an owner that goes can withdraw the
// ones that have not started.

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace NodeCompat {

class DnsLookupPool {
 public:
  using Owner = const void*;

  static constexpr size_t kThreads = 4;

  explicit DnsLookupPool(size_t threads = kThreads);
  // Withdraws the queued jobs and waits for the running ones.
  ~DnsLookupPool();
  DnsLookupPool(const DnsLookupPool&) = delete;
  DnsLookupPool& operator=(const DnsLookupPool&) = delete;

  // The process's pool. It is never destroyed: a lookup blocked in the system resolver
  // must not hold up the end of the process.
  static DnsLookupPool& shared();

  // Queues the job; the future is ready when it has run (with the exception it threw) or
  // broken when it was withdrawn. Throws std::system_error when no thread can be
  // started, std::logic_error once the pool is stopping; nothing is queued then.
  std::future<void> submit(Owner owner, std::function<void()> job);
  // Withdraws the owner's jobs that have not started; answers how many.
  size_t cancel_queued(Owner owner);
  // Threads started so far (none before the first job).
  size_t started_threads() const;

 private:
  struct Job {
    Owner owner = nullptr;
    std::packaged_task<void()> task;
  };
  struct State;

  static void worker_loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  size_t thread_limit_;
  std::vector<std::thread> threads_;  // guarded by the state's mutex
};

}  // namespace NodeCompat
