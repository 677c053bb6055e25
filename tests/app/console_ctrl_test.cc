/*
 * Tests how console stop signals are registered and acted on. Registration runs inside the test
 * process against a source that only counts calls. Real stop signals can end the process, so each
 * of those cases starts the probe program, feeds it a script of signal names on standard input and
 * judges it from outside by exit code, output and, for the watchdog, running time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "app/console_ctrl.h"
#include "support/subprocess.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Drops the handler it is given, so no event can arrive through it; the test calls
// on_console_event directly instead. A refused add_handler is still counted in adds.
class CountingSource : public ConsoleSignalSource {
 public:
  bool add_handler(Handler) override {
    ++adds;
    return !refuse;
  }
  void remove_handler() override { ++removes; }
  int adds = 0, removes = 0;
  bool refuse = false;
};

// Registration only; no stop signal is ever handled here, since the first one would stay
// seen for the rest of the process.
TEST(ConsoleCtrl, InstallRearmUninstall) {
  auto source = std::make_shared<CountingSource>();
  std::vector<std::string> lines;
  PlimConsoleCtrl::Settings settings;
  settings.on_log = [&](const char* m) { lines.push_back(m); };
  settings.watchdog_enabled = false;
  PlimConsoleCtrl::set_signal_source(source);

  source->refuse = true;
  EXPECT_FALSE(PlimConsoleCtrl::install(settings));
  EXPECT_FALSE(PlimConsoleCtrl::is_installed());
  EXPECT_EQ(lines, std::vector<std::string>{"[PlimConsoleCtrl] signal handler registration failed"});
  EXPECT_FALSE(PlimConsoleCtrl::rearm()) << "not installed";

  source->refuse = false;
  ASSERT_TRUE(PlimConsoleCtrl::install(settings));
  // adds stays at 2, one for the refused install and one for the first that worked, because
  // installing again does not register a second time.
  ASSERT_TRUE(PlimConsoleCtrl::install(settings)) << "a second install only replaces the settings";
  EXPECT_EQ(source->adds, 2);
  EXPECT_TRUE(PlimConsoleCtrl::rearm());
  EXPECT_EQ(source->removes, 1);
  EXPECT_EQ(source->adds, 3);
  EXPECT_FALSE(PlimConsoleCtrl::on_console_event(SIGUSR1)) << "not a console stop signal";

  // Rearming removes the handler before adding it again, so a refusal here leaves none registered
  // and the state falls back to not installed. That removal is the second of the three counted at
  // the end; uninstall makes the third.
  source->refuse = true;
  lines.clear();
  EXPECT_FALSE(PlimConsoleCtrl::rearm());
  EXPECT_EQ(lines, std::vector<std::string>{"[PlimConsoleCtrl] re-arm failed; graceful quit channel is down"});
  EXPECT_FALSE(PlimConsoleCtrl::is_installed());
  EXPECT_FALSE(PlimConsoleCtrl::on_console_event(SIGINT)) << "an event after the channel went down is not handled";

  source->refuse = false;
  ASSERT_TRUE(PlimConsoleCtrl::install(settings));
  PlimConsoleCtrl::uninstall();
  EXPECT_FALSE(PlimConsoleCtrl::is_installed());
  EXPECT_EQ(source->removes, 3);
  EXPECT_FALSE(PlimConsoleCtrl::on_console_event(SIGINT)) << "an event after uninstall is not handled";
  PlimConsoleCtrl::set_signal_source(nullptr);
}

struct StopCase {
  const char* name;
  const char* script;  // the probe's standard input
  const char* mode;    // how the probe's shutdown goes: finish, hang, linger, uninstall
  // 7 is the value handed to the probe on its command line, so it proves that the probe's main
  // returned by itself. 149 means that the handler ended the process.
  int exit_code;
  std::vector<const char*> lines;  // in this order
  std::vector<const char*> absent;
  bool watchdog;  // the process lives the whole timeout
};

class ConsoleCtrlStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ConsoleCtrlStop, Run) {
  const StopCase& c = GetParam();
  const auto start = std::chrono::steady_clock::now();
  const auto result = testing_support::run_process(
      {testing_support::build_path("tests/app/console_ctrl_probe"), c.mode, "7"}, {}, c.script);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
  // Each search starts just after the beginning of the previous match, so the lines must appear in
  // the listed order, with other output allowed between them. A line that is not found leaves the
  // position alone, and the later ones are still checked.
  size_t from = 0;
  for (const char* line : c.lines) {
    const size_t at = result.out.find(line, from);
    EXPECT_NE(at, std::string::npos) << line << " after byte " << from << " of:\n" << result.out;
    if (at != std::string::npos) from = at + 1;
  }
  for (const char* line : c.absent) EXPECT_THAT(result.out, Not(HasSubstr(line)));
  // The clock starts before the probe does, so its start-up time can only lengthen the measured
  // span. A span under 3500 ms therefore means that the watchdog fired early.
  if (c.watchdog) {
    EXPECT_GE(elapsed, std::chrono::milliseconds(3500));
  }
}

// Both the repeat-signal message and the watchdog messages contain this text, so its absence rules
// out either way of forced termination.
const char* const kTerminating = "terminating self";

// In "hang" and "linger" the probe's main thread never returns, so only a repeated signal or the
// watchdog can end it. In "after_uninstall" no quit is requested; the probe leaves with 7 because
// its script has ended. The generator at the end turns each case's name into the test name, so
// names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Signals, ConsoleCtrlStop,
    ::testing::Values(
        StopCase{"ctrl_c", "INT\n", "finish", 7,
                 {"[PlimConsoleCtrl] stop signal: console-ctrl-c; requesting graceful quit", "[probe] quit: console-ctrl-c"},
                 {kTerminating}, false},
        StopCase{"ctrl_break", "QUIT\n", "finish", 7, {"[probe] quit: console-ctrl-break"}, {kTerminating}, false},
        StopCase{"close", "HUP\n", "finish", 7, {"[probe] quit: console-close"}, {kTerminating}, false},
        StopCase{"shutdown", "TERM\n", "finish", 7, {"[probe] quit: console-shutdown"}, {kTerminating}, false},
        StopCase{"repeat",
                 "INT\nINT\n",
                 "hang",
                 149,
                 {"[PlimConsoleCtrl] repeat stop signal (console-ctrl-c); terminating self now"},
                 {"graceful quit did not finish"},
                 false},
        // After a stop signal that the Windows handler waited on, the next one still acts at once.
        StopCase{"repeat_after_shutdown",
                 "TERM\nINT\n",
                 "hang",
                 149,
                 {"[probe] quit: console-shutdown", "repeat stop signal (console-ctrl-c); terminating self now"},
                 {"graceful quit did not finish"},
                 false},
        StopCase{"watchdog",
                 "HUP\n",
                 "hang",
                 149,
                 {"[PlimConsoleCtrl] graceful quit did not finish within 3500ms of the stop signal; terminating "
                  "self with code 149"},
                 {"repeat stop signal"},
                 true},
        StopCase{"watchdog_after_finished_shutdown",
                 "INT\n",
                 "linger",
                 149,
                 {"[PlimConsoleCtrl] host shutdown finished but the process did not exit within 3500ms of the stop "
                  "signal; terminating self with code 149"},
                 {},
                 true},
        StopCase{"after_uninstall", "uninstall\nINT\n", "finish", 7, {"[probe] unhandled INT"}, {"[probe] quit"}, false},
        // The application's uninstall returns only after a quit callback already under way.
        StopCase{"uninstall_during_quit", "INT\n", "uninstall", 7,
                 {"[probe] quit: console-ctrl-c", "[probe] quit callback returns", "[probe] uninstalled"}, {}, false},
        // A quit callback that throws still counts as returned: uninstall does not wait for it.
        StopCase{"uninstall_after_throwing_quit", "INT\n", "throw", 7,
                 {"[probe] quit: console-ctrl-c", "[probe] uninstalled"}, {}, false},
        StopCase{"after_rearm", "rearm\nQUIT\n", "finish", 7, {"[probe] rearm: true", "[probe] quit: console-ctrl-break"},
                 {kTerminating}, false}),
    [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

}  // namespace
