/*
 * Compares the operating system queries with independent sources on the same Linux machine:
 * command line tools, files under /proc, sysconf and getpriority. Figures that move between two
 * readings get a tolerance, fixed ones must match exactly. The environment test changes variables
 * of the whole process and relies on ScopedEnv to restore them, while the priority test works on a
 * child that it spawns, kills and reaps.
 */
#include "platform/os/os_info.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/subprocess.h"

extern char** environ;

namespace {

// Trailing newlines are dropped so the output can be compared with a bare value. A failing command
// marks the test as failed, but its output is still returned.
std::string command_line(const std::vector<std::string>& argv) {
  auto result = testing_support::run_process(argv);
  EXPECT_EQ(result.exit_code, 0) << argv[0];
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

// Reading stops at the first blank, so "350.25 1200.50" gives 350.25; a file that cannot be read
// gives 0.
double first_number(const char* path) {
  double value = 0;
  std::ifstream(path) >> value;
  return value;
}

// Reads name, number and unit as triples and gives 0 for a key it does not reach. A line without a
// unit puts the triples out of step and ends the loop, so this suits only keys ahead of the first
// such line, as MemTotal and MemAvailable are.
uint64_t meminfo_kib(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  uint64_t kib = 0;
  std::string unit;
  while (in >> name >> kib >> unit) {
    if (name == key + ":") return kib;
  }
  return 0;
}

TEST(OsInfo, AgreesWithTheSystemTools) {
  EXPECT_EQ(NodeCompat::os_release(), command_line({"/usr/bin/uname", "-r"}));
  EXPECT_EQ(NodeCompat::os_machine(), command_line({"/usr/bin/uname", "-m"}));
  EXPECT_EQ(NodeCompat::os_hostname(), command_line({"/usr/bin/hostname"}));
  const auto user = NodeCompat::collect_user_info();
  EXPECT_EQ(std::to_string(user.uid), command_line({"/usr/bin/id", "-u"}));
  EXPECT_EQ(std::to_string(user.gid), command_line({"/usr/bin/id", "-g"}));
  EXPECT_EQ(user.username, command_line({"/usr/bin/id", "-un"}));
  const std::string entry = command_line({"/usr/bin/getent", "passwd", user.username});
  // The shell is the last field of a passwd entry: "u:x:1000:1000::/home/u:/bin/sh" gives
  // "/bin/sh".
  EXPECT_EQ(entry.substr(entry.rfind(':') + 1), user.shell);
  EXPECT_NE(entry.find(":" + user.homedir + ":"), std::string::npos) << entry;
}

TEST(OsInfo, MemoryUptimeAndLoadFromProc) {
  EXPECT_EQ(NodeCompat::os_total_memory(), meminfo_kib("MemTotal") * 1024);
  const double available = static_cast<double>(meminfo_kib("MemAvailable")) * 1024;
  // Memory use changes between the two readings, so 256 MiB of difference is accepted.
  EXPECT_NEAR(static_cast<double>(NodeCompat::os_free_memory()), available, 256.0 * 1024 * 1024);
  EXPECT_LE(NodeCompat::os_free_memory(), NodeCompat::os_total_memory());
  EXPECT_NEAR(static_cast<double>(NodeCompat::os_uptime()), first_number("/proc/uptime"), 2.0);
  const auto load = NodeCompat::os_loadavg();
  ASSERT_EQ(load.size(), 3u);
  EXPECT_NEAR(load[0], first_number("/proc/loadavg"), 1.0);
  for (const double figure : load) EXPECT_GE(figure, 0.0);
  EXPECT_EQ(NodeCompat::available_parallelism(), static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
}

// Sets a variable for the life of the object, then puts the old state back, so tests
// run later in the same process see the environment they started with.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    // The value is copied, since a later setenv may replace the storage getenv points to.
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~ScopedEnv() {
    // An empty saved_ means the variable was unset, which differs from one set to "".
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(OsInfo, TmpdirAndHomedirFromTheEnvironment) {
  ScopedEnv tmpdir("TMPDIR"), tmp("TMP"), temp("TEMP"), home("HOME");
  struct Row {
    const char* tmpdir;  // null: unset
    const char* tmp;
    const char* temp;
    const char* expected;
  };
  // TMPDIR, TMP and TEMP are tried in that order, and an empty one counts as unset. One trailing
  // slash is removed unless it is the whole text: "//x//" becomes "//x/", "//" becomes "/", and
  // "/" stays.
  const Row rows[] = {
      {nullptr, nullptr, nullptr, "/tmp"},   {"", "", "", "/tmp"},
      {"/var/tmp/", "/b", "/c", "/var/tmp"}, {"/", nullptr, nullptr, "/"},
      {"//", nullptr, nullptr, "/"},         {"//x//", nullptr, nullptr, "//x/"},
      {"rel", nullptr, nullptr, "rel"},      {nullptr, "/b/", "/c", "/b"},
      {"", "/b", "/c", "/b"},                {"", "", "/c/", "/c"},
      {nullptr, nullptr, "/", "/"},
  };
  auto set = [](const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  };
  for (const auto& row : rows) {
    set("TMPDIR", row.tmpdir);
    set("TMP", row.tmp);
    set("TEMP", row.temp);
    EXPECT_EQ(NodeCompat::os_tmpdir(), row.expected)
        << (row.tmpdir ? row.tmpdir : "(unset)") << " " << (row.tmp ? row.tmp : "(unset)") << " "
        << (row.temp ? row.temp : "(unset)");
  }
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(NodeCompat::os_homedir(), "/home/someone");
  setenv("HOME", "", 1);
  EXPECT_EQ(NodeCompat::os_homedir(), NodeCompat::collect_user_info().homedir) << "the passwd home";
  EXPECT_FALSE(NodeCompat::os_homedir().empty());
}

// A child of our own, so the test never changes its own priority.
TEST(OsInfo, PrioritiesAreTheKernelsOwnValues) {
  char sleep_path[] = "/bin/sleep", seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  std::error_code ec;
  for (const int priority : {5, 10, 19}) {
    EXPECT_TRUE(NodeCompat::os_set_priority(child, priority, ec)) << ec.message();
    EXPECT_EQ(NodeCompat::os_get_priority(child, ec), priority) << "no class table rounds it";
  }
  // One step outside the range of -20 to 19 on either side. setpriority itself would clamp such
  // values silently, so the error has to come from a check before it.
  for (const int out_of_range : {20, -21}) {
    EXPECT_FALSE(NodeCompat::os_set_priority(child, out_of_range, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
  }
  kill(child, SIGKILL);
  // Until it is reaped, a killed child keeps its process id, so no_such_process can be expected
  // only after this wait.
  waitpid(child, nullptr, 0);
  // 0 is also a valid priority, so ec is what tells a failure apart.
  EXPECT_EQ(NodeCompat::os_get_priority(child, ec), 0);
  EXPECT_EQ(ec, std::errc::no_such_process);
  EXPECT_FALSE(NodeCompat::os_set_priority(child, 1, ec));
  EXPECT_EQ(ec, std::errc::no_such_process);
  // Process id 0 stands for the calling process.
  EXPECT_EQ(NodeCompat::os_get_priority(0, ec), getpriority(PRIO_PROCESS, 0));
}

}  // namespace
