// The real program with its window, from a verified ship layout on a private X display:
// a check page invokes commands (the plan its script hands it) and reports each outcome to
// a script handler that logs it, so these tests read the host's log. The window is closed
// the way a window manager closes it, and the folder picker is driven with xdotool.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "page_host.h"
#include "support/temp_dir.h"
#include "support/xdotool_driver.h"

namespace fs = std::filesystem;
using app_testing::count;
using nlohmann::json;

namespace {

using namespace page_testing;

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
        {"e2e.nobody",
         {{"ok", false},
          {"code", "handler_not_found"},
          {"message", "no script handler is registered for 'e2e.nobody' (plim's registerHandler)"}}},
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
    Host host(*layout, HostOptions{picker_env()});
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
    Host host(*layout, HostOptions{picker_env()});
    drive_picker({});  // until the picker shows and has the focus
    host.signal(sig);
    expect_clean_end(host, 0, sig == SIGINT ? "console-ctrl-c" : "console-shutdown");
    EXPECT_NE(host.log().find("e2e-entry-shutdown"), std::string::npos) << host.log();
  }
}

}  // namespace
