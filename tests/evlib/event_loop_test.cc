/*
 * Checks the event loop, its owning thread, its timers, its DNS calls and its logging by running
 * real threads against them. A typical test starts a loop thread, puts work on it with run_on,
 * which returns once that functor has run, and then checks what the functors recorded. Because
 * functors run in queue order, an empty run_on serves as a fence: when it returns, whatever was
 * queued before it has run too. Plain variables shared with the loop thread are therefore read
 * only after such a fence, a ready future or a join.
 */
#include "evlib/event_loop.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "evlib/event_loop_thread.h"
#include "evlib/hlog.h"
#include "support/net/loop_helpers.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using net_testing::run_on;

TEST(EventLoopTest, FunctorsFromManyThreadsRunOnceEachInPerThreadOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12500;  // 100,000 in all
  hv::EventLoopThread t;
  t.start(true);
  std::vector<int> next(kThreads, 0);  // touched on the loop thread only
  std::atomic<int> out_of_order{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kThreads; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerThread; ++i) {
        t.loop()->queueInLoop([&, p, i] {
          // Each poster numbers its functors 0, 1, 2 and so on, so the slot for p must equal i
          // when functor i runs. A lost, repeated or overtaking functor makes them differ.
          if (next[p]++ != i) ++out_of_order;
          ++ran;
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  // The posters have been joined, so this functor is queued behind all of theirs, and the counters
  // are final when it returns.
  run_on(t, [] {});
  EXPECT_EQ(ran.load(), kThreads * kPerThread);
  EXPECT_EQ(out_of_order.load(), 0);
  t.stop(true);
}

TEST(EventLoopTest, QueueInLoopNeverRunsInlineAndRunInLoopOnlyOnTheLoopThread) {
  hv::EventLoopThread t;
  t.start(true);
  std::vector<std::string> order;
  // This functor already occupies the loop thread: runInLoop calls its argument on the spot, while
  // the queued one has to wait until this functor has returned.
  run_on(t, [&] {
    t.loop()->queueInLoop([&] { order.push_back("queued"); });
    t.loop()->runInLoop([&] { order.push_back("inline"); });
    order.push_back("returned");
  });
  run_on(t, [] {});
  EXPECT_EQ(order, (std::vector<std::string>{"inline", "returned", "queued"}));

  // From another thread runInLoop queues, behind what was queued before it.
  std::vector<int> seen;
  std::promise<void> done;
  t.loop()->queueInLoop([&] { seen.push_back(1); });
  t.loop()->runInLoop([&] {
    seen.push_back(2);
    // Set in the later functor, so a ready future means both pushes are done and the vector can be
    // read from the test thread.
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(1min), std::future_status::ready);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(EventLoopTest, NothingRunsAfterStop) {
  hv::EventLoopThread t;
  t.start(true);
  std::atomic<int> after{0};
  run_on(t, [&] {
    t.loop()->queueInLoop([&] { ++after; });  // queued before the stop, runs after it
    t.loop()->stop();
  });
  // After the join no thread is left to run anything, so the calls below meet a stopped loop and
  // the counter can be checked without waiting.
  t.join();
  t.loop()->queueInLoop([&] { ++after; });
  t.loop()->runInLoop([&] { ++after; });
  EXPECT_EQ(t.loop()->setTimeout(1, [&](hv::TimerID) { ++after; }), hv::INVALID_TIMER_ID);
  EXPECT_EQ(after.load(), 0);
  EXPECT_EQ(t.loop()->status(), hv::Status::kStopped);
}

TEST(EventLoopTest, BeforeWaitHookFollowsEachIterationsCallbacksAndTheRunsEnd) {
  hv::EventLoopThread t;
  t.start(true);
  std::vector<std::string> log;  // loop thread only, until the join
  auto note = [&log](const char* what) {
    if (log.empty() || log.back() != what) log.push_back(what);  // idle iterations fold into one
  };
  run_on(t, [&] {
    // The first "wait" comes from the iteration that installs the hook. Functors queued during an
    // iteration run in the next one, so "a" and "b" follow that "wait" and share the one after
    // them.
    hloop_set_before_wait(t.loop()->loop(), [&] { note("wait"); });
    t.loop()->queueInLoop([&] { note("a"); });
    t.loop()->queueInLoop([&] { note("b"); });
  });
  // Holds back "last" until "a" and "b" have run; otherwise it could join their iteration and the
  // "wait" between them would be missing.
  run_on(t, [] {});
  t.loop()->queueInLoop([&] {
    note("last");
    t.loop()->stop();
  });
  t.join();
  EXPECT_EQ(log, (std::vector<std::string>{"wait", "a", "b", "wait", "last", "wait"}));
}

// After work the loop polls for a short while instead of sleeping at once; it must still go
// back to sleep, or an idle process would keep a CPU busy.
TEST(EventLoopTest, AfterWorkTheLoopGoesBackToSleep) {
  hv::EventLoopThread t;
  t.start(true);
  // The clock counts the calling thread's CPU time only, so it has to be read inside run_on to
  // measure the loop thread.
  auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  std::chrono::nanoseconds before{}, after{};
  run_on(t, [&] { before = cpu_now(); });
  std::this_thread::sleep_for(300ms);
  run_on(t, [&] { after = cpu_now(); });
  EXPECT_LT(after - before, 100ms);  // a loop that never slept would have used about 300 ms
  t.stop();
  t.join();
}

TEST(EventLoopTest, TimerIdsCarryTheLoopThreadAndACounter) {
  EXPECT_EQ(hv::setTimeout(1, [](hv::TimerID) {}), hv::INVALID_TIMER_ID);  // no loop here

  hv::EventLoopThread t;
  t.start(true);
  // Narrowed to 32 unsigned bits before widening, so the thread id fills exactly the upper half of
  // a timer id. With tid 1234 the first timer is 1234 * 2^32 + 1.
  uint64_t tid = static_cast<uint32_t>(t.loop()->tid());
  std::promise<hv::TimerID> fired;
  hv::TimerID first = t.loop()->setTimeout(5, [&](hv::TimerID id) { fired.set_value(id); });
  EXPECT_EQ(first, tid << 32 | 1);
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(1min), std::future_status::ready);
  EXPECT_EQ(f.get(), first);

  std::atomic<bool> killed_ran{false};
  std::promise<void> later;
  // The free functions act on the calling thread's loop, so they must be called from a functor
  // here.
  run_on(t, [&] {
    hv::TimerID killed = hv::setTimeout(20, [&](hv::TimerID) { killed_ran = true; });
    EXPECT_EQ(killed, tid << 32 | 2);
    hv::killTimer(killed);
    // Due 40 ms after the killed timer, so once this one fires the other would already have had
    // its turn.
    hv::setTimeout(60, [&](hv::TimerID) { later.set_value(); });
  });
  ASSERT_EQ(later.get_future().wait_for(1min), std::future_status::ready);
  EXPECT_FALSE(killed_ran.load());
}

TEST(EventLoopThreadTest, StopAndJoinFromTheLoopThread) {
  hv::EventLoopThread t;
  t.start(true);
  EXPECT_EQ(t.loop()->status(), hv::Status::kRunning);
  t.start(true);  // a second start does nothing
  bool join_threw = false;
  run_on(t, [&] {
    try {
      t.join();
    } catch (const std::system_error& e) {
      join_threw = e.code() == std::errc::resource_deadlock_would_occur;
    }
    t.stop(true);  // stops without joining itself
  });
  EXPECT_TRUE(join_threw);
  t.join();
  EXPECT_EQ(t.status(), hv::Status::kStopped);

  t.start(true);  // a stopped thread object starts again
  EXPECT_TRUE(t.isRunning());
  t.stop(true);
}

TEST(EventLoopThreadTest, DestroyedOnItsOwnLoopThreadDetaches) {
  auto t = std::make_shared<hv::EventLoopThread>();
  t->start(true);
  // A weak reference observes the loop's release without delaying it. The raw pointer is needed
  // because t is moved into the functor.
  std::weak_ptr<hv::EventLoop> loop = t->loop();
  hv::EventLoop* raw = t->loop().get();
  std::promise<void> destroyed;
  raw->queueInLoop([t = std::move(t), &destroyed]() mutable {
    t.reset();  // the last reference goes here, on the loop thread
    destroyed.set_value();
  });
  ASSERT_EQ(destroyed.get_future().wait_for(1min), std::future_status::ready);
  // The detached body ends and releases the loop.
  EXPECT_TRUE(testing_support::eventually([&] { return loop.expired(); }));
}

TEST(EventLoopThreadTest, StartAndStopFunctors) {
  struct Case {
    int pre_result;
    bool loop_keeps_running;
  };
  for (Case c : {Case{0, true}, Case{-1, false}}) {
    hv::EventLoopThread t;
    std::atomic<bool> post_ran{false};
    t.start(true, [&] { return c.pre_result; }, [&] {
      post_ran = true;
      return 0;
    });
    // A non-zero result from the first functor ends the thread before the loop runs, so run_on
    // would wait for a functor that never runs; join is used instead. The second functor runs in
    // both cases.
    if (c.loop_keeps_running) {
      run_on(t, [] {});
      EXPECT_TRUE(t.isRunning());
      EXPECT_FALSE(post_ran.load());
      t.stop(true);
    } else {
      t.join();
    }
    EXPECT_TRUE(post_ran.load()) << c.pre_result;
  }
}

TEST(EventLoopThreadTest, WaitingStartReturnsWhenTheLoopNeverRuns) {
  auto loop = std::make_shared<hv::EventLoop>();
  loop->stop();  // freed before any thread can run it
  hv::EventLoopThread t(loop);
  t.start(true);
  t.join();
  EXPECT_EQ(t.status(), hv::Status::kStopped);
}

TEST(EventLoopThreadTest, ALoopItDoesNotOwnIsLeftAlone) {
  auto loop = std::make_shared<hv::EventLoop>();
  {
    hv::EventLoopThread t(loop);
    // The thread was never started, so neither this stop nor the destructor may stop or free the
    // caller's loop.
    t.stop(true);
  }
  EXPECT_NE(loop->loop(), nullptr);
  EXPECT_EQ(loop->status(), hv::Status::kInitialized);
}

TEST(EventLoopTest, DnsQueryIdsAndCancel) {
  hv::EventLoopThread t;
  t.start(true);
  hdns_options local{};
  std::atomic<int> callbacks{0};
  std::promise<int> answered;
  uint64_t first = 0, second = 0, refused = 0;
  run_on(t, [&] {
    // A name of 256 characters is refused with id 0 and no callback, yet it still uses up a number
    // from the loop's counter.
    refused = t.loop()->resolveDns(std::string(256, 'a').c_str(), [&](int, int, const sockaddr_u*) { ++callbacks; }, &local);
    first = t.loop()->resolveDns("127.0.0.1", [&](int, int, const sockaddr_u*) { ++callbacks; }, &local);
    second = t.loop()->resolveDns("x.localhost", [&](int status, int count, const sockaddr_u*) {
      // Folds status and count into one number: 2 means success with two addresses, -1 a failure.
      answered.set_value(status == 0 ? count : -1);
    }, &local);
    t.loop()->cancelDns(first);  // on the loop thread: cancelled before its 1 ms timer
  });
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(first, 2u);  // the refused name took id 1
  EXPECT_EQ(second, 3u);
  auto f = answered.get_future();
  ASSERT_EQ(f.wait_for(1min), std::future_status::ready);
  EXPECT_EQ(f.get(), 2);
  t.loop()->cancelDns(second);  // completed already: nothing happens
  run_on(t, [] {});
  EXPECT_EQ(callbacks.load(), 0);
}

}  // namespace

namespace {

// Guards log_lines, since the handler can be called on the loop thread as well as on the test's
// own.
std::mutex log_mutex;
std::vector<std::pair<int, std::string>> log_lines;

void capture(int level, const char* line, size_t len) {
  std::lock_guard lock(log_mutex);
  log_lines.emplace_back(level, std::string(line, len));
}

TEST(EventLoopThreadTest, LogsItsStartAndStopThroughTheLibraryLogger) {
  // Installed before the thread starts, or its "started" line would be missed.
  hlog_set_handler(capture);
  hlog_set_level(HLOG_LEVEL_INFO);
  long tid = 0;
  {
    hv::EventLoopThread t;
    t.start(true);
    tid = t.loop()->tid();
    hlogw("%s %d", "formatted", 42);
    t.stop(true);
  }
  hlog_set_level(HLOG_LEVEL_ERROR);
  hlogw("dropped below the level");
  // The handler and level outlive this test, so capture is removed to keep later log lines out of
  // log_lines.
  hlog_set_handler(nullptr);
  hlog_set_level(HLOG_LEVEL_WARN);
  std::lock_guard lock(log_mutex);
  std::string id = std::to_string(tid);
  EXPECT_EQ(log_lines, (std::vector<std::pair<int, std::string>>{
                           {HLOG_LEVEL_INFO, "EventLoopThread started, tid=" + id},
                           {HLOG_LEVEL_WARN, "formatted 42"},
                           {HLOG_LEVEL_INFO, "EventLoopThread stopped, tid=" + id}}));
}

}  // namespace
