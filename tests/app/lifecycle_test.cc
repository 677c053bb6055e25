// The program from main to exit code, run as a separate process from a verified ship
// layout with a windowless front end: start-up refusals, the exit-code table, the smoke
// probe, console signals and the single-instance lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/single_instance.h"
#include "platform/instance_lock/instance_lock.h"
#include "app_test_helpers.h"
#include "fixture_layout.h"
#include "support/eventually.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using app_testing::Child;
using app_testing::count;
using app_testing::Layout;
using app_testing::Scripts;
using app_testing::make_user_folders;
using app_testing::ScopedEnv;
using testing_support::run_process;

namespace {

// The tests find their way through the output by these lines: kFailed marks a start that failed,
// kShutdownDone a finished teardown, and kReadyLine the moment from which a test may send signals.
const char* const kFailed = "[PlimApp] Failed to initialize the application.";
const char* const kShutdownDone = "[PlimApp] shutdown application successfully.";
const char* const kReadyLine = "[PlimApp] init application successfully.";

// An entry that starts and then asks for nothing, so a run with it goes on until something outside
// the script ends it.
const std::string kQuietEntry = "export function init() {}\n";

// Checks a start that is refused early: exit code 1, the given error, one failure line and no
// shutdown line. A front end whose init fails differs in that it prints the shutdown line too. The
// line is searched as a substring, so a case may give only its beginning.
void expect_startup_refused(const testing_support::ProcessResult& r, const std::string& line) {
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("[engine] [error] " + line), std::string::npos) << line << "\n" << r.out;
  EXPECT_EQ(count(r.out, kFailed), 1u) << r.out;
  EXPECT_EQ(count(r.out, kShutdownDone), 0u) << r.out;
}

TEST(Lifecycle, StartupRefusalsExitWithOneAndOneLine) {
  Layout layout(Scripts{{"main.js", kQuietEntry}});
  make_user_folders(layout);
  struct Case {
    std::vector<std::string> args;
    std::string line;
    std::string what_to_do;  // the English line beside it, when the line itself does not say
  };
  // The --dev-url case expects the same refusal as --dev, so giving the address alone already asks
  // for a development run.
  const Case cases[] = {
      {{"--manifest", "m.json"}, "[PlimApp] contract builds use runtime.json; --manifest is a legacy-build option", ""},
      {{"--dev"}, "[PlimApp] --dev requires canonical manifest.dev instance data", ""},
      {{"--dev-url", "http://localhost:5173"}, "[PlimApp] --dev requires canonical manifest.dev instance data", ""},
      {{"--script", "other.js"}, "[PlimApp] --script cannot override a verified v2 artifact entry",
       "[PlimApp] the start stopped: the packaged entry is main.js; start without --script, or give --script "
       "main.js\n"},
  };
  for (const Case& c : cases) {
    const auto r = layout.run(c.args);
    expect_startup_refused(r, c.line);
    if (!c.what_to_do.empty()) {
      EXPECT_EQ(count(r.out, "[engine] [error] " + c.what_to_do), 1u) << r.out;
    }
  }
  // Naming the packaged entry itself is no override and gets past the check. The forced init
  // failure is there to end the run, which would otherwise go on with the quiet entry.
  const auto accepted = layout.run({"--script", "main.js", "--headless-init-fail"});
  EXPECT_EQ(count(accepted.out, "[PlimApp] before_init application successfully."), 1u) << accepted.out;
}

