#pragma once

// The real windowed program for the page tests: a run from a verified ship layout whose
// output goes to a file the test reads, and the steps that drive and end it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fixture_layout.h"

namespace page_testing {

using Clock = std::chrono::steady_clock;
// Generous: a loaded machine starts the browser's processes slowly.
inline constexpr auto kPatience = std::chrono::seconds(60);

inline constexpr const char* kWindowTitle = "Plim page check";
inline constexpr const char* kShutdownDone = "[PlimApp] shutdown application successfully.";
// The check page's last report: every step of its plan has its answer.
inline constexpr const char* kPageDone = "\"step\":\"done\"";

struct HostOptions {
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  // The run's working folder: an "app/index.html" below it replaces the embedded page.
  std::filesystem::path cwd;
};

// The host program running with its output in a file, which the test polls.
class Host {
 public:
  // The layout's program with the layout's user folders, its output in the layout's folder.
  explicit Host(const app_testing::Layout& layout, const HostOptions& options = {});
  // Any program, its output in `log`.
  Host(const std::filesystem::path& exe, std::filesystem::path log, const HostOptions& options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::string log() const;
  // Whether `needle` shows in the log before the program ends or patience runs out.
  bool wait_for(const std::string& needle, Clock::duration patience = kPatience);
  // The exit status (128 + signal number when killed); nothing while it still runs.
  std::optional<int> wait_exit(Clock::duration patience = kPatience);
  void signal(int sig) const;
  pid_t pid() const { return pid_; }
  // The page's reports in order, as the script logged them ("e2e-report <json>" lines).
  std::vector<nlohmann::json> reports() const;

 private:
  bool poll_exit();

  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// A layout of the check-page program with `script` as its entry, and its user folders.
std::unique_ptr<app_testing::Layout> page_layout(const std::string& script);

nlohmann::json step(const std::string& command, nlohmann::json payload = nlohmann::json::object(),
                    bool await_answer = true);
nlohmann::json ok(nlohmann::json result);

// The run ends with `code`, after one quit request, for `reason`, and a whole shutdown.
void expect_clean_end(Host& host, int code, const std::string& reason);

// Sends the window-manager request to close the window named `title`, once it shows.
void close_window(const std::string& title);

}  // namespace page_testing
