/*
 * Ends the run through the host's exit handler or the process itself, collects ctrl-c and
 * ctrl-break for one registered context, and reads a monotonic clock. The exit handler and its
 * owner share one lock, so the owner check and the copy of the handler see the same moment. A
 * console signal comes in through the dispatcher's callback, becomes a bit in an atomic mask and
 * wakes the registered context, which takes the bits later. The first clock call fixes the zero
 * point for every later reading.
 */
#include "nodecompat/core/exit_control.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "nodecompat/core/wake_registry.h"
#include "platform/signals/signal_dispatcher.h"

namespace NodeCompat {

namespace {

struct ExitState {
  std::mutex mutex;
  ExitHandler handler = nullptr;
  void* user = nullptr;
  JSContext* owner = nullptr;
  bool owner_set = false;
};

// Allocated once and never freed, so the lock stays usable during the static destruction that
// std::exit starts.
ExitState& exit_state() {
  static auto* s = new ExitState;
  return *s;
}

struct ConsoleState {
  std::mutex mutex;
  std::atomic<JSContext*> registered{nullptr};  // read without the lock by the handler
  // True only while `subscription` holds a non-zero id; the two change together under the mutex.
  bool installed = false;
  int subscription = 0;
  std::atomic<int> pending{0};
};

ConsoleState& console_state() {
  static auto* s = new ConsoleState;
  return *s;
}

int event_of_signal(int signo) {
  switch (signo) {
    case SIGINT: return kCtrlC;
    case SIGQUIT: return kCtrlBreak;
    case SIGHUP: return kCtrlClose;
    default: return kCtrlShutdown;
  }
}

int64_t clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t clock_start() {
  static const int64_t start = clock_ns();
  return start;
}

// Division truncates toward zero, so a negative d is shifted to keep nanoseconds within
// 0..999999999: d = -1 first gives {0, -1}, then {-1, 999999999}.
ClockReading split(int64_t d) {
  ClockReading r{d / 1'000'000'000, d % 1'000'000'000};
  if (r.nanoseconds < 0) {
    r.nanoseconds += 1'000'000'000;
    r.seconds -= 1;
  }
  return r;
}

}  // namespace

void set_exit_handler(ExitHandler handler, void* user) {
  ExitState& s = exit_state();
  std::lock_guard lock(s.mutex);
  s.handler = handler;
  s.user = handler ? user : nullptr;
  s.owner = nullptr;
  s.owner_set = false;
}

// Compare-and-set under the lock: the owner changes only if it is still `expected`, where null
// stands for no owner. A null `owner` clears it.
bool set_exit_owner(JSContext* expected, JSContext* owner) {
  ExitState& s = exit_state();
  std::lock_guard lock(s.mutex);
  const JSContext* current = s.owner_set ? s.owner : nullptr;
  if (current != expected) return false;
  s.owner = owner;
  s.owner_set = owner != nullptr;
  return true;
}

bool clear_exit_owner(JSContext* ctx) {
  ExitState& s = exit_state();
  std::lock_guard lock(s.mutex);
  const JSContext* current = s.owner_set ? s.owner : nullptr;
  if (current != ctx) return false;
  s.owner = nullptr;
  s.owner_set = false;
  return true;
}

namespace {
// The handler is copied under the exit lock and called outside it, so it may take locks
// of its own.
bool end_run(JSContext* ctx, bool check_owner, int code) {
  ExitHandler handler;
  void* user;
  {
    ExitState& s = exit_state();
    std::lock_guard lock(s.mutex);
    if (check_owner && s.owner_set && ctx != s.owner) return false;
    handler = s.handler;
    user = s.user;
  }
  if (!handler) std::exit(code);
  handler(code, user);
  return true;
}
}  // namespace

void exit_process(int code) { end_run(nullptr, false, code); }

bool exit_from_context(JSContext* ctx, int code) { return end_run(ctx, true, code); }

void add_console_ctrl_handler(JSContext* ctx) {
  ConsoleState& s = console_state();
  std::lock_guard lock(s.mutex);
  JSContext* registered = s.registered.load();
  // Another context's registration stays in place. The same context may call again; it is stored
  // again but not subscribed twice.
  if (s.installed && registered && registered != ctx) return;
  s.registered.store(ctx);
  if (!s.installed) {
    s.subscription = platform::signals::add_signal_handler(
        [](int signo) { return console_ctrl_handler(event_of_signal(signo)); });
    // An id of 0 leaves `installed` false, so the next call tries to subscribe again.
    s.installed = s.subscription != 0;
  }
}

void remove_console_ctrl_handler(JSContext* ctx) {
  ConsoleState& s = console_state();
  int subscription = 0;
  {
    std::lock_guard lock(s.mutex);
    // A null ctx passes this test and removes whichever context is registered.
    if (ctx && ctx != s.registered.load()) return;
    // Taken and zeroed in one step under the lock, so of two removals only one gets the id to
    // unsubscribe.
    subscription = std::exchange(s.subscription, 0);
    s.installed = false;
    s.pending.store(0);
    s.registered.store(nullptr);
  }
  // Outside the console lock: removal waits for a handler that is running right now,
  // and that handler may be waiting to read the registration.
  if (subscription) platform::signals::remove_signal_handler(subscription);
}

bool console_ctrl_handler(int event) {
  ConsoleState& s = console_state();
  if (event == kCtrlC) {
    s.pending.fetch_or(1);
  } else if (event == kCtrlBreak) {
    s.pending.fetch_or(2);
  } else {
    return false;
  }
  // The bit is set before the wake, so the woken context finds it.
  wake_context(s.registered.load());
  return true;
}

bool has_pending_console_signal(JSContext* ctx) {
  ConsoleState& s = console_state();
  return ctx && ctx == s.registered.load() && s.pending.load() != 0;
}

std::vector<int> take_console_signals(JSContext* ctx) {
  ConsoleState& s = console_state();
  std::vector<int> out;
  if (!ctx || ctx != s.registered.load()) return out;
  // Reads and clears in one step: a signal landing afterwards stays for the next call. Repeats of
  // one signal before the take count once; bits 3 gives {0, 1}.
  const int bits = s.pending.exchange(0);
  if (bits & 1) out.push_back(0);
  if (bits & 2) out.push_back(1);
  return out;
}

ClockReading elapsed_since_start() {
  // Read before the current time, so the very first call cannot come out negative.
  const int64_t start = clock_start();
  return split(clock_ns() - start);
}

ClockReading hrtime_since(int64_t previous_seconds, int64_t previous_nanoseconds) {
  const int64_t start = clock_start();
  // The subtraction is done unsigned, where wrapping is defined. With the clock at 3.5 s and a
  // previous reading of {1, 200000000}, the result is {2, 300000000}; a previous reading later
  // than now gives negative seconds.
  const auto d = static_cast<int64_t>(static_cast<uint64_t>(clock_ns() - start) -
                                      static_cast<uint64_t>(previous_seconds * 1'000'000'000 + previous_nanoseconds));
  return split(d);
}

double elapsed_ms_since_start() {
  const int64_t start = clock_start();
  return static_cast<double>(clock_ns() - start) / 1e6;
}

}  // namespace NodeCompat
