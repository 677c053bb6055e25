#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <thread>
#include <utility>

namespace plim {

// An alternate signal stack for the calling thread, held while the object lives. A fault
// handler needs it to run on a thread whose own stack has overflowed. The memory is mapped
// with an inaccessible guard page below it and removed on destruction.
class AltSignalStack {
 public:
  static constexpr std::size_t kSize = 64 * 1024;

  AltSignalStack();
  ~AltSignalStack();
  AltSignalStack(const AltSignalStack&) = delete;
  AltSignalStack& operator=(const AltSignalStack&) = delete;

  bool installed() const { return installed_; }

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  bool installed_ = false;
};

// Starts a thread that runs `body` on a thread with its own alternate signal stack. Every
// thread the program starts itself goes through here, so a crash on any of them (a stack
// overflow included) reaches the crash handler.
template <typename F>
std::thread start_thread(F&& body) {
  return std::thread([body = std::forward<F>(body)]() mutable {
    AltSignalStack stack;
    body();
  });
}

// A joinable thread started with a stack of a chosen size (std::thread cannot choose
// one). Like std::thread, it must be joined before it is destroyed.
class SizedThread {
 public:
  SizedThread() = default;
  SizedThread(SizedThread&& other) noexcept : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}
  SizedThread& operator=(SizedThread&& other) noexcept;
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;
  ~SizedThread();

  bool joinable() const noexcept { return joinable_; }
  // Whether the calling thread is this one.
  bool is_current() const noexcept { return joinable_ && pthread_equal(handle_, pthread_self()) != 0; }
  void join();

 private:
  friend SizedThread start_thread(std::size_t stack_size, std::function<void()> body);
  pthread_t handle_{};
  bool joinable_ = false;
};

// As start_thread above, on a stack of `stack_size` bytes (rounded up to whole pages and
// to the system's minimum). Throws std::system_error when the thread cannot be made.
SizedThread start_thread(std::size_t stack_size, std::function<void()> body);

}  // namespace plim
