// File watching seen from outside the script runner: open watchers and watched paths keep
// it running until closed, a context torn down with watchers open ends cleanly, and
// running out of descriptors gives the system's reason.
#include <gtest/gtest.h>

#include <string>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ProcessResult;
using testing_support::TempDir;

// Runs the script with ROOT set to the folder, through `prefix` (a shell command line
// that ends by running "$@").
ProcessResult run_script(const TempDir& dir, const std::string& source, const std::string& prefix = "exec") {
  const auto file = dir.write("script.js", "const fs = require('fs');\nconst ROOT = '" + dir.path().string() + "';\n" +
                                               source);
  return testing_support::run_process(
      {"/bin/sh", "-c", prefix + " \"$@\"", "sh", testing_support::build_path("tests/runner/script-runner"),
       file.string()});
}

TEST(FsWatchLiveness, OpenWatchersKeepTheRunnerAliveUntilClosed) {
  struct Case {
    const char* name;
    const char* script;
    int exit_code;  // 124: still running when the timeout ended it
  };
  const Case cases[] = {
      {"open watcher", "fs.watch(ROOT);", 124},
      {"watched path", "fs.watchFile(ROOT + '/f', () => {});", 124},
      {"closed watcher", "fs.watch(ROOT).close();", 0},
      {"closed from its close listener's turn",
       "const w = fs.watch(ROOT); w.on('close', () => console.log('closed')); setTimeout(() => w.close(), 50);", 0},
      {"unwatched path", "const f = () => {}; fs.watchFile(ROOT + '/f', f); fs.watchFile(ROOT + '/g', f);"
                         "setTimeout(() => { fs.unwatchFile(ROOT + '/f', f); fs.unwatchFile(ROOT + '/g'); }, 50);", 0},
      {"watcher ended by an error stays open",
       "fs.mkdirSync(ROOT + '/w'); const w = fs.watch(ROOT + '/w');"
       "w.on('error', (e) => console.log(e.code, e.message)); setTimeout(() => fs.rmSync(ROOT + '/w', { recursive: true }), 50);", 124},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A runner that must stay alive gets 1.5 s to prove it; one that must end gets a minute.
    const ProcessResult result = run_script(dir, c.script, c.exit_code == 124 ? "exec timeout 1.5" : "exec timeout 60");
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << ": " << result.err;
    EXPECT_EQ(result.err, "") << c.name;
  }
  TempDir dir;
  EXPECT_EQ(run_script(dir, "const w = fs.watch(ROOT); w.on('close', () => console.log('closed'));"
                            "setTimeout(() => w.close(), 50);").out, "closed\n");
}

TEST(FsWatchLiveness, ExitWithWatchersOpenEndsCleanly) {
  TempDir dir;
  const ProcessResult result = run_script(dir, R"(
    fs.watch(ROOT, { recursive: true }, () => {});
    fs.watch(ROOT).on('close', () => console.log('never: the context is gone'));
    fs.watchFile(ROOT + '/f', { interval: 10 }, () => {});
    fs.writeFileSync(ROOT + '/f', 'x');
    setTimeout(() => process.exit(3), 100);
  )");
  EXPECT_EQ(result.exit_code, 3) << result.err;
  EXPECT_EQ(result.out, "");
}

// Whatever stops a watcher from being made, the error reads the same.
TEST(FsWatchLiveness, RunningOutOfDescriptorsGivesTheFixedText) {
  TempDir dir;
  const ProcessResult result = run_script(dir, R"(
    const watchers = [];
    try {
      for (;;) watchers.push(fs.watch(ROOT));
    } catch (e) {
      console.log(e.message === 'ENOENT: no such file or directory, watch \'' + ROOT + '\'', e.code);
    }
    for (const w of watchers) w.close();
  )", "ulimit -n 64 && exec");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "true undefined\n");
}

}  // namespace
