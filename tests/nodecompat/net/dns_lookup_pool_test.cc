// The lookup pool: strict queue order, a fixed number of threads, withdrawal of an
// owner's queued jobs, and failures kept for the job's future.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "nodecompat/net/dns_lookup_pool.h"

namespace {

using NodeCompat::DnsLookupPool;

// A gate the jobs wait at until the test opens it.
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> wait = opened.get_future().share();
  void open() { opened.set_value(); }
};

TEST(DnsLookupPool, RunsJobsInQueueOrderOnAFixedNumberOfThreads) {
  DnsLookupPool pool(4);
  std::mutex mutex;
  std::vector<int> started;
  std::atomic<int> running{0}, peak{0};
  Gate gate;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 100; ++i) {
    done.push_back(pool.submit(&pool, [&, i] {
      {
        std::lock_guard lock(mutex);
        started.push_back(i);
      }
      const int now = ++running;
      for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      gate.wait.wait();
      --running;
    }));
  }
  EXPECT_EQ(pool.started_threads(), 4u);
  gate.open();
  for (auto& f : done) f.get();
  EXPECT_LE(peak.load(), 4);
  // Four threads take jobs concurrently, so each starts no later than four places after
  // its queue position.
  ASSERT_EQ(started.size(), 100u);
  for (size_t position = 0; position < started.size(); ++position) {
    EXPECT_LT(started[position], static_cast<int>(position) + 4) << position;
  }

  DnsLookupPool single(1);
  started.clear();
  std::vector<std::future<void>> ordered;
  for (int i = 0; i < 20; ++i) {
    ordered.push_back(single.submit(nullptr, [&, i] {
      std::lock_guard lock(mutex);
      started.push_back(i);
    }));
  }
  for (auto& f : ordered) f.get();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(started[i], i);
}

TEST(DnsLookupPool, WithdrawsOnlyTheOwnersQueuedJobs) {
  DnsLookupPool pool(1);
  Gate gate;
  int a = 0, b = 0;
  std::atomic<int> ran_a{0}, ran_b{0};
  std::promise<void> first_started;
  std::future<void> running = pool.submit(&a, [&] {
    first_started.set_value();
    gate.wait.wait();
    ++ran_a;
  });
  std::future<void> queued_a = pool.submit(&a, [&] { ++ran_a; });
  std::future<void> queued_b = pool.submit(&b, [&] { ++ran_b; });
  first_started.get_future().wait();
  EXPECT_EQ(pool.cancel_queued(&a), 1u);
  gate.open();
  running.get();
  queued_b.get();
  EXPECT_THROW(queued_a.get(), std::future_error);
  EXPECT_EQ(ran_a.load(), 1);
  EXPECT_EQ(ran_b.load(), 1);
}

TEST(DnsLookupPool, AThrowingJobFailsItsFutureAndTheThreadGoesOn) {
  DnsLookupPool pool(1);
  std::future<void> failed = pool.submit(nullptr, [] { throw std::runtime_error("resolver broke"); });
  std::future<void> next = pool.submit(nullptr, [] {});
  EXPECT_THROW(failed.get(), std::runtime_error);
  next.get();
  EXPECT_EQ(pool.started_threads(), 1u);
}

}  // namespace
