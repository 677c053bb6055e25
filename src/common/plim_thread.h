#pragma once

#include <cstddef>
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

}  // namespace plim
