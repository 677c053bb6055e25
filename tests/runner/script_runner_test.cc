#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

std::string runner() { return testing_support::build_path("tests/runner/script-runner"); }
std::string script(const std::string& name) { return testing_support::source_path("tests/runner/scripts/" + name); }

struct RunCase {
  const char* script;
  int exit_code;
  const char* out;  // the whole standard output
  const char* err;  // a text the standard error must hold ("" for none)
  const char* not_err;
};

class ScriptRunnerExit : public testing::TestWithParam<RunCase> {};

TEST_P(ScriptRunnerExit, EndsWithTheScriptsCodeAndOutput) {
  const RunCase& c = GetParam();
  const auto r = testing_support::run_process({runner(), script(c.script)});
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  EXPECT_EQ(r.out, c.out);
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  if (*c.not_err) {
    EXPECT_EQ(r.err.find(c.not_err), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptRunnerExit,
    testing::Values(RunCase{"first_fatal_wins.js", 1, "", "Error: first failure", "second failure"},
                    RunCase{"fatal_in_monitor.js", 1, "", "Error: monitor failed", "original"},
                    RunCase{"process_exit_code.js", 3, "exit 3\n", "", ""},
                    RunCase{"before_exit_rearm.js", 4,
                            "beforeExit 4\nwork 1\nbeforeExit 4\nwork 2\nbeforeExit 4\nexit 4\n", "", ""},
                    RunCase{"unhandled_rejection_fatal.js", 1, "", "Error: nobody handles this", ""}));

// What the runner writes of its own: nothing for a worker's life, and an uncaught error's
// "Name: message" line once, followed by the frame that threw.
TEST(ScriptRunnerOutput, WorkersAreQuietAndAnUncaughtErrorIsReportedOnce) {
  auto r = testing_support::run_process({runner(), script("worker_quiet.js")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "message hi\nexit 0\n");
  EXPECT_EQ(r.err, "");

  r = testing_support::run_process({runner(), script("uncaught_type_error.js")});
  EXPECT_EQ(r.exit_code, 1);
  const size_t header = r.err.find("TypeError: reported once\n    at fail (");
  ASSERT_NE(header, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("TypeError: reported once", header + 1), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("uncaught_type_error.js:3:"), std::string::npos) << r.err;
}

// The script file is read whole however long it is; a file that cannot be read (missing,
// a folder) ends the run with 2 before any script runs.
TEST(ScriptRunnerInput, ReadsTheWholeFileOrRefusesIt) {
  testing_support::TempDir dir;
  // Longer than one read: the statement at the end proves the text arrived whole.
  const std::string padding(70000, ' ');
  const auto long_script = dir.write("long.js", "'use strict';" + padding + "console.log('end', " +
                                                    std::to_string(padding.size()) + ");\n");
  auto r = testing_support::run_process({runner(), long_script.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "end 70000\n");

  for (const auto& unreadable : {dir / "missing.js", dir.path()}) {
    r = testing_support::run_process({runner(), unreadable.string()});
    EXPECT_EQ(r.exit_code, 2) << unreadable;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("script-runner: cannot read"), std::string::npos) << r.err;
  }
}

// Starts the runner on a script, waits for its "ready" line, sends `signo` and collects
// the rest of its output and its exit code.
struct SignalledRun {
  int exit_code = -1;
  std::string out;
};

SignalledRun run_and_signal(const std::string& script_path, int signo) {
  int out_pipe[2];
  if (pipe(out_pipe) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    close(out_pipe[0]);
    close(out_pipe[1]);
    const std::string exe = runner();
    execl(exe.c_str(), exe.c_str(), script_path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out_pipe[1]);
  SignalledRun run;
  bool signalled = false;
  char buf[256];
  for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) > 0;) {
    run.out.append(buf, static_cast<size_t>(n));
    if (!signalled && run.out.find("ready\n") != std::string::npos) {
      kill(pid, signo);
      signalled = true;
    }
  }
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

struct SignalCase {
  const char* script;
  int signo;
  int exit_code;
  const char* out;
};

class ScriptRunnerSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(ScriptRunnerSignal, DeliversConsoleSignals) {
  const SignalCase& c = GetParam();
  const SignalledRun r = run_and_signal(script(c.script), c.signo);
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(r.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Signals, ScriptRunnerSignal,
                         testing::Values(SignalCase{"wait_for_signal.js", SIGINT, 130, "ready\n"},
                                         SignalCase{"wait_for_signal.js", SIGQUIT, 149, "ready\n"},
                                         SignalCase{"sigint_throwing_listener.js", SIGINT, 130, "ready\n"},
                                         SignalCase{"sigint_listener.js", SIGINT, 7, "ready\ngot SIGINT\n"}));

TEST(ScriptRunnerStreams, StandardInputFeedsProcessStdin) {
  const auto r = testing_support::run_process({runner(), script("echo_stdin.js")}, {}, "abc");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\"abc\"\n");
}

// A reader that stops early makes writes fail with EPIPE; no SIGPIPE ends the runner.
TEST(ScriptRunnerStreams, AClosedReaderIsAWriteErrorNotASignal) {
  const auto r = testing_support::run_process(
      {"/bin/bash", "-c", "\"$0\" \"$1\" | head -c1 >/dev/null; echo \"${PIPESTATUS[0]}\"", runner(),
       script("flood_stdout.js")});
  EXPECT_EQ(r.out, "1\n");
  EXPECT_NE(r.err.find("EPIPE: broken pipe, write"), std::string::npos) << r.err;
}

TEST(ScriptRunnerStreams, UnheardWarningsGoToStandardErrorOnce) {
  const auto r = testing_support::run_process({runner(), script("warn_twice.js")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "Warning: careful\nDeprecationWarning: careful\n");
}

// A descriptor of 0-2 that the parent closed is /dev/null in the runner: stdin ends at
// once, and output goes nowhere instead of into the first file the runner opened (its
// signal descriptor took fd 0 or 1, so signals were read as input or written over).
TEST(ScriptRunnerStreams, ClosedStandardDescriptorsAreDevNull) {
  struct Case {
    const char* redirect;
    const char* links;
    const char* out;
  };
  for (const Case& c : {Case{"<&-", "0=/dev/null\n1=pipe\n2=pipe\n", "a line on stdout\n"},
                        Case{">&-", "0=pipe\n1=/dev/null\n2=pipe\n", ""},
                        Case{"2>&-", "0=pipe\n1=pipe\n2=/dev/null\n", "a line on stdout\n"}}) {
    testing_support::TempDir dir;
    const std::string report = (dir / "report").string();
    const std::string command = std::string("\"$0\" \"$1\" \"$2\" ") + c.redirect;
    const auto r =
        testing_support::run_process({"/bin/sh", "-c", command, runner(), script("standard_descriptors.js"), report});
    EXPECT_EQ(r.exit_code, 0) << c.redirect << r.err;
    EXPECT_EQ(r.out, c.out) << c.redirect;
    std::string links = testing_support::read_file(report);
    // Pipes carry their inode number: only the kind matters here.
    for (size_t at; (at = links.find("pipe:[")) != std::string::npos;) {
      links.erase(at + 4, links.find(']', at) - at - 3);
    }
    EXPECT_EQ(links, std::string(c.links) + "stdin end\n") << c.redirect;
  }
}

TEST(ScriptRunnerFacts, VersionsArgumentsAndProcessorsAsOnLinux) {
  const auto r = testing_support::run_process({runner(), script("print_facts.js"), "one", "two"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto facts = nlohmann::json::parse(r.out);
  const std::string exe = std::filesystem::canonical(runner()).string();
  EXPECT_EQ(facts["execPath"], exe);
  EXPECT_EQ(facts["argv"], nlohmann::json::array({exe, std::filesystem::absolute(script("print_facts.js")), "one", "two"}));
  EXPECT_EQ(facts["versions"]["node"], "24.6.0");
  EXPECT_EQ(facts["versions"]["quickjs"].get<std::string>().substr(0, 2), "0.");
  EXPECT_EQ(facts["cpus"].get<long>(), sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace
