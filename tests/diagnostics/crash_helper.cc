// Installs the crash manager and fails in the way its argument names, so that the tests can
// look at what a real failure leaves behind. "clean" installs and shuts down normally.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <latch>
#include <stdexcept>
#include <thread>

#include "common/plim_thread.h"
#include "diagnostics/crash_mgr_linux.h"

namespace crash_helper {

struct TypedFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int* volatile g_null = nullptr;
volatile bool g_keep_going = true;

[[gnu::noinline]] void crash_null_dereference() { *g_null = 42; }

[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (!g_keep_going) return frame[0];
  return recurse(depth + 1) + frame[0];
}

// A base whose constructor reaches a pure virtual function of the object being built.
struct Base {
  Base() { call_describe(this); }
  virtual ~Base() = default;
  virtual void describe() = 0;
  [[gnu::noinline]] static void call_describe(Base* self) { self->describe(); }
};
struct Derived : Base {
  void describe() override {}
};

void overflow_on_thread() {
  std::thread t = plim::start_thread([] { recurse(0); });
  t.join();
}

void two_threads_at_once() {
  std::latch ready(2);
  auto fault = [&ready] {
    ready.arrive_and_wait();
    crash_null_dereference();
  };
  std::thread a = plim::start_thread(fault);
  std::thread b = plim::start_thread(fault);
  a.join();
  b.join();
}

}  // namespace crash_helper

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  CrashMgr_Linux* mgr = CrashMgr_Linux::GetInstance();
  mgr->before_init();
  if (!std::strcmp(mode, "null")) crash_helper::crash_null_dereference();
  if (!std::strcmp(mode, "abort")) std::abort();
  if (!std::strcmp(mode, "throw")) throw crash_helper::TypedFailure("typed");
  if (!std::strcmp(mode, "purecall")) crash_helper::Derived derived;
  if (!std::strcmp(mode, "overflow")) crash_helper::overflow_on_thread();
  if (!std::strcmp(mode, "two")) crash_helper::two_threads_at_once();
  if (!std::strcmp(mode, "sigterm")) raise(SIGTERM);
  if (std::strcmp(mode, "clean") != 0) {
    std::fprintf(stderr, "unknown mode '%s'\n", mode);
    return 2;
  }
  mgr->shutdown();
  return 0;
}
