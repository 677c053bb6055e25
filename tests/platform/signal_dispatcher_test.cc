// The console signals reach the dispatcher's subscribers even through a thread that does
// not block them, as threads that shared libraries start before main do not.
#include "platform/signals/signal_dispatcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(SignalDispatcher, SignalsThroughAnUnblockedThreadReachTheSubscriber) {
  platform::signals::block_console_signals();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> received;
  bool stop = false;
  const int id = platform::signals::add_signal_handler([&](int signo) {
    std::lock_guard lock(mutex);
    received.push_back(signo);
    changed.notify_all();
    return true;
  });
  // The only thread that takes the console signals itself.
  std::thread escaped([&] {
    pthread_sigmask(SIG_UNBLOCK, &platform::signals::console_signal_set(), nullptr);
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stop; });
  });
  const std::vector<int> sent = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
  for (int signo : sent) {
    ::kill(::getpid(), signo);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !received.empty(); })) << signo;
    EXPECT_EQ(received.back(), signo);
    received.clear();
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  changed.notify_all();
  escaped.join();
  platform::signals::remove_signal_handler(id);
}

}  // namespace