TEST(Lifecycle, LayoutAndConfigurationRefusals) {
  struct Case {
    const char* fixture;
    bool make_tree;
    bool tamper;
    std::string line;
    std::string what_to_do;  // the English line that names the file to edit, when there is one
  };
  const std::string rebuild =
      "edit src/resources/config/runtime.json in the program's source tree, then rebuild the program (make build) "
      "and copy the new build/default/src/app/plim into the application's folder\n";
  // Each case breaks one thing: the script tree is absent, a file in it is changed, or the fixture
  // program carries a configuration that cannot be used. The first two need no configuration
  // advice, so their last field is empty and that check is skipped.
  const Case cases[] = {
      {"plim_headless", false, false, "[PlimApp] ship artifact layout rejected: ", ""},
      {"plim_headless", true, true,
       "[PlimApp] verified script/runtime artifacts rejected: artifact SHA-256 mismatch: main.js (run the ship-layout "
       "tool again: make_ship_layout <script folder> <executable folder>)\n", ""},
      {"plim_fixture_no_config", true, false, "[PlimApp] runtime.json 加载失败，contract 构建的 exe 中止启动。",
       "[PlimApp] the start stopped: the program holds no readable runtime configuration; " + rebuild},
      {"plim_fixture_invalid", true, false, "[PlimApp] .yelt/runtime.json is invalid: schema must be integer 1\n",
       "[PlimApp] the start stopped at the member named above: " + rebuild},
      {"plim_fixture_nodejs", true, false, "[PlimApp] selected embedded script backend is not available",
       "[PlimApp] the start stopped: this program runs scripts only with quickjs; set script.backend to \"quickjs\": " +
           rebuild},
      {"plim_fixture_cef", true, false, "[PlimApp] Failed to initialize",
       "[PlimApp] the start stopped: this program shows its window only with the webview front end; set ui.backend "
       "to \"webview\": " + rebuild},
  };
  for (const Case& c : cases) {
    const std::string fixture = c.fixture;
    // The tree has to name the backend its program is configured for. The nodejs fixture therefore
    // gets a nodejs tree, so that the refusal concerns the backend the program lacks and not a
    // tree that disagrees with it.
    Layout layout(Scripts{{"main.js", kQuietEntry}}, "tests/app/" + fixture, c.make_tree,
                  fixture == "plim_fixture_nodejs" ? "nodejs" : "quickjs");
    make_user_folders(layout);
    if (c.tamper) {
      const fs::path entry = layout.tree() / "main.js";
      // The entry is overwritten after the layout was made, so its content no longer matches the
      // recorded SHA-256. The write permission is added first because a read-only file could not
      // be overwritten.
      fs::permissions(entry, fs::perms::owner_write, fs::perm_options::add);
      testing_support::TempDir scratch;
      fs::copy_file(scratch.write("x.js", "export function init() { globalThis.x = 1; }\n"), entry,
                    fs::copy_options::overwrite_existing);
    }
    SCOPED_TRACE(c.fixture);
    const auto r = layout.run();
    expect_startup_refused(r, c.line);
    if (!c.what_to_do.empty()) {
      EXPECT_EQ(count(r.out, "[engine] [error] " + c.what_to_do), 1u) << r.out;
    }
  }
}

