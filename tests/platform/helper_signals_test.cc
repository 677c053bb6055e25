// Processes that libraries start on the program's behalf: with the console signals blocked
// in every thread, as the program runs, a session bus autolaunched for a process that has
// none, and any child a GLib spawn makes, start with those signals unblocked, so that
// SIGTERM ends them as it ends any program.
#include <dirent.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/signals/signal_dispatcher.h"
#include "support/eventually.h"

namespace {

// The blocked signals of a process, from /proc/PID/status; empty when it is gone.
std::string blocked_mask(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("SigBlk:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
  return {};
}

bool blocks_a_console_signal(const std::string& mask) {
  const unsigned long long bits = std::stoull(mask, nullptr, 16);
  for (int signo : {SIGINT, SIGQUIT, SIGHUP, SIGTERM})
    if (bits & (1ull << (signo - 1))) return true;
  return false;
}

// Gone, or ended and waiting for its parent.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Processes whose environment holds `entry`: every descendant of this test, whoever
// started it and wherever it was reparented.
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  while (const dirent* e = proc ? readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/environ");
    std::stringstream text;
    text << in.rdbuf();
    std::string environ = text.str();
    for (size_t at = 0; at < environ.size();) {
      const size_t end = environ.find('\0', at);
      if (environ.compare(at, end - at, entry) == 0) {
        found.push_back(pid);
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  if (proc) closedir(proc);
  return found;
}

TEST(HelperSignals, ChildrenOfLibrariesStartWithTheConsoleSignalsUnblocked) {
  platform::signals::block_console_signals();
  sigset_t own;
  pthread_sigmask(SIG_BLOCK, nullptr, &own);
  ASSERT_TRUE(sigismember(&own, SIGTERM));

  gchar* out = nullptr;
  gint status = 0;
  ASSERT_TRUE(g_spawn_command_line_sync("/bin/grep SigBlk /proc/self/status", &out, nullptr, &status, nullptr));
  const std::string line = out ? out : "";
  g_free(out);
  ASSERT_EQ(line.rfind("SigBlk:", 0), 0u) << line;
  EXPECT_FALSE(blocks_a_console_signal(line.substr(line.find_first_not_of(" \t", 7)))) << line;

  // A session bus started for this process, which has none.
  const std::string mark = "PLIM_HELPER_SIGNALS_TEST=" + std::to_string(getpid());
  putenv(const_cast<char*>(mark.c_str()));
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    const std::string why = error ? error->message : "";
    g_clear_error(&error);
    GTEST_SKIP() << "no session bus could be autolaunched: " << why;
  }
  const std::vector<pid_t> helpers = processes_with(mark);
  EXPECT_FALSE(helpers.empty());
  for (pid_t pid : helpers) {
    const std::string mask = blocked_mask(pid);
    if (!mask.empty()) EXPECT_FALSE(blocks_a_console_signal(mask)) << "process " << pid << " blocks " << mask;
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  for (pid_t pid : helpers) kill(pid, SIGTERM);
  for (pid_t pid : helpers) EXPECT_TRUE(testing_support::eventually([&] { return ended(pid); })) << pid;
  for (pid_t pid : helpers) {
    if (!ended(pid)) kill(pid, SIGKILL);  // what the failure above left running
  }
}

}  // namespace
