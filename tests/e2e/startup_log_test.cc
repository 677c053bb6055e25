/*
 * Runs the built program as a child process and judges it from outside, by its exit code, its two
 * output streams and the files it writes. Each run is a fresh process, with environment variables
 * set where the behaviour depends on them. Wherever the exit code is checked it is 1, so the log
 * text, not the code, tells which stage refused. Expected texts are mostly matched as fragments or
 * prefixes, because records carry a time and a thread number that differ from run to run.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using testing_support::run_process;

// The program as the build leaves it, without a verified script tree beside it: start-up
// runs up to the layout check and refuses there, through the same orderly exit.
const std::string PLIM_EXE = testing_support::build_path("src/app/plim");
// Stops right before the reason, so a test can look for the refusal without fixing which layout
// error comes first.
const char* const kNoLayout = "[PlimApp] ship artifact layout rejected: ";

// A closing newline adds no empty last entry: "a\nb\n" gives two lines. A carriage return would
// stay at the end of its line, where the '.' in kLogLine does not match it.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Group 1 is the level and group 2 the message, so a record ending in "[engine] [info] [App]
// start" gives "info" and "[App] start". The spaces allowed after the thread number are padding.
const std::regex kLogLine(R"(^\[T:\d+ *\] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[engine\] \[(\w+)\] (.*)$)");

TEST(Startup, FirstLineIsTheStartRecordInTheLoggerFormat) {
  const auto r = run_process({PLIM_EXE});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(kNoLayout), std::string::npos) << r.out;
  const auto out = lines(r.out);
  // Stops the test here on short output, since out[0] is read next.
  ASSERT_GE(out.size(), 3u) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out[0], m, kLogLine)) << out[0];
  EXPECT_EQ(m[1], "info");
  EXPECT_EQ(m[2], "[App] start");
  // The fragment starts after the time stamp and ends with the newline, so nothing may follow the
  // path on that line.
  EXPECT_NE(r.out.find("[engine] [info] [ConfigMgr] config loaded from VFS: .yelt/runtime.json\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("[PlimApp] runtime config applied (ui.backend=webview script.backend=quickjs)\n"),
            std::string::npos);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << "no colours when not on a terminal";
  // A message spread over two lines, or text printed past the logger, fails here.
  for (const auto& line : out) EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
}

TEST(Startup, RunsUnderTheCrashManagerAndEndsItCleanly) {
  testing_support::TempDir dir;
  // The temporary folder takes the place of the user's own data folder, so the state file read
  // below can only come from this run.
  const auto r = run_process({PLIM_EXE}, {{"LOCALAPPDATA", dir.path().string()}});
  EXPECT_EQ(r.exit_code, 1);
  const std::string state = testing_support::read_file(dir / "plim/crash/session_state.txt");
  // rfind with position 0 tests for a prefix. The file must open with the UTF-8 byte order mark,
  // and its first line must end in CR LF, unlike the log records.
  EXPECT_EQ(state.rfind("\xEF\xBB\xBFstate=clean_shutdown\r\n", 0), 0u) << state;
}

TEST(Startup, RefusedCommandLinesExitWithOne) {
  // Each pair holds the arguments and the start of the message that must follow the error level.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, "[PlimApp] invalid command-line arguments: --help (no help text is printed); the options are "},
      {{"--ui"}, "[PlimApp] invalid command-line arguments: --ui: 1 required TEXT missing; the options are "},
      {{"--dev-manifest", "x"}, "[PlimApp] --dev-manifest requires a non-shipping contract build"},
      {{"--manifest", "x.json"}, "[PlimApp] contract builds use runtime.json; --manifest is a legacy-build option"},
  };
  for (const auto& [args, message] : cases) {
    std::vector<std::string> argv{PLIM_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 1) << message;
    // The level is part of the search text, so the same message logged as a warning would not
    // pass.
    EXPECT_NE(r.out.find("[engine] [error] " + message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Usage"), std::string::npos) << "no help text";
    EXPECT_EQ(r.err, "");
  }
}

// An argument that matches no option is ignored, and the log says so; the updater's own
// argument is not reported.
TEST(Startup, IgnoredArgumentsAreNamedWithTheOptions) {
  // Three arguments go in, and the expected list reads "--version stray": an entry for
  // --after-update between the two would break the match.
  const auto r = run_process({PLIM_EXE, "--version", "--after-update", "stray"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("[engine] [warning] [PlimApp] command-line arguments ignored: --version stray; the options "
                       "are --dev, --plim-smoke, --manifest <value>,"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(kNoLayout), std::string::npos) << "start-up goes on" << r.out;
}

TEST(Startup, HotPathProbeReportsAtExit) {
  testing_support::TempDir dir;
  // Ends inside the runLabel string, so each case adds its own label and the closing quote.
  const std::string report_line =
      "{\"schema\":\"engine.editor_hot_path_probe/v1\",\"scope\":\"process\",\"mode\":\"counts\",\"runLabel\":\"";
  struct Case {
    const char* name;
    // The optional lets a case ask for no variable at all, as distinct from an empty one; the
    // "unset" case relies on it.
    std::map<std::string, std::optional<std::string>> env;
    std::string err_prefix;  // expected start of standard error; "" means nothing at all
  };
  const Case cases[] = {
      {"unset", {{"SORN_EDITOR_HOT_PATH_PROBE", std::nullopt}}, ""},
      {"off", {{"SORN_EDITOR_HOT_PATH_PROBE", "off"}}, ""},
      {"counts", {{"SORN_EDITOR_HOT_PATH_PROBE", "counts"}}, report_line + "\",\"resetGeneration\":1,"},
      {"1 with label",
       {{"SORN_EDITOR_HOT_PATH_PROBE", "1"}, {"SORN_EDITOR_HOT_PATH_RUN_LABEL", "a\t\"\x01"}},
       report_line + "a\\t\\\"\\u0001\","},
      {"COUNTS", {{"SORN_EDITOR_HOT_PATH_PROBE", "COUNTS"}},
       "[editor-hot-path] probe disabled: SORN_EDITOR_HOT_PATH_PROBE must be off, 0, counts, or 1\n"},
      {"missing folder",
       {{"SORN_EDITOR_HOT_PATH_PROBE", "counts"}, {"SORN_EDITOR_HOT_PATH_REPORT", (dir / "no/such/r.json").string()}},
       "[editor-hot-path] could not open report path '" + (dir / "no/such/r.json").string() + "'; using stderr\n" +
           report_line},
  };
  for (const auto& c : cases) {
    const auto r = run_process({PLIM_EXE}, c.env);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    // An empty prefix would match any text, so the silent cases compare the whole stream instead.
    if (c.err_prefix.empty()) {
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << c.name << ": " << r.err;
    }
  }

  // The folder exists this time, so the report goes to the file and standard error stays empty.
  const auto file = dir / "report.json";
  const auto r = run_process({PLIM_EXE}, {{"SORN_EDITOR_HOT_PATH_PROBE", "counts"},
                                          {"SORN_EDITOR_HOT_PATH_REPORT", file.string()}});
  EXPECT_EQ(r.err, "");
  const std::string report = testing_support::read_file(file);
  EXPECT_EQ(report.rfind(report_line, 0), 0u);
  // Together with the prefix check this shows that the report was written through to its end.
  EXPECT_EQ(report.substr(report.size() - 2), "}\n");
}

}  // namespace
