// The real program with its window, from a verified ship layout on a private X display:
// a check page invokes commands (the plan its script hands it) and reports each outcome to
// a script handler that logs it, so these tests read the host's log. The window is closed
// the way a window manager closes it, and the folder picker is driven with xdotool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture_layout.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/xdotool_driver.h"

extern char** environ;

namespace fs = std::filesystem;
using app_testing::count;
using app_testing::Layout;
using app_testing::Scripts;
using nlohmann::json;
using testing_support::run_process;

namespace {

using Clock = std::chrono::steady_clock;
// Generous: a loaded machine starts the browser's processes slowly.
constexpr auto kPatience = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(50);

const char* const kWindowTitle = "Plim page check";
const char* const kShutdownDone = "[PlimApp] shutdown application successfully.";
// The page's last report: every step of its plan has its answer.
const char* const kPageDone = "\"step\":\"done\"";

// The entry script: hands the page `plan`, logs each report as one "e2e-report <json>"
// line, answers "e2e.echo", and logs the window-all-closed question and the third script
// tick after it (by then the answer has been acted on). `closed_answer` is its answer.
std::string entry_script(const json& plan, const std::string& closed_answer = "({})") {
  return "import * as plim from 'plim';\n"
         "const PLAN = " + plan.dump() + ";\n"
         "let ticks = 0;\n"
         "let closedAt = -1;\n"
         "export function init() {\n"
         "  plim.registerHandler('e2e.plan', (p) => { console.log('e2e-plan ' + JSON.stringify(p)); return PLAN; });\n"
         "  plim.registerHandler('e2e.report', (r) => { console.log('e2e-report ' + JSON.stringify(r)); return true; });\n"
         "  plim.registerHandler('e2e.echo', (p) => ({ echoed: p, from: 'script' }));\n"
         "  plim.registerHandler('app:window-all-closed', () => {\n"
         "    console.log('e2e-window-all-closed');\n"
         "    closedAt = ticks;\n"
         "    return " + closed_answer + ";\n"
         "  });\n"
         "}\n"
         "export function update() {\n"
         "  ticks += 1;\n"
         "  if (closedAt >= 0 && ticks === closedAt + 3) console.log('e2e-ticks-after-close');\n"
         "}\n";
}

// The host program running with its output in a file, which the test polls.
class Host {
 public:
  Host(const Layout& layout, const std::map<std::string, std::string>& extra_env = {})
      : log_(layout.root() / "host.log") {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : layout.env()) vars[name] = value.value_or("");
    for (const auto& [name, value] : extra_env) vars[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string exe = layout.exe().string();
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    EXPECT_EQ(rc, 0) << "posix_spawn " << exe;
  }
  ~Host() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::string log() const { return fs::exists(log_) ? testing_support::read_file(log_) : std::string(); }

  // Whether `needle` shows in the log before the program ends or patience runs out.
  bool wait_for(const std::string& needle) {
    for (const auto end = Clock::now() + kPatience; Clock::now() < end; std::this_thread::sleep_for(kPoll)) {
      if (log().find(needle) != std::string::npos) return true;
      if (exit_code_ || poll_exit()) return log().find(needle) != std::string::npos;
    }
    return false;
  }

  // The exit status (128 + signal number when killed); nothing while it still runs.
  std::optional<int> wait_exit(Clock::duration patience = kPatience) {
    for (const auto end = Clock::now() + patience; !exit_code_ && Clock::now() < end;
         std::this_thread::sleep_for(kPoll))
      poll_exit();
    return exit_code_;
  }

  void signal(int sig) const { kill(pid_, sig); }

  // The page's reports in order, as the script logged them.
  std::vector<json> reports() const {
    std::vector<json> out;
    std::istringstream in(log());
    const std::string marker = "e2e-report ";
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(marker);
      if (at != std::string::npos) out.push_back(json::parse(line.substr(at + marker.size()), nullptr, false));
    }
    return out;
  }

