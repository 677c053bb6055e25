// The console signals reach the dispatcher's subscribers even through a thread that does
// not block them, as threads that shared libraries start before main do not.
#include "platform/signals/signal_dispatcher.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(SignalDispatcher, SignalsThroughAnUnblockedThreadReachTheSubscriber) {
  platform::signals::block_console_signals();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> received;
  const int id = platform::signals::add_signal_handler([&](int signo) {
    std::lock_guard lock(mutex);
    received.push_back(signo);
    changed.notify_all();
    return true;
  });
  // The only thread that takes the console signals itself. It waits in poll, which a signal
  // always interrupts (a lock wait may resume inside the C library without returning, and the
  // thread sanitizer runs a handler only when the interrupted call returns to it); the byte
  // that ends the wait comes from the pipe.
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  std::promise<void> unblocked;
  std::thread escaped([&] {
    pthread_sigmask(SIG_UNBLOCK, &platform::signals::console_signal_set(), nullptr);
    unblocked.set_value();
    pollfd woken{wake[0], POLLIN, 0};
    while (::poll(&woken, 1, -1) != 1) {
    }
  });
  unblocked.get_future().wait();
  const std::vector<int> sent = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
  for (int signo : sent) {
    ::kill(::getpid(), signo);
    std::unique_lock lock(mutex);
    const bool arrived = changed.wait_for(lock, std::chrono::seconds(30), [&] { return !received.empty(); });
    EXPECT_TRUE(arrived) << signo;
    if (!arrived) break;
    EXPECT_EQ(received.back(), signo);
    received.clear();
  }
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  escaped.join();
  ::close(wake[0]);
  ::close(wake[1]);
  platform::signals::remove_signal_handler(id);
}

}  // namespace
