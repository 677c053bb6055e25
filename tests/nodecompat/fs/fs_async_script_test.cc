// Asynchronous fs seen from outside the script runner: what an exit leaves on disk, and
// what a context that goes with requests in flight still calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ProcessResult;
using testing_support::TempDir;

// Runs each script in a separate script-runner process and judges it by exit code, output and the
// files it leaves, because the effects of an exit can only be seen once the process is gone.
// run_script puts the fs and ROOT definitions ahead of the test's source and saves the result in
// the test's folder. The 60-second timeout turns a hung event loop into a failed exit code.
ProcessResult run_script(const TempDir& dir, const std::string& source) {
  const auto file = dir.write("script.js", "const fs = require('fs');\nconst ROOT = '" + dir.path().string() + "';\n" +
                                               source);
  return testing_support::run_process(
      {"/usr/bin/timeout", "60", testing_support::build_path("tests/runner/script-runner"), file.string()});
}

TEST(FsAsyncExit, StartedWritesReachTheDiskAndReadsAreDropped) {
  TempDir dir;
  dir.write("small", "x");
  const ProcessResult result = run_script(dir, R"(
    const big = Buffer.alloc(10 * 1024 * 1024, 'z');
    fs.readFile(ROOT + '/small', () => console.log('never: read delivered after exit'));
    fs.writeFile(ROOT + '/big', big, () => console.log('never: write delivered after exit'));
    fs.promises.appendFile(ROOT + '/log', 'line\n').then(() => console.log('never: promise settled'));
    process.exit(3);
  )");
  EXPECT_EQ(result.exit_code, 3) << result.err;
  // Each callback would print a "never" line, so empty output shows that none ran.
  EXPECT_EQ(result.out, "");
  // The full 10 MiB must be there although the exit came right after the request; a shorter file
  // would mean a write cut off midway.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "big"), 10u * 1024 * 1024);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "log"), 5u);
}

TEST(FsAsyncExit, TeardownWithRequestsInFlightCallsNothing) {
  TempDir dir;
  const ProcessResult result = run_script(dir, R"(
    for (let i = 0; i < 200; ++i) {
      fs.stat(ROOT, () => console.log('never: callback after teardown'));
      fs.promises.readdir(ROOT).then(() => console.log('never: promise after teardown'));
    }
    process.on('exit', () => console.log('exit'));
    process.exit(0);
  )");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The exit listener still runs, but none of the 400 pending callbacks and promises do.
  EXPECT_EQ(result.out, "exit\n");
  EXPECT_EQ(result.err, "");
}

TEST(FsAsyncExit, RequestsKeepTheLoopAliveUntilDelivered) {
  TempDir dir;
  const ProcessResult result = run_script(dir, R"(
    fs.mkdir(ROOT + '/a/b', { recursive: true }, (err, first) => {
      fs.writeFile(ROOT + '/a/b/f', 'data', () => {
        fs.promises.readFile(ROOT + '/a/b/f', 'utf8').then((text) => console.log(first === ROOT + '/a', text));
      });
    });
  )");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // "true" confirms that the recursive mkdir reported /a, the first folder it created.
  EXPECT_EQ(result.out, "true data\n");
}

}  // namespace
