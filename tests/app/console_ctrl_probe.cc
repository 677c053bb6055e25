// Runs the console control handler against a signal source scripted on standard input:
// each line "INT", "QUIT", "HUP" or "TERM" delivers that signal on the source's thread,
// "uninstall" and "rearm" call the handler's operations. The main thread plays the
// application: after the quit request it finishes its shutdown at once ("finish"),
// never ("hang"), or finishes and then stays alive ("linger"), or uninstalls the handler
// while the quit callback is still running ("uninstall"), or uninstalls it after the quit
// callback threw ("throw"); then exits with argv[2].
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/console_ctrl.h"
#include "diagnostics/engine_logger.h"

namespace {

// Never destroyed: the detached script reader may still notify while the process exits.
std::mutex& mutex = *new std::mutex;
std::condition_variable& cv = *new std::condition_variable;
bool quit_requested = false;
bool input_ended = false;
bool uninstalling = false;

void set_flag(bool& flag) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    flag = true;
  }
  cv.notify_all();
}

class ScriptedSource : public ConsoleSignalSource {
 public:
  bool add_handler(Handler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
    if (!reader_started_) {
      reader_started_ = true;
      std::thread([this] { read_script(); }).detach();
    }
    return true;
  }
  void remove_handler() override {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = nullptr;
  }

 private:
  void read_script() {
    const std::map<std::string, int> signals = {{"INT", SIGINT}, {"QUIT", SIGQUIT}, {"HUP", SIGHUP}, {"TERM", SIGTERM}};
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "uninstall") {
        PlimConsoleCtrl::uninstall();
      } else if (line == "rearm") {
        engine_log()->info("[probe] rearm: {}", PlimConsoleCtrl::rearm());
      } else if (signals.count(line)) {
        Handler handler;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          handler = handler_;
        }
        try {
          if (!handler || !handler(signals.at(line))) engine_log()->info("[probe] unhandled {}", line);
        } catch (const std::exception& e) {
          engine_log()->info("[probe] handler threw: {}", e.what());
        }
      }
    }
    set_flag(input_ended);
  }

  std::mutex mutex_;
  Handler handler_;
  bool reader_started_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  PlimConsoleCtrl::set_signal_source(std::make_shared<ScriptedSource>());
  PlimConsoleCtrl::Settings settings;
  settings.on_quit = [mode](const char* reason) {
    engine_log()->info("[probe] quit: {}", reason);
    set_flag(quit_requested);
    if (mode == "throw") throw std::runtime_error("quit callback failed");
    if (mode != "uninstall") return;
    // Returns only once the application has begun to uninstall the handler.
    {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [] { return uninstalling; });
    }
    engine_log()->info("[probe] quit callback returns");
  };
  settings.on_log = [](const char* message) { engine_log()->info("{}", message); };
  if (!PlimConsoleCtrl::install(settings)) return 3;
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [] { return quit_requested || input_ended; });
  }
  if (quit_requested && (mode == "uninstall" || mode == "throw")) {
    set_flag(uninstalling);
    PlimConsoleCtrl::uninstall();
    engine_log()->info("[probe] uninstalled");
  }
  if (quit_requested && mode != "hang") PlimConsoleCtrl::notify_shutdown_finished();
  if (quit_requested && mode != "finish" && mode != "uninstall" && mode != "throw")
    for (;;) pause();
  return std::atoi(argv[2]);
}
