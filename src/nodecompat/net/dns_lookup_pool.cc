#include "nodecompat/net/dns_lookup_pool.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/plim_thread.h"

namespace NodeCompat {

struct DnsLookupPool::State {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<Job> queue;
  bool stopping = false;
};

DnsLookupPool::DnsLookupPool(size_t threads)
    : state_(std::make_shared<State>()), thread_limit_(threads == 0 ? 1 : threads) {}

DnsLookupPool::~DnsLookupPool() {
  std::deque<Job> withdrawn;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    withdrawn.swap(state_->queue);
    threads.swap(threads_);
  }
  state_->work_ready.notify_all();
  for (std::thread& thread : threads) thread.join();
}

DnsLookupPool& DnsLookupPool::shared() {
  static DnsLookupPool* pool = new DnsLookupPool(kThreads);
  return *pool;
}

std::future<void> DnsLookupPool::submit(Owner owner, std::function<void()> job) {
  Job entry{owner, std::packaged_task<void()>(std::move(job))};
  std::future<void> done = entry.task.get_future();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) throw std::logic_error("dns lookup pool is shutting down");
    // One thread more per job until the limit: a first lookup does not wait for four
    // thread starts. Threads that did start stay when a start fails.
    if (threads_.size() < thread_limit_) {
      try {
        threads_.push_back(plim::start_thread([state = state_] { worker_loop(state); }));
      } catch (const std::system_error&) {
        if (threads_.empty()) throw;
      }
    }
    state_->queue.push_back(std::move(entry));
  }
  state_->work_ready.notify_one();
  return done;
}

size_t DnsLookupPool::cancel_queued(Owner owner) {
  std::deque<Job> withdrawn;
  {
    std::lock_guard lock(state_->mutex);
    std::deque<Job> kept;
    for (Job& job : state_->queue) (job.owner == owner ? withdrawn : kept).push_back(std::move(job));
    state_->queue.swap(kept);
  }
  // Destroyed outside the lock: their futures break and their captures go here.
  return withdrawn.size();
}

size_t DnsLookupPool::started_threads() const {
  std::lock_guard lock(state_->mutex);
  return threads_.size();
}

void DnsLookupPool::worker_loop(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->work_ready.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    if (state->queue.empty()) return;  // stopping
    Job job = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    job.task();  // a packaged task keeps what the job throws for its future
    job = Job{};
    lock.lock();
  }
}

}  // namespace NodeCompat
