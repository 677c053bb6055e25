#pragma once

// A small fixed pool of native threads that runs requests for many owners (engine
// contexts), files each result under the owner that submitted it and wakes that owner.
// It knows nothing about files: an executor runs a request, and a predicate decides which
// outstanding requests process exit may abandon. It never calls into a script engine.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/plim_thread.h"

namespace NodeCompat {

template <typename Request, typename Completion, typename Owner>
class AsyncFsPool {
 public:
  enum WorkerState : int32_t { Idle = 0, RunningAbandonable = 1, RunningRequired = 2, Storing = 3 };

  using Execute = std::function<Completion(Request)>;
  using MayAbandon = std::function<bool(const Request&)>;
  using Wake = std::function<void(Owner)>;
  // The completion of a request whose execution threw: the request as the executor left
  // it (its plain fields intact) and the exception's text. An exception must never end
  // a pool thread, and its owner must still hear back.
  using Failed = std::function<Completion(const Request&, const std::string&)>;

  AsyncFsPool(std::function<size_t()> thread_count, Execute execute, MayAbandon may_abandon, Wake wake,
              Failed failed)
      : state(std::make_shared<State>()), thread_count(std::move(thread_count)) {
    state->execute = std::move(execute);
    state->may_abandon = std::move(may_abandon);
    state->wake = std::move(wake);
    state->failed = std::move(failed);
  }
  ~AsyncFsPool() { shutdown(); }
  AsyncFsPool(const AsyncFsPool&) = delete;
  AsyncFsPool& operator=(const AsyncFsPool&) = delete;

  // Queues the request. std::logic_error once the pool is stopping; std::system_error
  // when no thread could be started. Either way nothing is queued.
  void submit(Request request) {
    {
      std::lock_guard lock(state->mutex);
      if (state->stopping) throw std::logic_error("fs pool is shutting down");
      if (threads.empty()) start_threads();
      state->live_owners.insert(request.owner);
      state->queue.push_back(std::move(request));
    }
    state->work_ready.notify_one();
  }

  // Every result filed for the owner, in filing order, forgotten here.
  std::vector<Completion> take_completions(Owner owner) {
    if (!owner) return {};
    std::lock_guard lock(state->mutex);
    auto found = state->completions.find(owner);
    if (found == state->completions.end()) return {};
    std::vector<Completion> taken = std::move(found->second);
    state->completions.erase(found);
    return taken;
  }

  bool has_completions(Owner owner) {
    if (!owner) return false;
    std::lock_guard lock(state->mutex);
    auto found = state->completions.find(owner);
    return found != state->completions.end() && !found->second.empty();
  }

  // Forgets the owner: its waiting results are destroyed, later results of its running
  // requests are discarded unseen, and its queued requests that exit may abandon are
  // dropped. Queued requests that change something still run (without a result), so a
  // write a script started is not lost because its context went away first.
  void cancel_owner(Owner owner) {
    if (!owner) return;
    std::deque<Request> dropped;
    std::vector<Completion> unseen;
    {
      std::lock_guard lock(state->mutex);
      state->live_owners.erase(owner);
      if (auto found = state->completions.find(owner); found != state->completions.end()) {
        unseen = std::move(found->second);
        state->completions.erase(found);
      }
      std::deque<Request> kept;
      for (Request& request : state->queue) {
        if (request.owner == owner && state->may_abandon(request)) {
          dropped.push_back(std::move(request));
        } else {
          kept.push_back(std::move(request));
        }
      }
      state->queue = std::move(kept);
    }
    // Destroyed outside the lock: a last reference to an open file closes it here.
  }

  // Stops the pool: running requests that exit may not abandon are waited for, queued
  // ones run here in order, and the rest are dropped; no result is filed any more.
  void shutdown() {
    std::deque<Request> remaining;
    std::vector<bool> abandon;
    {
      std::lock_guard lock(state->mutex);
      if (state->stopping) return;
      state->stopping = true;
      remaining = std::move(state->queue);
      state->queue.clear();
      state->live_owners.clear();
      state->completions.clear();
      for (int32_t worker : state->worker_states) abandon.push_back(worker == RunningAbandonable);
    }
    state->work_ready.notify_all();
    for (size_t i = 0; i < threads.size(); ++i) {
      if (!threads[i].joinable()) continue;
      if (i < abandon.size() && abandon[i]) {
        threads[i].detach();
      } else {
        threads[i].join();
      }
    }
    threads.clear();
    for (Request& request : remaining) {
      if (state->may_abandon(request)) continue;
      run(*state, std::move(request));
    }
  }

  // Threads started so far (0 before the first submit).
  size_t started_threads() const { return threads.size(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::deque<Request> queue;
    std::unordered_map<Owner, std::vector<Completion>> completions;
    std::unordered_set<Owner> live_owners;
    std::vector<int32_t> worker_states;
    bool stopping = false;
    Execute execute;
    MayAbandon may_abandon;
    Wake wake;
    Failed failed;
  };

  static Completion run(State& s, Request request) {
    try {
      return s.execute(std::move(request));
    } catch (const std::exception& e) {
      return s.failed(request, e.what());
    } catch (...) {
      return s.failed(request, "unknown error");
    }
  }

  static void worker_loop(std::shared_ptr<State> s, size_t index) {
    std::unique_lock lock(s->mutex);
    for (;;) {
      s->work_ready.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
      if (s->stopping) return;
      Request request = std::move(s->queue.front());
      s->queue.pop_front();
      s->worker_states[index] = s->may_abandon(request) ? RunningAbandonable : RunningRequired;
      lock.unlock();
      Completion result = run(*s, std::move(request));
      lock.lock();
      if (s->stopping) {
        lock.unlock();
        return;  // the result goes with this frame, outside the lock
      }
      s->worker_states[index] = Storing;
      const Owner owner = result.owner;
      const bool filed = s->live_owners.count(owner) != 0;
      if (filed) s->completions[owner].push_back(std::move(result));
      lock.unlock();
      if (filed) s->wake(owner);
      lock.lock();
      s->worker_states[index] = Idle;
    }
  }

  // With the mutex held. Threads that did start stay, so no later submit starts more.
  void start_threads() {
    size_t n = thread_count ? thread_count() : 1;
    if (n == 0) n = 1;
    state->worker_states.assign(n, Idle);
    for (size_t i = 0; i < n; ++i) {
      try {
        threads.push_back(plim::start_thread([s = state, i] { worker_loop(s, i); }));
      } catch (const std::system_error&) {
        if (threads.empty()) throw;
        break;
      }
    }
  }

  std::shared_ptr<State> state;
  std::function<size_t()> thread_count;
  std::vector<std::thread> threads;
};

}  // namespace NodeCompat
