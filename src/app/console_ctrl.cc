#include "app/console_ctrl.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/plim_thread.h"

namespace {

struct State {
  std::mutex mutex;  // guards everything below except the two events
  PlimConsoleCtrl::Settings settings;
  std::shared_ptr<ConsoleSignalSource> source;
  bool installed = false;
  bool watchdog_started = false;
  // Stop signals past the installed check whose quit callback has not returned yet; uninstall
  // waits for none to be left (signalled by quit_calls_done).
  int quit_calls = 0;
  std::condition_variable quit_calls_done;
  std::atomic<bool> stop_seen{false};

  // Two manual-reset events: once set they stay set.
  std::mutex event_mutex;
  std::condition_variable event_cv;
  bool stop_event = false;
  bool done_event = false;
};

State& state() {
  static State* const s = new State();
  return *s;
}

// One quit callback in flight, counted in by the caller under the lock; the count goes down
// when the scope ends, by return or by throw.
class QuitCallScope {
 public:
  explicit QuitCallScope(State& s) : s_(s) {}
  QuitCallScope(const QuitCallScope&) = delete;
  QuitCallScope& operator=(const QuitCallScope&) = delete;
  ~QuitCallScope() {
    {
      std::lock_guard<std::mutex> lock(s_.mutex);
      --s_.quit_calls;
    }
    s_.quit_calls_done.notify_all();
  }

 private:
  State& s_;
};

void set_event(bool State::*event) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.event_mutex);
    s.*event = true;
  }
  s.event_cv.notify_all();
}

std::chrono::milliseconds clamped_timeout(int64_t timeout_ms) {
  constexpr int64_t kMax = 4294967294;
  return std::chrono::milliseconds(timeout_ms <= 0 ? 0 : timeout_ms > kMax ? kMax : timeout_ms);
}

void log(const PlimConsoleCtrl::Settings& settings, const std::string& message) {
  if (settings.on_log) settings.on_log(message.c_str());
}

[[noreturn]] void terminate_self(const PlimConsoleCtrl::Settings& settings) {
  if (settings.before_terminate) settings.before_terminate();
  _exit(settings.exit_code);
}

}  // namespace

void PlimConsoleCtrl::set_signal_source(std::shared_ptr<ConsoleSignalSource> source) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.source = std::move(source);
}

bool PlimConsoleCtrl::install(const Settings& settings) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.settings = settings;
  if (s.installed) return true;
  if (!s.source || !s.source->add_handler(&PlimConsoleCtrl::on_console_event)) {
    log(s.settings, "[PlimConsoleCtrl] signal handler registration failed");
    return false;
  }
  if (s.settings.watchdog_enabled && !s.watchdog_started) {
    try {
      plim::start_thread(&PlimConsoleCtrl::watchdog_main).detach();
      s.watchdog_started = true;
    } catch (const std::system_error&) {
      log(s.settings, "[PlimConsoleCtrl] cannot start watchdog thread");
      s.source->remove_handler();
      return false;
    }
  }
  s.installed = true;
  return true;
}

bool PlimConsoleCtrl::is_installed() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.installed;
}

bool PlimConsoleCtrl::rearm() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.installed) return false;
  s.source->remove_handler();
  if (!s.source->add_handler(&PlimConsoleCtrl::on_console_event)) {
    s.installed = false;
    log(s.settings, "[PlimConsoleCtrl] re-arm failed; graceful quit channel is down");
    return false;
  }
  return true;
}

void PlimConsoleCtrl::uninstall() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!s.installed) return;
  s.source->remove_handler();
  s.installed = false;
  // A stop signal that came in just before may still be in the quit callback, which reaches
  // objects the caller is about to destroy.
  s.quit_calls_done.wait(lock, [&] { return s.quit_calls == 0; });
}

void PlimConsoleCtrl::notify_shutdown_finished() { set_event(&State::done_event); }

bool PlimConsoleCtrl::on_console_event(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return on_stop_signal("console-ctrl-c");
    case SIGQUIT:
      return on_stop_signal("console-ctrl-break");
    case SIGHUP:
      return on_stop_signal("console-close");
    case SIGTERM:
      return on_stop_signal("console-shutdown");
    default:
      return false;
  }
}

bool PlimConsoleCtrl::on_stop_signal(const char* reason) {
  State& s = state();
  Settings settings;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.installed) return false;
    settings = s.settings;
    ++s.quit_calls;
  }
  {
    // Counted out however this ends, a throwing callback included, or uninstall would wait
    // for ever.
    QuitCallScope in_quit_call(s);
    if (s.stop_seen.exchange(true)) {
      log(settings, std::string("[PlimConsoleCtrl] repeat stop signal (") + reason + "); terminating self now");
      terminate_self(settings);
    }
    log(settings, std::string("[PlimConsoleCtrl] stop signal: ") + reason + "; requesting graceful quit");
    if (settings.on_quit) settings.on_quit(reason);
  }
  set_event(&State::stop_event);
  // No wait for the shutdown here: the source's thread must stay free so that a second
  // signal ends the process at once. The watchdog bounds the shutdown instead.
  return true;
}

void PlimConsoleCtrl::watchdog_main() {
  State& s = state();
  {
    std::unique_lock<std::mutex> lock(s.event_mutex);
    s.event_cv.wait(lock, [&] { return s.stop_event; });
  }
  Settings settings;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    settings = s.settings;
  }
  const auto timeout = clamped_timeout(settings.timeout_ms);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool finished = false;
  {
    std::unique_lock<std::mutex> lock(s.event_mutex);
    finished = s.event_cv.wait_until(lock, deadline, [&] { return s.done_event; });
  }
  std::this_thread::sleep_until(deadline);  // the full timeout always passes
  log(settings, std::string("[PlimConsoleCtrl] ") +
                    (finished ? "host shutdown finished but the process did not exit" : "graceful quit did not finish") +
                    " within " + std::to_string(settings.timeout_ms) +
                    "ms of the stop signal; terminating self with code " + std::to_string(settings.exit_code));
  terminate_self(settings);
}
