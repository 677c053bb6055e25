#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// Where the console's stop signals come from: the process-wide signal dispatcher in a
// real run, a scripted source in tests. The handler is called on the source's own thread
// with SIGINT, SIGQUIT, SIGHUP or SIGTERM and answers whether it handled the signal.
class ConsoleSignalSource {
 public:
  using Handler = std::function<bool(int signal_number)>;
  virtual ~ConsoleSignalSource() = default;
  // Puts `handler` first among the source's handlers; false when it cannot.
  virtual bool add_handler(Handler handler) = 0;
  virtual void remove_handler() = 0;
};

// Turns the first console stop signal into a graceful quit and guarantees that the
// process ends: a second stop signal ends it at once, and a watchdog ends it exactly
// timeout_ms after the first whatever the state of the shutdown, both with exit_code.
//
// Signal to quit reason: SIGINT "console-ctrl-c", SIGQUIT "console-ctrl-break", SIGHUP
// "console-close", SIGTERM "console-shutdown". The handler never blocks the source's
// thread, so a second signal always acts at once.
//
// One state per process, never freed; uninstall returns to "not installed" but the
// first stop signal, once seen, stays seen and the watchdog, once started, stays.
class PlimConsoleCtrl {
 public:
  // How long a graceful quit may take after the first stop signal.
  static constexpr int64_t kDefaultTimeoutMs = 3500;

  struct Settings {
    std::function<void(const char* reason)> on_quit;
    std::function<void(const char* message)> on_log;
    int64_t timeout_ms = kDefaultTimeoutMs;
    int exit_code = 149;
    bool watchdog_enabled = true;
    // Runs just before the process is ended without its teardown: what must not outlive it.
    std::function<void()> before_terminate;
  };

  // The source that install and rearm register with; set before install.
  static void set_signal_source(std::shared_ptr<ConsoleSignalSource> source);

  // Replaces the settings; when not yet installed, registers with the signal source and
  // starts the watchdog thread. False (with an on_log line) when either fails.
  static bool install(const Settings& settings);
  static bool is_installed();
  // Registers again, ahead of handlers added since; a failure leaves it uninstalled.
  static bool rearm();
  static void uninstall();
  static void notify_shutdown_finished();

  // The source's handler: maps the signal to its reason; false for any other signal.
  static bool on_console_event(int signal_number);
  // False when not installed; otherwise requests the quit (or, for a repeated stop
  // signal, ends the process) and returns true.
  static bool on_stop_signal(const char* reason);

 private:
  static void watchdog_main();
};