 private:
  bool poll_exit() {
    if (pid_ <= 0) return exit_code_.has_value();
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// A layout of the check-page program with `script` as its entry, and its user folders.
std::unique_ptr<Layout> page_layout(const std::string& script) {
  auto layout = std::make_unique<Layout>(Scripts{{"main.js", script}}, "tests/e2e/plim_fixture_page");
  app_testing::make_user_folders(*layout);
  return layout;
}

json step(const std::string& command, json payload = json::object(), bool await_answer = true) {
  json s = {{"command", command}, {"payload", std::move(payload)}};
  if (!await_answer) s["await"] = false;
  return s;
}

json ok(json result) { return {{"ok", true}, {"result", std::move(result)}}; }

void expect_clean_end(Host& host, int code, const std::string& reason) {
  const auto exit_code = host.wait_exit();
  const std::string log = host.log();
  ASSERT_TRUE(exit_code.has_value()) << "still running\n" << log;
  EXPECT_EQ(*exit_code, code) << log;
  EXPECT_EQ(count(log, "[PlimApp] quit requested: "), 1u) << log;
  EXPECT_EQ(count(log, "[PlimApp] quit requested: " + reason), 1u) << log;
  EXPECT_EQ(count(log, kShutdownDone), 1u) << log;
}

// The page's round trip to its script, the ready event, the permission table and the
// platform commands, in one run each ended by one of the two commands that end it.
TEST(Page, InvokesReachTheScriptAndThePlatformAndEndTheRun) {
  for (const char* ending : {"app.exit", "window.close"}) {
    SCOPED_TRACE(ending);
    const json plan = json::array({
        step("e2e.echo", {{"n", 1}, {"text", "héllo"}}),
        step("e2e.nobody"),
        step("fs.readFile", {{"path", "/etc/hostname"}}),
        step("net.fetch", {{"url", "http://localhost/"}}),
        step("shell.openExternal", {{"url", "http://localhost/"}}),
        step("app.getName"),
        step("app.getVersion"),
        step("app.getId"),
        step("app.getPlatform"),
        step("window.getSize"),
        step("window.getTitle"),
        step("app.setKeepAlive", true),
        step("app.keepAlive", false),
        step(ending, json::object(), false),
    });
    auto layout = page_layout(entry_script(plan));
    Host host(*layout);
    expect_clean_end(host, 0, "app.exit");
    const std::string log = host.log();
    EXPECT_NE(log.find("e2e-plan {\"from\":\"page\"}"), std::string::npos) << log;

    const json denied = {{"ok", false}, {"code", "permission_denied"}};
    const std::vector<std::pair<std::string, json>> expected = {
        {"app:ready", ok({{"name", "PlimPageCheck"}, {"platform", "native"}, {"version", "2.3.4"}})},
        {"e2e.echo", ok({{"echoed", {{"n", 1}, {"text", "héllo"}}}, {"from", "script"}})},
        {"e2e.nobody", {{"ok", false}, {"code", "handler_not_found"}}},
        {"fs.readFile", denied},
        {"net.fetch", denied},
        {"shell.openExternal", denied},
        {"app.getName", ok("PlimPageCheck")},
        {"app.getVersion", ok("2.3.4")},
        {"app.getId", ok("com.plim.e2e-page")},
        {"app.getPlatform", ok("linux")},
        {"window.getSize", ok({{"width", 720}, {"height", 480}})},
        {"window.getTitle", ok(kWindowTitle)},
        {"app.setKeepAlive", ok(true)},
        {"app.keepAlive", ok(true)},
    };
    const std::vector<json> reports = host.reports();
    ASSERT_GE(reports.size(), expected.size()) << log;
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& [name, want] = expected[i];
      SCOPED_TRACE(name);
      EXPECT_EQ(reports[i].value("step", ""), name) << reports[i];
      for (const auto& [key, value] : want.items()) EXPECT_EQ(reports[i][key], value) << key << ": " << reports[i];
    }
  }
}

// The console signals end the windowed program in order too: its toolkit and script-engine
// libraries run threads of their own, some started before main.
TEST(Page, ConsoleSignalsEndTheRunInOrder) {
  const std::pair<int, const char*> cases[] = {
      {SIGINT, "console-ctrl-c"}, {SIGQUIT, "console-ctrl-break"}, {SIGHUP, "console-close"}, {SIGTERM, "console-shutdown"}};
  for (const auto& [sig, reason] : cases) {
    SCOPED_TRACE(reason);
    auto layout = page_layout(entry_script(json::array()));
    Host host(*layout);
    ASSERT_TRUE(host.wait_for(kPageDone)) << host.log();
    host.signal(sig);
    expect_clean_end(host, 0, reason);
  }
}

// process.exit ends the script where it stands, wherever it is called: nothing after it
// writes the guarded file or logs, "exit" fires once with the code, the entry's shutdown
// runs once (unless the entry never finished loading), and the run ends with the code
// through the usual quit, without an error line.
TEST(Page, ProcessExitEndsTheScriptWhereItStands) {
  struct Case {
    const char* name;
    std::string top;   // at the entry's top level
    std::string init;  // in its init
    int code;
  };
  const std::string no_plan = "plim.registerHandler('e2e.plan', () => []);";
  const Case cases[] = {
      {"top level", "process.exit(2); after();", no_plan, 2},
      {"timer", "", no_plan + "setTimeout(() => { process.exit(3); after(); }, 1); setTimeout(after, 1);", 3},
      {"fs callback", "", no_plan + "fs.readFile(GUARD, () => { process.exit(4); after(); });", 4},
      {"promise job", "",
       no_plan + "Promise.resolve().then(() => { process.exit(5); after(); }).finally(after); queueMicrotask(after);", 5},
      {"page invoke", "",
       "plim.registerHandler('e2e.plan', () => [{ command: 'e2e.exit', payload: {}, await: false }]);"
       "plim.registerHandler('e2e.exit', () => { process.exit(6); after(); });",
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const fs::path guard = dir.write("guard.txt", "kept");
    const std::string entry =
        "import * as plim from 'plim';\n"
        "const fs = require('fs');\n"
        "const GUARD = " + json(guard.string()).dump() + ";\n"
        "process.on('exit', (code) => console.log('e2e-exit-event ' + code));\n"
        "function after() { fs.writeFileSync(GUARD, 'overwritten'); console.log('e2e-after-exit'); }\n" +
        c.top + "\n"
        "export function init() {\n"
        "  plim.registerHandler('e2e.report', () => true);\n"
        "  " + c.init + "\n"
        "}\n"
        "export function shutdown() { console.log('e2e-entry-shutdown'); }\n";
    auto layout = page_layout(entry);
    Host host(*layout);
    expect_clean_end(host, c.code, "script-exit-requested");
    const std::string log = host.log();
    EXPECT_EQ(testing_support::read_file(guard), "kept");
    EXPECT_EQ(count(log, "e2e-exit-event "), 1u) << log;
    EXPECT_EQ(count(log, "e2e-exit-event " + std::to_string(c.code) + "\n"), 1u) << log;
    EXPECT_EQ(count(log, "e2e-after-exit"), 0u) << log;
    EXPECT_EQ(count(log, "e2e-entry-shutdown"), c.top.empty() ? 1u : 0u) << log;
    EXPECT_EQ(count(log, "[error]"), 0u) << log;
  }
}

// Sends the window-manager request to close the window named `title`, once it shows.
void close_window(const std::string& title) {
  const auto r = run_process({"/usr/bin/python3", testing_support::source_path("tests/webview/close_window.py"), title});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The last window closed: the run ends as "window-all-closed" unless the page or the
// script keeps the application alive; a kept run goes on until it is stopped.
TEST(Page, LastWindowClosed) {
  struct Case {
    const char* name;
    json plan;
    std::string closed_answer;
    bool ends;
  };
  const Case cases[] = {
      {"nothing keeps it", json::array(), "({})", true},
      {"the page keeps it", json::array({step("app.setKeepAlive", true)}), "({})", false},
      {"the page keeps it, then lets go", json::array({step("app.setKeepAlive", true), step("app.keepAlive", false)}),
       "({})", true},
      {"the script keeps it", json::array(), "({ keepAlive: true })", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = page_layout(entry_script(c.plan, c.closed_answer));
    Host host(*layout);
    ASSERT_TRUE(host.wait_for(kPageDone)) << host.log();
    close_window(kWindowTitle);
    if (c.ends) {
      expect_clean_end(host, 0, "window-all-closed");
      EXPECT_NE(host.log().find("e2e-window-all-closed"), std::string::npos) << "the script was asked";
      continue;
    }
    // Three script turns after the question the answer has long been acted on.
    ASSERT_TRUE(host.wait_for("e2e-ticks-after-close")) << host.log();
    EXPECT_FALSE(host.wait_exit(std::chrono::milliseconds(0)).has_value()) << host.log();
    host.signal(SIGINT);
    expect_clean_end(host, 0, "console-ctrl-c");
  }
}

// The folder picker opens from the page; the user's keys decide its answer.
class PagePicker : public ::testing::Test {
 protected:
  // The chooser opens in a folder, not on its recently-used list, which takes no typed
  // path: settings from a key file of the test's own.
  std::map<std::string, std::string> picker_env() const {
    dir_.write("config/glib-2.0/settings/keyfile", "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");
    return {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", (dir_ / "config").string()}};
  }
  // Runs xdotool on the picker (a dialog titled with the application's id) once it shows
  // and has the focus, each step as a run of its own.
  static void drive_picker(const std::vector<std::vector<std::string>>& steps) {
    const testing_support::XdotoolDriver keys;
    const std::string picker = keys.visible_window({"--name", kPickerName});
    ASSERT_FALSE(picker.empty()) << "the picker never showed";
    ASSERT_TRUE(keys.focus(picker)) << "the picker never had the focus";
    for (const std::vector<std::string>& step : steps) ASSERT_TRUE(keys.run(step)) << "xdotool " << step.front();
  }
  static bool picker_open() {
    return testing_support::XdotoolDriver::run({"search", "--onlyvisible", "--name", kPickerName});
  }
  static constexpr const char* kPickerName = "^com\\.plim\\.e2e-page$";

  testing_support::TempDir dir_;
};

TEST_F(PagePicker, AnswersWhatTheUserChose) {
  const fs::path chosen = dir_ / "chosen-folder";
  fs::create_directories(chosen);
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> keys;
    json answer;
  };
  const Case cases[] = {
      {"Escape", {{"key", "Escape"}}, {{"cancelled", true}, {"path", nullptr}}},
      {"a typed path", {{"key", "ctrl+l"}, {"type", "--delay", "20", chosen.string()}},
       {{"cancelled", false}, {"path", chosen.string()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = page_layout(entry_script(json::array({step("dialog.openDirectory")})));
    Host host(*layout, picker_env());
    drive_picker(c.keys);
    // Return first takes the entry's inline completion, then enters the typed folder, then
    // chooses it; how many presses that takes depends on how far the chooser has read the
    // folders. Press until the dialog is gone.
    ASSERT_TRUE(testing_support::XdotoolDriver().press_until("Return", [] { return !picker_open(); }));
    ASSERT_TRUE(host.wait_for(kPageDone)) << host.log();
    const std::vector<json> reports = host.reports();
    ASSERT_EQ(reports.size(), 3u) << host.log();
    EXPECT_EQ(reports[1], json({{"step", "dialog.openDirectory"}, {"ok", true}, {"result", c.answer}}));
    host.signal(SIGINT);
    expect_clean_end(host, 0, "console-ctrl-c");
  }
}

// A quit while the picker is open ends the dialog's own loop, so the run ends in order
// (the entry's teardown included) instead of at the console watchdog.
TEST_F(PagePicker, OpenAtQuit) {
  const std::string script = entry_script(json::array({step("dialog.openDirectory", json::object(), false)})) +
                             "export function shutdown() { console.log('e2e-entry-shutdown'); }\n";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto layout = page_layout(script);
    Host host(*layout, picker_env());
    drive_picker({});  // until the picker shows and has the focus
    host.signal(sig);
    expect_clean_end(host, 0, sig == SIGINT ? "console-ctrl-c" : "console-shutdown");
    EXPECT_NE(host.log().find("e2e-entry-shutdown"), std::string::npos) << host.log();
  }
}

}  // namespace
