/*
 * Checks program lookup on a search path and the walk over a process's descendants. The lookup
 * runs against a scratch folder and /bin. The walk uses a real tree of shells and sleeps: it is
 * launched, polled until complete, listed, killed from below and then at the root, and at last
 * each listed pid is checked to be gone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process/child_launcher.h"
#include "platform/process/child_reaper.h"
#include "platform/process/proc_file.h"
#include "platform/process/process_tree.h"
#include "support/eventually.h"

namespace {

using platform::process::find_program;

TEST(ProcessTree, ProgramsAreFoundOnTheGivenPath) {
  // The pid in the folder name keeps test runs going on at the same time apart.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("plim-path-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "plain") << "not executable";
  struct Case {
    std::string name, path, found;
  } cases[] = {
      {"sh", "/nowhere:/bin", "/bin/sh"},
      {"sh", "/nowhere", ""},
      {"./relative/name", "/bin", "./relative/name"},  // a name with "/" is taken as it stands
      {"plain", dir.string() + ":/bin", ""},           // not executable: skipped
      {"bin", "/", ""},                                // a folder is no program
      {"", "/bin", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(find_program(c.name, c.path), c.found) << c.name << " on " << c.path;
  std::filesystem::remove_all(dir);
}

TEST(ProcessTree, DescendantsAreListedBreadthFirst) {
  // sh -> (sleep, sh -> sleep): the two children of the root come before the grandchild.
  platform::process::LaunchSpec spec{
      {"/bin/sh", "-c", "sleep 120 & sh -c 'sleep 120 & wait' & wait; exec sleep 120"}, "/", {}};
  spec.new_session = true;
  platform::process::LaunchedChild child = platform::process::launch_child(spec);
  EXPECT_EQ(::getsid(child.pid), child.pid);
  std::vector<pid_t> found;
  // The shells fork one after another, so an early listing may hold fewer than three pids.
  ASSERT_TRUE(testing_support::eventually([&] {
    found = platform::process::collect_descendants(child.pid);
    return found.size() >= 3;
  }));
  ASSERT_EQ(found.size(), 3u);
  // Breadth-first order puts the inner sleep at index 2, and it has no children. Were the inner
  // shell there instead, this would give 1.
  EXPECT_EQ(platform::process::collect_descendants(found[2]).size(), 0u);
  // The root is not among its own descendants: with both jobs dead its wait ends and it execs
  // another sleep, so it needs the SIGKILL of its own below.
  platform::process::kill_descendants(child.pid);
  platform::process::ChildReaper reaper(child.pid, std::move(child.pidfd));
  ::kill(child.pid, SIGKILL);
  EXPECT_TRUE(reaper.wait_exit(std::chrono::minutes(1)));
  EXPECT_EQ(reaper.end_signal(), SIGKILL);
  EXPECT_TRUE(reaper.reap());
  for (pid_t pid : found) {
    EXPECT_TRUE(testing_support::eventually([pid] {
      const auto stat = platform::read_proc_file(("/proc/" + std::to_string(pid) + "/stat").c_str());
      // A missing stat file or state Z both count as dead, since a killed orphan stays a zombie
      // until whoever adopted it reaps it.
      return !(stat && stat->rfind(')') != std::string::npos && (*stat)[stat->rfind(')') + 2] != 'Z');
    })) << pid;
  }
}

}  // namespace
