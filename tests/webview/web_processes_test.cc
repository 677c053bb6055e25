// Ending the web processes this program started: its live children of that name only,
// each signalled through a descriptor held from the scan on.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "webview/web_view_host.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A child running `sleep` under the name of `link`, which is what the kernel records.
pid_t start_named(const fs::path& link, const char* seconds) {
  std::string program = link.string();
  std::string argument = seconds;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST(WebProcesses, OnlyLiveChildrenOfThatNameAreEnded) {
  testing_support::TempDir dir;
  fs::create_symlink("/bin/sleep", dir / "WebKitWebProcess");
  fs::create_symlink("/bin/sleep", dir / "WebKitNetworkProcess");
  const pid_t web[] = {start_named(dir / "WebKitWebProcess", "600"), start_named(dir / "WebKitWebProcess", "600")};
  const pid_t other = start_named(dir / "WebKitNetworkProcess", "600");
  // One that has ended and not been reaped: its number stays its own and it gets no signal.
  const pid_t ended = start_named(dir / "WebKitWebProcess", "0");
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);

  core::webview::end_web_processes();

  for (const pid_t pid : web) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  int status = 0;
  ASSERT_EQ(waitpid(ended, &status, 0), ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "another program's process keeps running";
  kill(other, SIGKILL);
  waitpid(other, &status, 0);
}

}  // namespace
