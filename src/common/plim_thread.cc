/*
 * Gives threads an alternate signal stack and, for SizedThread, a chosen stack size. start_thread
 * moves the body to the heap and passes it through pthread_create to run_sized_body, which
 * installs the signal stack before running it. The handle that comes back must be joined or moved
 * from before it is destroyed or assigned to.
 */
#include "common/plim_thread.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <memory>
#include <system_error>

namespace plim {

AltSignalStack::AltSignalStack() {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // One extra page at the low end becomes the guard; the usable kSize bytes begin just above it.
  mapping_size_ = kSize + page;
  void* mapping = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  mapping_ = mapping;
  mprotect(mapping_, page, PROT_NONE);  // the stack grows down into this page and faults there
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping_) + page;
  stack.ss_size = kSize;
  stack.ss_flags = 0;
  installed_ = sigaltstack(&stack, nullptr) == 0;
  if (!installed_) {
    munmap(mapping_, mapping_size_);
    mapping_ = nullptr;
  }
}

AltSignalStack::~AltSignalStack() {
  if (!installed_) return;
  // The kernel must let go of the stack before the memory is unmapped, or a later signal would run
  // on an unmapped address.
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(mapping_, mapping_size_);
}

namespace {

void* run_sized_body(void* arg) {
  // Takes ownership first, so the function is freed when the thread ends, after the signal stack
  // declared below it is gone.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  AltSignalStack stack;
  (*body)();
  return nullptr;
}

}  // namespace

SizedThread& SizedThread::operator=(SizedThread&& other) noexcept {
  if (this != &other) {
    // Overwriting a joinable handle would lose the only means of joining that thread.
    if (joinable_) std::terminate();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

SizedThread::~SizedThread() {
  if (joinable_) std::terminate();
}

void SizedThread::join() {
  if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "thread not joinable");
  const int rc = pthread_join(handle_, nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_join");
  joinable_ = false;
}

SizedThread start_thread(std::size_t stack_size, std::function<void()> body) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t size = std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN);
  // Rounds up to whole pages: with 4096-byte pages, 100000 becomes 25 pages, 102400 bytes.
  size = (size + page - 1) / page * page;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
  rc = pthread_attr_setstacksize(&attr, size);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  SizedThread thread;
  if (rc == 0) rc = pthread_create(&thread.handle_, &attr, &run_sized_body, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  // Until this point a failure frees the body here. The new thread may already have run and
  // deleted it, so the pointer is dropped without being followed.
  owned.release();  // the thread owns it now
  thread.joinable_ = true;
  return thread;
}

}  // namespace plim
