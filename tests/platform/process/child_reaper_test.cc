/*
 * Runs short /bin/sh scripts as real child processes and checks how their end is seen. start()
 * hands the pid and pidfd of a launched child to a ChildReaper; a test then waits for the exit,
 * reads the code and reaps, in that order, since reap() returns false while the child still runs.
 * state_of() asks /proc independently, to tell a zombie from a pid that is gone. The last test
 * turns to the process group, which can outlive its leader.
 */
#include "platform/process/child_reaper.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/child_launcher.h"
#include "platform/process/process_group.h"
#include "platform/process/proc_file.h"
#include "support/eventually.h"

namespace {

using platform::process::ChildReaper;
using platform::process::launch_child;
using namespace std::chrono_literals;

ChildReaper start(const std::string& script) {
  platform::process::LaunchedChild child = launch_child({{"/bin/sh", "-c", script}, "/", {}});
  return ChildReaper(child.pid, std::move(child.pidfd));
}

char state_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const std::string text = platform::read_proc_file(path.c_str()).value_or("");
  // The command name stands in parentheses and may itself hold a ')', so the last one is searched
  // for. In "12 (sh) Z 1" it is at index 5 and the state at 7. An unreadable file gives empty text
  // and so '-'.
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '-' : text[close + 2];
}

TEST(ChildReaper, ExitCodesAreTheStatusOr128PlusTheSignal) {
  struct Case {
    const char* script;
    // SIGTERM is 15 and SIGKILL is 9, hence 143 and 137.
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", 143}, {"kill -KILL $$", 137}};
  for (const Case& c : cases) {
    ChildReaper child = start(c.script);
    ASSERT_TRUE(child.wait_exit(1min)) << c.script;
    EXPECT_EQ(child.exit_code(), c.code) << c.script;
    EXPECT_TRUE(child.reap());
  }
}

TEST(ChildReaper, ExitIsReadWithoutReapingUntilAsked) {
  ChildReaper child = start("exit 7");
  EXPECT_TRUE(child.wait_exit(1min));
  EXPECT_EQ(state_of(child.pid()), 'Z');  // the pid stays reserved
  EXPECT_FALSE(child.reaped());
  EXPECT_TRUE(child.reap());
  EXPECT_EQ(state_of(child.pid()), '-');
  EXPECT_EQ(child.exit_code(), 7);  // still known after reaping
}

TEST(ChildReaper, RunningChildHasNoCodeAndIsNotReaped) {
  ChildReaper child = start("sleep 30");
  EXPECT_FALSE(child.exit_code().has_value());
  EXPECT_FALSE(child.wait_exit(20ms));
  EXPECT_FALSE(child.reap());
  platform::process::kill_group(child.pid());
  ASSERT_TRUE(child.wait_exit(1min));
  EXPECT_EQ(child.exit_code(), 137);
  EXPECT_TRUE(child.reap());
}

TEST(ProcessGroup, GrandchildKeepsTheGroupAliveUntilKilled) {
  ChildReaper child = start("sleep 120 & exit 0");  // the grandchild outlives every wait
  ASSERT_TRUE(child.wait_exit(1min));
  EXPECT_EQ(child.exit_code(), 0);
  // The zombie leader does not count; the sleeping grandchild does.
  EXPECT_TRUE(platform::process::group_has_live_member(child.pid()));
  EXPECT_TRUE(platform::process::kill_group(child.pid()));
  // Polled because a killed process takes a moment to end after the signal is sent.
  EXPECT_TRUE(testing_support::eventually([&] { return !platform::process::group_has_live_member(child.pid()); }));
  EXPECT_TRUE(child.reap());
  EXPECT_FALSE(platform::process::group_has_live_member(child.pid()));
}

}  // namespace
