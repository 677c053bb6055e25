/*
 * Runs the program under test as a child process and lets a test follow it through its log file.
 * Construction spawns the child with a merged environment and both output streams in that file;
 * waiting then means rereading the file and polling for the child's exit. The process id and the
 * exit code are shared state: once the child is reaped, the id becomes -1 and the code is kept, so
 * later waits answer from it. The free functions prepare a layout, build the JSON of plans and
 * expected reports, and check how a run ended.
 */
#include "page_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "support/subprocess.h"
#include "support/temp_dir.h"

extern char** environ;

namespace page_testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr auto kPoll = std::chrono::milliseconds(50);
}

namespace {

// The options with the layout's user folders added, unless the options name them.
HostOptions with_layout_env(const app_testing::Layout& layout, HostOptions options) {
  // emplace leaves a name the options already hold untouched. A layout variable without a value is
  // passed as an empty string, not removed.
  for (const auto& [name, value] : layout.env()) options.env.emplace(name, value.value_or(""));
  return options;
}

}  // namespace

Host::Host(const app_testing::Layout& layout, const HostOptions& options)
    : Host(layout.exe(), layout.root() / "host.log", with_layout_env(layout, options)) {}

Host::Host(const fs::path& exe_path, fs::path log, const HostOptions& options) : log_(std::move(log)) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Assigned after the inherited variables, so the options win over the test's own environment.
  for (const auto& [name, value] : options.env) vars[name] = value;
  std::vector<std::string> env_text;
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete: growing the vector could move its strings
  // and leave them dangling.
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string exe = exe_path.string();
  std::vector<std::string> args = options.args;
  std::vector<char*> argv{exe.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Needs descriptor 1 open on the log already; sharing one open file keeps both streams at a
  // common offset, so neither overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in order, so a relative log path is still resolved from the test's folder,
  // but a relative program path from the new one.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) pid_ = -1;
  EXPECT_EQ(rc, 0) << "posix_spawn " << exe;
}

Host::~Host() {
  // A reaped child has left -1 here, so a process id the system may have reused is not killed.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Host::log() const { return fs::exists(log_) ? testing_support::read_file(log_) : std::string(); }

bool Host::wait_for(const std::string& needle, Clock::duration patience) {
  for (const auto end = Clock::now() + patience; Clock::now() < end; std::this_thread::sleep_for(kPoll)) {
    if (log().find(needle) != std::string::npos) return true;
    // The child may have written the needle between the read above and its exit, so the finished
    // log is searched once more.
    if (exit_code_ || poll_exit()) return log().find(needle) != std::string::npos;
  }
  return false;
}

std::optional<int> Host::wait_exit(Clock::duration patience) {
  for (const auto end = Clock::now() + patience; !exit_code_ && Clock::now() < end; std::this_thread::sleep_for(kPoll))
    poll_exit();
  return exit_code_;
}

void Host::signal(int sig) const { kill(pid_, sig); }

std::vector<json> Host::reports() const {
  std::vector<json> out;
  std::istringstream in(log());
  const std::string marker = "e2e-report ";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(marker);
    // With exceptions off, text that does not parse, such as a line still being written, becomes a
    // discarded value in the list.
    if (at != std::string::npos) out.push_back(json::parse(line.substr(at + marker.size()), nullptr, false));
  }
  return out;
}

bool Host::poll_exit() {
  if (pid_ <= 0) return exit_code_.has_value();
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  // A child killed by SIGKILL (9) gives 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::unique_ptr<app_testing::Layout> page_layout(const std::string& script) {
  auto layout = std::make_unique<app_testing::Layout>(app_testing::Scripts{{"main.js", script}},
                                                      "tests/e2e/plim_fixture_page");
  app_testing::make_user_folders(*layout);
  return layout;
}

json step(const std::string& command, json payload, bool await_answer) {
  json s = {{"command", command}, {"payload", std::move(payload)}};
  if (!await_answer) s["await"] = false;
  return s;
}

json ok(json result) { return {{"ok", true}, {"result", std::move(result)}}; }

void expect_clean_end(Host& host, int code, const std::string& reason) {
  // Waiting comes first, so the log read next holds all the child wrote.
  const auto exit_code = host.wait_exit();
  const std::string log = host.log();
  ASSERT_TRUE(exit_code.has_value()) << "still running\n" << log;
  EXPECT_EQ(*exit_code, code) << log;
  EXPECT_EQ(app_testing::count(log, "[PlimApp] quit requested: "), 1u) << log;
  // Together with the count above, this shows that the single quit request carried this reason.
  EXPECT_EQ(app_testing::count(log, "[PlimApp] quit requested: " + reason), 1u) << log;
  EXPECT_EQ(app_testing::count(log, kShutdownDone), 1u) << log;
}

void close_window(const std::string& title) {
  const auto r = testing_support::run_process(
      {"/usr/bin/python3", testing_support::source_path("tests/webview/close_window.py"), title});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace page_testing