// An init that throws: the exception once, its stack as lines of the same record, a line
// in plain words, then the shutdown the README promises, and exit code 1.
TEST(Lifecycle, AnInitThatThrowsStopsTheStartWithOneReport) {
  // Calling the missing load() on an empty object raises the TypeError. The call stands on the
  // third line of the script, which is why the stack is searched for main.js:3 below; adding a
  // line above it would change that number.
  Layout layout(Scripts{{"main.js",
                         "const store = {};\n"
                         "export function init() {\n"
                         "  store.load();\n"
                         "}\n"
                         "export function shutdown() { console.log('entry shutdown ran'); }\n"}});
  make_user_folders(layout);
  const auto r = layout.run();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // The search is case-sensitive: it counts the report that begins with a capital letter, but not
  // the plain sentence that says "threw the exception above".
  EXPECT_EQ(count(r.out, "Exception"), 1u) << r.out;
  const size_t at = r.out.find("[engine] [error] [Qjs] Exception in init: TypeError: not a function\n    at init (");
  ASSERT_NE(at, std::string::npos) << r.out;
  // The search starts at the report, so the position must appear in the stack that follows it and
  // not somewhere earlier in the output.
  EXPECT_NE(r.out.find("main.js:3", at), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\\n"), std::string::npos) << r.out;  // no escaped line feed anywhere
  EXPECT_EQ(count(r.out, "[engine] [error] [Qjs] the application did not start because the init() of "), 1u) << r.out;
  EXPECT_NE(r.out.find("threw the exception above: fix it in that script and package it again\n"),
            std::string::npos)
      << r.out;
  // The entry's shutdown still runs once although its init threw.
  EXPECT_EQ(count(r.out, "entry shutdown ran"), 1u) << r.out;
  EXPECT_EQ(count(r.out, kFailed), 1u) << r.out;
}

TEST(Lifecycle, FrontEndInitFailureShutsDownInOrderAndExitsOne) {
  // The script world is already up when the front end's init answers false, so this start has
  // something to tear down. That is why the entry's own shutdown and the final shutdown line are
  // both expected here.
  Layout layout(Scripts{{"main.js", "export function shutdown() { console.log('entry shutdown ran'); }\n"}});
  make_user_folders(layout);
  const auto r = layout.run({"--headless-init-fail"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(count(r.out, kFailed), 1u) << r.out;
  EXPECT_EQ(count(r.out, kShutdownDone), 1u) << r.out;
  EXPECT_NE(r.out.find("entry shutdown ran"), std::string::npos) << r.out;
  // The failure is reported before the teardown finishes, so the cause stands above the shutdown
  // line in the log.
  EXPECT_LT(r.out.find(kFailed), r.out.find(kShutdownDone));
}

TEST(Lifecycle, ExitCodeTable) {
  struct Case {
    const char* name;
    std::string entry;
    int exit_code;
  };
  const std::string throwing_shutdown = "export function shutdown() { throw new Error('teardown fails'); }\n";
  // A teardown that throws turns exit code 0 into 1 but leaves a nonzero code alone: exit(0) ends
  // as 1, exit(3) stays 3. The 20 ms timer moves the exit out of init, so it is requested from the
  // running loop.
  const Case cases[] = {
      {"process.exit(7)", "export function init() { setTimeout(() => process.exit(7), 20); }\n", 7},
      {"teardown failure after a clean run",
       "export function init() { setTimeout(() => process.exit(0), 20); }\n" + throwing_shutdown, 1},
      {"teardown failure keeps exit(3)", "export function init() { setTimeout(() => process.exit(3), 20); }\n" +
                                             throwing_shutdown, 3},
  };
  for (const Case& c : cases) {
    Layout layout(Scripts{{"main.js", c.entry}});
    make_user_folders(layout);
    const auto r = layout.run();
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.out;
    // This text is a prefix of the one checked next. Both counts being 1 proves that the run had a
    // single quit request and that it came from the script.
    EXPECT_EQ(count(r.out, "[PlimApp] quit requested:"), 1u) << c.name << "\n" << r.out;
    EXPECT_EQ(count(r.out, "[PlimApp] quit requested: script-exit-requested"), 1u) << c.name;
    EXPECT_EQ(count(r.out, kShutdownDone), 1u) << c.name;
  }
}

TEST(Lifecycle, SmokeProbe) {
  // VERSION and PING are placeholders that each case replaces with a JavaScript expression. The
  // lower-case handler names 'version' and 'ping' are not touched, because the search is
  // case-sensitive.
  const std::string register_handlers =
      "import * as plim from 'plim';\n"
      "export function init() {\n"
      "  if (VERSION) plim.registerHandler('version', () => VERSION);\n"
      "  plim.registerHandler('ping', (p) => PING);\n"
      "}\n"
      "export function shutdown() { console.log('entry shutdown ran'); }\n";
  struct Case {
    const char* version;
    const char* ping;
    int exit_code;
    std::string line;
  };
  // The object literals are in parentheses because a brace directly after an arrow would open a
  // function body. With null as the version, the condition in init is false, so no version handler
  // is registered and the round trip itself fails. A probe that passes exits with 0, and each
  // failure here with 20.
  const Case cases[] = {
      {"({engine: 'plim'})", "({ok: true, echo: p})", 0,
       "[info] [PlimApp] smoke PASSED (frontend ready + version + ping roundtrip)"},
      {"({engine: 'other'})", "({ok: true, echo: p})", 20, "[error] [PlimApp] smoke FAILED: version 应答 engine != plim: other"},
      {"null", "({ok: true, echo: p})", 20, "[error] [PlimApp] smoke FAILED: version 往返失败: "},
      {"({engine: 'plim'})", "({ok: true})", 20, "[error] [PlimApp] smoke FAILED: ping 应答不是 JSON: "},
      {"({engine: 'plim'})", "({ok: false})", 20,
       "[error] [PlimApp] smoke FAILED: ping 应答未回环负载: {\"ok\":false}"},
  };
  for (const Case& c : cases) {
    std::string entry = register_handlers;
    // VERSION occurs twice, in the condition and in the handler. Each call replaces the first one
    // left, so the same line is needed two times.
    entry.replace(entry.find("VERSION"), 7, c.version);
    entry.replace(entry.find("VERSION"), 7, c.version);
    entry.replace(entry.find("PING"), 4, c.ping);
    Layout layout(Scripts{{"main.js", entry}});
    make_user_folders(layout);
    const auto r = layout.run({"--plim-smoke"});
    SCOPED_TRACE(c.line);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    // Passed or failed, the probe ends the program through an ordinary quit request whose reason
    // starts with this prefix.
    EXPECT_NE(r.out.find("[PlimApp] quit requested: plim-smoke-"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("entry shutdown ran"), std::string::npos) << "the entry's teardown runs\n" << r.out;
  }
}

// Reads the child's output up to and including the first line that contains `needle`.
bool read_until(Child& child, const std::string& needle, std::string* all) {
  // An empty string from read_line counts as the end of the output. Everything read is added to
  // *all, the matching line included, so a failed assertion can print it.
  for (std::string line = child.read_line(); !line.empty(); line = child.read_line()) {
    *all += line + "\n";
    if (line.find(needle) != std::string::npos) return true;
  }
  // The output ended without the needle, for example because the program was refused and exited.
  return false;
}

// Collects what the child still prints until its output ends. Call it before wait(): a child that
// blocks on a full pipe would never exit.
std::string read_rest(Child& child) {
  std::string all;
  for (std::string line = child.read_line(); !line.empty(); line = child.read_line()) all += line + "\n";
  return all;
}

TEST(Lifecycle, ConsoleSignals) {
  // The loop spins for 10 s. That is longer than the 3500 ms watchdog, which therefore has to
  // fire, and shorter than the 60000 ms one, so in the repeat cases only the second signal can
  // lead to exit code 149.
  const std::string busy_shutdown =
      "export function shutdown() { const end = Date.now() + 10000; while (Date.now() < end) {} }\n";
  struct Case {
    const char* name;
    std::string entry;
    std::vector<int> signals;
    int exit_code;
    std::string line;
    // The watchdog's own 3500 ms; otherwise it waits a minute, so only the signals end the run.
    bool program_watchdog = false;
  };
  // A single signal is a graceful quit with code 0 and a reason of its own. Code 149 means that
  // the process ended itself without finishing the shutdown. When the two signals differ, the
  // message names the second: SIGTERM then SIGINT reports console-ctrl-c.
  const Case cases[] = {
      {"SIGINT once", kQuietEntry, {SIGINT}, 0, "[PlimApp] quit requested: console-ctrl-c"},
      {"SIGTERM once", kQuietEntry, {SIGTERM}, 0, "[PlimApp] quit requested: console-shutdown"},
      {"SIGHUP once", kQuietEntry, {SIGHUP}, 0, "[PlimApp] quit requested: console-close"},
      {"SIGQUIT once", kQuietEntry, {SIGQUIT}, 0, "[PlimApp] quit requested: console-ctrl-break"},
      {"SIGINT twice", busy_shutdown, {SIGINT, SIGINT}, 149,
       "[PlimConsoleCtrl] repeat stop signal (console-ctrl-c); terminating self now"},
      {"SIGTERM then SIGINT", busy_shutdown, {SIGTERM, SIGINT}, 149,
       "[PlimConsoleCtrl] repeat stop signal (console-ctrl-c); terminating self now"},
      {"busy shutdown", busy_shutdown, {SIGINT}, 149,
       "[PlimConsoleCtrl] graceful quit did not finish within 3500ms of the stop signal; terminating self with code "
       "149",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout(Scripts{{"main.js", c.entry}});
    make_user_folders(layout);
    // The child is given only its arguments, so the variable is set in this process for the length
    // of the case.
    ScopedEnv local("LOCALAPPDATA", (layout.root() / "local").string());
    std::vector<std::string> argv{layout.exe().string()};
    if (c.program_watchdog) argv.push_back("--headless-program-watchdog");
    Child child(argv);
    std::string out;
    // The signals must meet a program that is up, not one still starting, so nothing is sent
    // before the ready line.
    ASSERT_TRUE(read_until(child, kReadyLine, &out)) << out;
    // The clock starts before the first signal is sent, so the measured time includes the whole
    // wait of the watchdog and the lower bound below can be exact.
    const auto sent = std::chrono::steady_clock::now();
    for (size_t i = 0; i < c.signals.size(); ++i) {
      if (i > 0) {
        // The first signal must have been handled before the next is sent. Two pending SIGINTs
        // would merge into one, and the program would never see a repeat.
        ASSERT_TRUE(read_until(child, "requesting graceful quit", &out)) << out;
      }
      ::kill(child.pid(), c.signals[i]);
    }
    out += read_rest(child);
    const int status = child.wait();
    const auto elapsed = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(status, c.exit_code) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    if (c.exit_code == 149 && c.signals.size() == 2) {
      // The repeat ends the process at once: before the watchdog, which would have said so.
      EXPECT_EQ(out.find("graceful quit did not finish"), std::string::npos) << out;
    }
    // The start-up line names the bound in force, the program's own or the test program's.
    EXPECT_NE(out.find(c.program_watchdog ? "self-terminate after 3500ms)" : "self-terminate after 60000ms)"),
              std::string::npos)
        << out;
    if (c.program_watchdog) {
      EXPECT_GE(elapsed, std::chrono::milliseconds(3500)) << "the watchdog lets the full timeout pass";
    }
  }
}

// Ctrl-C typed into a real terminal reaches the host as SIGINT from the terminal driver.
TEST(Lifecycle, CtrlCInATerminal) {
  Layout layout(Scripts{{"main.js", kQuietEntry}});
  make_user_folders(layout);
  const fs::path log = layout.root() / "out.log";
  // The process id keeps parallel runs apart. The name also serves as tmux's socket name, so the
  // test has a server of its own and kill-server below ends no other session.
  const std::string session = "plim-lifecycle-" + std::to_string(::getpid());
  // The shell appends the exit code after the program ends, because the status is otherwise lost
  // inside tmux. The appearance of "exit=" therefore also tells that the program has finished.
  const std::string command = "LOCALAPPDATA=" + (layout.root() / "local").string() + " " + layout.exe().string() +
                              " > " + log.string() + " 2>&1; echo \"exit=$?\" >> " + log.string();
  ASSERT_EQ(run_process({"/usr/bin/tmux", "-L", session, "new-session", "-d", "-s", session, command}).exit_code, 0);
  auto wait_for = [&](const std::string& needle) {
    return testing_support::eventually(
        [&] { return testing_support::read_file(log).find(needle) != std::string::npos; });
  };
  const bool ready = wait_for(kReadyLine);
  if (ready) run_process({"/usr/bin/tmux", "-L", session, "send-keys", "-t", session, "C-c"});
  // If the program never became ready, no key was sent, so there is no point in waiting for its
  // end.
  const bool ended = ready && wait_for("exit=");
  // The server is ended before the assertion, which returns from the test when it fails and would
  // leave the server running.
  run_process({"/usr/bin/tmux", "-L", session, "kill-server"});
  ASSERT_TRUE(ended) << testing_support::read_file(log);
  const std::string out = testing_support::read_file(log);
  EXPECT_NE(out.find("[PlimApp] quit requested: console-ctrl-c"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
}

// The program takes its lock in a folder of the test's own (the headless program's
// --headless-lock-folder), so the test never meets a copy the user runs and touches nothing
// of the user's; the program's own choice of folder is checked in the lock's unit tests.
TEST(Lifecycle, SingleInstanceLock) {
  Layout layout(Scripts{{"main.js", kQuietEntry}}, "tests/app/plim_fixture_single_instance");
  make_user_folders(layout);
  const fs::path folder = layout.root() / "locks";
  const std::string folder_arg = "--headless-lock-folder=" + folder.string();
  // This must be the very file the program locks, so the name is built with the program's own
  // function from the application's identity.
  const fs::path lock = folder / (single_instance_name("com.plim.app") + ".lock");
  platform::FileHandle probe;
  std::string why;
  // The probe uses another file name in the same folder. It shows that locks can be taken there,
  // and it leaves the folder in place for flock, which creates a lock file but no folder.
  ASSERT_EQ(platform::try_instance_lock_in(folder, "probe.lock", &probe, &why), platform::LockOutcome::acquired) << why;
  probe = platform::FileHandle();

  // An outside tool holds the lock, so the refusal depends on the lock itself and not on a second
  // copy of the program. The word "held" is printed only once flock has the lock, and cat keeps it
  // until its input is closed.
  Child holder({"/usr/bin/flock", "-n", lock.string(), "sh", "-c", "echo held; cat >/dev/null"});
  ASSERT_EQ(holder.read_line(), "held");
  const auto held = layout.run({folder_arg});
  expect_startup_refused(held, "[PlimApp] single-instance acquisition failed for com.plim.app: "
                                  "another instance owns identity com.plim.app");
  EXPECT_EQ(count(held.out, "[PlimApp] the start stopped: another copy of com.plim.app runs and "
                               "app.allowMultipleInstances is false; close that copy, or set it to true: edit "
                               "src/resources/config/runtime.json"),
            1u)
      << held.out;
  // Closing the input ends cat and with it the holder. Waiting for its exit makes sure the lock is
  // free before the two copies start.
  holder.close_stdin();
  ASSERT_EQ(holder.wait(), 0);

  ScopedEnv local("LOCALAPPDATA", (layout.root() / "local").string());
  ScopedEnv run("XDG_RUNTIME_DIR", (layout.root() / "run").string());
  // Both copies start without waiting for each other, so either may win; the code below must not
  // assume that it is the first.
  Child first({layout.exe().string(), folder_arg});
  Child second({layout.exe().string(), folder_arg});
  std::string out_first, out_second;
  // The winner's read stops at the ready line and the loser's at the end of its output, so reading
  // one after the other works whichever copy wins.
  const bool first_runs = read_until(first, kReadyLine, &out_first);
  const bool second_runs = read_until(second, kReadyLine, &out_second);
  // The two booleans add up to the number of running copies: 0 would mean that both were refused,
  // 2 that the lock kept nobody out.
  ASSERT_EQ(first_runs + second_runs, 1) << out_first << "\n----\n" << out_second;
  Child& running = first_runs ? first : second;
  Child& refused = first_runs ? second : first;
  EXPECT_NE((first_runs ? out_second : out_first).find("another instance owns identity com.plim.app"),
            std::string::npos);
  EXPECT_EQ(refused.wait(), 1);
  ::kill(running.pid(), SIGINT);
  read_rest(running);
  EXPECT_EQ(running.wait(), 0);
  // With -n flock fails at once instead of waiting, so exit code 0 proves that the lock was free
  // at this moment.
  EXPECT_EQ(run_process({"/usr/bin/flock", "-n", lock.string(), "true"}).exit_code, 0) << "free after exit";
}

}  // namespace
