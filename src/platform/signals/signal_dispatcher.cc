#include "platform/signals/signal_dispatcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/plim_thread.h"

namespace platform::signals {

namespace {

struct Subscriber {
  int id;
  SignalHandler handler;
};

// Lives for the whole process: the dispatcher thread is never stopped.
struct Dispatcher {
  std::mutex mutex;  // guards subscribers and next_id; held while handlers run
  std::vector<Subscriber> subscribers;
  int next_id = 1;
  int fd = -1;
  std::once_flag started;
};

Dispatcher& dispatcher() {
  static auto* d = new Dispatcher;
  return *d;
}

void default_action(int signo) {
  // Nobody consumed the signal: end the process the way the signal would have.
  ::signal(signo, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signo);
}

void dispatch(int signo) {
  Dispatcher& d = dispatcher();
  bool consumed = false;
  {
    std::lock_guard lock(d.mutex);
    for (auto it = d.subscribers.rbegin(); it != d.subscribers.rend() && !consumed; ++it) {
      try {
        consumed = it->handler(signo);
      } catch (...) {
        consumed = false;
      }
    }
  }
  if (!consumed) default_action(signo);
}

// The dispatcher thread's id once it reads the signalfd; 0 before.
std::atomic<pid_t> g_dispatcher_tid{0};

// Runs only on a thread that does not block the console signals, such as one that a shared
// library's initialiser started before main could block them. The signal goes on to the dispatcher thread, where it is blocked and so stays pending
// for its signalfd. Async-signal-safe: only atomics and system calls.
void forward_to_dispatcher(int signo) {
  const int saved_errno = errno;
  const pid_t tid = g_dispatcher_tid.load();
  if (tid != 0) ::syscall(SYS_tgkill, ::getpid(), tid, signo);
  errno = saved_errno;
}

void run(int fd) {
  for (;;) {
    signalfd_siginfo info{};
    const ssize_t n = ::read(fd, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) {
      dispatch(static_cast<int>(info.ssi_signo));
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    }
  }
}

void start(Dispatcher& d) {
  block_console_signals();  // for the calling thread and so for the dispatcher it starts
  d.fd = ::signalfd(-1, &console_signal_set(), SFD_CLOEXEC);
  if (d.fd < 0) return;
  std::promise<void> running;
  std::future<void> ready = running.get_future();
  plim::start_thread([fd = d.fd, &running] {
    g_dispatcher_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    running.set_value();
    run(fd);
  }).detach();
  ready.wait();
  // Signals that reach a thread which escaped the blocking are forwarded, not acted on.
  struct sigaction forward {};
  forward.sa_handler = forward_to_dispatcher;
  sigfillset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) ::sigaction(signo, &forward, nullptr);
}

}  // namespace

const sigset_t& console_signal_set() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int signo : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&s, signo);
    return s;
  }();
  return set;
}

namespace {

// In the child of every fork of this process, before it execs: the console signals get
// their default action back and are unblocked, so that whatever the child becomes (a
// session bus a library autolaunches, that bus's own services, a toolkit helper) ends on
// SIGTERM as any program does instead of keeping the blocked mask across exec. Runs
// between fork and exec: system calls only, on a set built before the first fork.
void restore_console_signals_in_child() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int signo : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) ::sigaction(signo, &fallback, nullptr);
  ::sigprocmask(SIG_UNBLOCK, &console_signal_set(), nullptr);
}

}  // namespace

void block_console_signals() {
  static const bool registered = pthread_atfork(nullptr, nullptr, restore_console_signals_in_child) == 0;
  (void)registered;
  pthread_sigmask(SIG_BLOCK, &console_signal_set(), nullptr);
}

int add_signal_handler(SignalHandler handler) {
  Dispatcher& d = dispatcher();
  std::call_once(d.started, [&d] { start(d); });
  std::lock_guard lock(d.mutex);
  const int id = d.next_id++;
  d.subscribers.push_back({id, std::move(handler)});
  return id;
}

void remove_signal_handler(int id) {
  Dispatcher& d = dispatcher();
  SignalHandler dropped;  // destroyed outside the lock
  std::lock_guard lock(d.mutex);
  for (auto it = d.subscribers.begin(); it != d.subscribers.end(); ++it) {
    if (it->id == id) {
      dropped = std::move(it->handler);
      d.subscribers.erase(it);
      break;
    }
  }
}

}  // namespace platform::signals
