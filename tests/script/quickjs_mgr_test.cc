/*
 * Builds script worlds from small entry files and checks the manager from install through turns to
 * shutdown and command-line exit codes. Most tests look through two windows: the captured engine
 * log and values read back with eval. Where a test has a table, each row gets a world of its own,
 * so script state does not leak between rows. Several entries record their calls in script globals
 * such as calls, steps or events; joining these checks content and order at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <vector>

#include "quickjs_mgr_fixture.h"
#include "support/eventually.h"

namespace {

using script_testing::World;
using ::testing::HasSubstr;
using ::testing::Not;

// The world-building lines of the log, in order.
std::vector<std::string> install_lines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 matches only at the start of the line. The load line is compared whole
    // instead, because another log line begins with the same words and goes on with the entry's
    // name and path.
    if (line.rfind("[Qjs] Prepare", 0) == 0 || line.rfind("[Qjs] start bind", 0) == 0 ||
        line == "[Qjs] start load script" || line.rfind("[Qjs] Successfully", 0) == 0)
      lines.push_back(line);
  }
  return lines;
}

TEST(QuickjsMgrInstall, LogsTheFixedOrderInWindowAndCommandLineModes) {
  struct Case {
    bool cli;
    std::vector<std::string> lines;
  };
  // Command-line mode leaves out the tray binding and installs timing without animation frames.
  // The vectors are compared whole, so an added, missing or reordered step fails the test.
  const Case cases[] = {
      {false,
       {"[Qjs] Prepare quickjs runtime and context", "[Qjs] start bind nodejs", "[Qjs] start bind cli11",
        "[Qjs] start bind app", "[Qjs] start bind tray", "[Qjs] start bind winreg", "[Qjs] start bind dpapi",
        "[Qjs] start bind clipboard", "[Qjs] start bind timing (performance / rAF)", "[Qjs] start load script",
        "[Qjs] Successfully loaded JS env before QuickjsMgr.init()"}},
      {true,
       {"[Qjs] Prepare quickjs runtime and context", "[Qjs] start bind nodejs", "[Qjs] start bind cli11",
        "[Qjs] start bind app", "[Qjs] start bind winreg", "[Qjs] start bind dpapi", "[Qjs] start bind clipboard",
        "[Qjs] start bind timing (performance)", "[Qjs] start load script",
        "[Qjs] Successfully loaded JS env before QuickjsMgr.init()"}},
  };
  for (const auto& c : cases) {
    World w("start_only.js", {.cli = c.cli});
    ASSERT_TRUE(w.ready) << w.log.text();
    EXPECT_EQ(install_lines(w.log.text()), c.lines) << "cli=" << c.cli;
    // The web-API environment and the animation frames exist outside command-line mode only.
    EXPECT_EQ(w.eval("typeof __native_webApiEnv + ' ' + typeof requestAnimationFrame"),
              c.cli ? "undefined undefined" : "function function");
    if (c.cli) {
      EXPECT_THAT(w.log.text(), Not(HasSubstr("Shim not found")));
    }
  }
}

TEST(QuickjsMgrEntry, LoadsEntryFixtures) {
  struct Case {
    const char* entry;
    bool ready;
    bool running;
    const char* log;
  };
  // Ready and running are separate: run_null.js loads but does not count as running. A top-level
  // await that is already resolved loads, while one that needs a timer fails the load. Entries
  // listed twice check two different log lines.
  const Case cases[] = {
      {"start_only.js", true, true, "[Qjs] module entry="},
      {"run_null.js", true, false, "artifact=source"},
      {"no_exports.js", true, false, "load_eval_us="},
      {"tla_resolved.js", true, true, "[Qjs] start load script tla_resolved.js. path: "},
      {"tla_timer.js", false, false,
       "[Qjs] Exception while loading tla_timer.js: Entry module initialization is pending on timer/IO"},
      {"throws_top.js", false, false, "[Qjs] Exception while loading throws_top.js: Error: boom\n    at <anonymous>"},
      {"throws_top.js", false, false,
       "[Qjs] the application did not start because throws_top.js could not be loaded (the exception above): fix it "
       "in the script folder and run the ship-layout tool again\n"},
      {"missing.js", false, false,
       "[Qjs] Exception while loading missing.js: loadModuleExports: can't read file: missing.js"},
      {"commonjs_entry.js", false, false,
       "[Qjs] Exception while loading commonjs_entry.js: ReferenceError: module is not defined\n"},
      {"commonjs_entry.js", false, false,
       "[Qjs] the entry commonjs_entry.js is an ES module, where CommonJS's module and exports do not exist (export "
       "function init() { ... } instead)\n"},
  };
  for (const auto& c : cases) {
    World w(c.entry);
    EXPECT_EQ(w.ready, c.ready) << c.entry;
    EXPECT_EQ(w.mgr.is_running(), c.running) << c.entry;
    EXPECT_THAT(w.log.text(), HasSubstr(c.log)) << c.entry;
  }
}

// An entry without init runs nothing at start: the log says so once, naming the entry.
TEST(QuickjsMgrEntry, AnEntryWithoutInitIsLoggedOnce) {
  // The number is how often the notice must appear; turn.js exports init and so gets none.
  const std::pair<const char*, size_t> cases[] = {{"no_exports.js", 1}, {"start_only.js", 1}, {"turn.js", 0}};
  for (const auto& [entry, lines] : cases) {
    World w(entry);
    ASSERT_TRUE(w.ready) << entry;
    EXPECT_TRUE(w.mgr.init()) << entry;
    const std::string line = std::string("[Qjs] the entry ") + entry +
                             " exports no init function, so none runs at start (an entry is an ES module: export "
                             "function init() { ... })\n";
    const std::string log = w.log.text();
    size_t count = 0;
    // Counts all occurrences by searching again just past the last hit, since a substring match
    // alone would not notice the notice being logged twice.
    for (size_t at = log.find("exports no init"); at != std::string::npos; at = log.find("exports no init", at + 1))
      ++count;
    EXPECT_EQ(count, lines) << entry << "\n" << log;
    if (lines) EXPECT_THAT(log, HasSubstr(line)) << entry;
  }
}

TEST(QuickjsMgrEntry, EmptyEntryNameKeepsMainJs) {
  // This manager gets no before_init, so there is no script world; the setter must keep the
  // default name and set_text_pair must answer false.
  QuickjsMgr mgr;
  mgr.set_entry_script("");
  EXPECT_EQ(mgr.entry_script, "main.js");
  EXPECT_FALSE(mgr.set_text_pair("a", "b"));
}

TEST(QuickjsMgrTurn, CallsExportsAndSurvivesTheirErrors) {
  World w("turn.js");
  ASSERT_TRUE(w.ready);
  EXPECT_TRUE(w.mgr.init());
  // The update is recorded with the type of its argument, which shows that the elapsed time
  // reaches the script as a number. The error thrown by render is logged and must not stop the
  // calls that follow.
  w.mgr.update(0.016f);
  w.mgr.render();
  w.mgr.run_loop();  // no run export: nothing happens
  EXPECT_EQ(w.eval("calls.join()"), "init,update:number");
  EXPECT_THAT(w.log.text(), HasSubstr("[Qjs] Exception: Error: render failed\n"));
  EXPECT_FALSE(w.mgr.is_running());
}

TEST(QuickjsMgrTurn, DueTimerPumpDoesNotReenter) {
  World w("start_only.js");
  ASSERT_TRUE(w.ready);
  w.mgr.timer_pump_active = true;  // as inside a timer callback that reached the host
  // Sets a timer that is due almost at once, so the refusal below comes from the active flag and
  // not from a lack of work.
  w.eval("globalThis.fired = false; setTimeout(() => { fired = true; }, 0)");
  EXPECT_FALSE(w.mgr.pump_due_timers());
  w.mgr.timer_pump_active = false;
  // Retries, because the timer may need a moment to become due on the real clock.
  EXPECT_TRUE(testing_support::eventually([&] { return w.mgr.pump_due_timers(); }));
  EXPECT_EQ(w.eval("fired"), "true");
}

TEST(QuickjsMgrShutdown, AwaitsTheEntrysShutdownWithinItsBound) {
  struct Case {
    const char* entry;
    bool ok;
    const char* line;  // empty: no lifecycle line
  };
  // An empty line means that shutdown must stay silent; the other rows cover a rejected promise, a
  // thrown error and a promise that does not settle.
  const Case cases[] = {
      {"shutdown_resolves.js", true, ""},
      {"shutdown_rejects.js", false, "[PlimLifecycle] shutdown failed"},
      {"shutdown_throws.js", false, "[PlimLifecycle] shutdown failed"},
      {"shutdown_never.js", false, "[PlimLifecycle] shutdown timeout after 3000ms"},
  };
  for (const auto& c : cases) {
    World w(c.entry);
    ASSERT_TRUE(w.ready) << c.entry;
    const auto start = std::chrono::steady_clock::now();
    w.mgr.shutdown();
    const auto waited = std::chrono::steady_clock::now() - start;
    // Only the lower bound is checked, since a slow machine may take longer than the three
    // seconds.
    if (std::string(c.entry) == "shutdown_never.js") {
      EXPECT_GE(waited, std::chrono::milliseconds(3000));
    }
    if (*c.line) {
      EXPECT_THAT(w.log.text(), HasSubstr(c.line)) << c.entry;
    } else {
      EXPECT_THAT(w.log.text(), Not(HasSubstr("[PlimLifecycle]"))) << c.entry;
    }
    // post_shutdown reports how the shutdown went. After it no handles remain, so the next timeout
    // is the largest value, meaning there is nothing to wait for.
    EXPECT_EQ(w.mgr.post_shutdown(), c.ok) << c.entry;
    EXPECT_EQ(w.mgr.next_timeout_ms(), std::numeric_limits<int64_t>::max());
    EXPECT_FALSE(w.mgr.has_ref_handles());
  }
}

// An exit the host took, before the shutdown or within it, is no failure: the synchronous
// part runs, the loop is not pumped for the promise after the exit, nothing is logged.
TEST(QuickjsMgrShutdown, AnExitIsNoFailure) {
  struct Case {
    const char* setup;
    const char* steps;
  };
  // The first row exits before the shutdown, the second in its synchronous part and the third
  // after the export resumed. Only the third needs the loop to be pumped, so only there does
  // "resumed" appear.
  const Case cases[] = {
      {"process.exit(2)", "sync"},
      {"globalThis.exitAt = 'sync'", "sync"},
      {"globalThis.exitAt = 'resumed'", "sync,resumed"},
  };
  for (const auto& c : cases) {
    World w("shutdown_exit.js");
    ASSERT_TRUE(w.ready);
    w.eval(c.setup);
    w.mgr.shutdown();
    EXPECT_EQ(w.eval("steps.join()"), c.steps) << c.setup;
    EXPECT_TRUE(w.mgr.post_shutdown()) << c.setup;
    EXPECT_THAT(w.log.text(), Not(HasSubstr("[PlimLifecycle]"))) << c.setup;
    EXPECT_THAT(w.log.text(), Not(HasSubstr("Exception"))) << c.setup;
  }
}

TEST(QuickjsMgrShutdown, CallsTheExportAtMostOnce) {
  // Uses an entry whose shutdown throws, so a failed call must also count as the one allowed.
  World w("shutdown_throws.js");
  ASSERT_TRUE(w.ready);
  w.mgr.shutdown();
  w.mgr.shutdown();
  EXPECT_EQ(w.eval("shutdownCalls"), "1");
}

TEST(QuickjsMgrCli, ExitCodeWaitsForLiveHandles) {
  World w("cli_timer.js", {.cli = true});
  ASSERT_TRUE(w.ready) << w.log.text();
  // Starts at -1 to show that the code is written even when the answer is false because a timer is
  // still live.
  int code = -1;
  EXPECT_FALSE(w.mgr.take_cli_exit_code(&code));  // the timer keeps the loop alive
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(w.pump_until([&] { return w.eval("events.includes('timer')") == "true"; }));
  code = -1;
  EXPECT_TRUE(w.mgr.take_cli_exit_code(&code));
  EXPECT_EQ(code, 3);
  // beforeExit comes only after the timer has run and carries the same code 3 as exit.
  EXPECT_EQ(w.eval("events.join()"), "timer,beforeExit:3,exit:3");
}

TEST(QuickjsMgrCli, PeekAnswersWhileHandlesLiveAndCodesConvert) {
  struct Case {
    const char* code_expr;
    int code;
  };
  // Numbers and numeric strings are taken as they are; 'x' and undefined become 0.
  const Case cases[] = {{"7", 7}, {"'x'", 0}, {"'12'", 12}, {"undefined", 0}};
  for (const auto& c : cases) {
    World w("cli_timer.js", {.cli = true});
    ASSERT_TRUE(w.ready);
    w.eval(std::string("__cli_exit_code = ") + c.code_expr);
    int code = -1;
    EXPECT_TRUE(w.mgr.peek_cli_exit_code(&code)) << c.code_expr;
    EXPECT_EQ(code, c.code) << c.code_expr;
    // Only exit is recorded: peeking does not wait for the timer and emits no beforeExit.
    EXPECT_EQ(w.eval("events.join()"), "exit:" + std::to_string(c.code));
  }
  World w("start_only.js", {.cli = true});
  // With no exit code set, the answer is false and the null pointer must not be written through.
  EXPECT_FALSE(w.mgr.peek_cli_exit_code(nullptr));  // __cli_done never set
}

}  // namespace
