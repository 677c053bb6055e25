#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform::x11 {

// A time limit for an answer that passes through other programs (a client, the X server,
// the window manager): it counts only the time they could have used. Whatever time their
// threads spend waiting for a processor while it runs is added to `limit`, so a busy
// machine delays the end instead of turning a slow answer into a missing one, while a
// program that runs, or sleeps, and still does not answer is found out after `limit`.
// `most` bounds the whole wait. A thread whose figures cannot be read adds nothing.
class CpuWaitDeadline {
 public:
  CpuWaitDeadline(std::chrono::milliseconds limit, std::chrono::milliseconds most, std::vector<std::string> threads);

  // The end as of now: later while the threads wait for a processor, never past `most`.
  std::chrono::steady_clock::time_point end() const;
  bool passed() const { return std::chrono::steady_clock::now() >= end(); }

  // The scheduler's figures of a process's main thread, and of a thread of this process.
  static std::string main_thread_of(pid_t pid);
  static std::string own_thread(pid_t tid);

 private:
  std::chrono::nanoseconds waited() const;

  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds most_;
  std::vector<std::string> threads_;
  std::vector<long long> waited_before_;  // -1 where the figures could not be read
};

}  // namespace platform::x11
