/*
 * Checks the signal and errno name tables against Linux numbers and the C library's own names, and
 * then sends signals by name to real processes. The table tests loop over the rows the code offers
 * and ask glibc for each number's name, so that an alias is accepted as long as the usual name
 * leads to the same number. The kill test starts a sleeping child for each signal and reads from
 * its wait status which signal ended it.
 */
#include "platform/process/system_names.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>

#include "platform/process/process_state.h"

// Handed to posix_spawn, which takes the child's environment as an argument.
extern char** environ;

namespace {

using NodeCompat::signal_number;

TEST(SignalNames, NamesAndNumbersAsLinuxHasThem) {
  struct Row {
    const char* text;
    std::optional<int> number;
  };
  // Names match exactly, with the SIG prefix and in capitals. Numbers run from 0 to 64 in plain
  // decimal: a sign, a leading zero or a trailing blank is refused.
  const Row rows[] = {
      {"SIGTERM", 15}, {"SIGINT", 2},  {"SIGQUIT", 3},      {"SIGIOT", 6},        {"SIGKILL", 9},
      {"SIGUSR1", 10}, {"0", 0},       {"9", 9},            {"64", 64},           {"65", std::nullopt},
      {"-1", std::nullopt}, {"09", std::nullopt}, {"", std::nullopt}, {"sigterm", std::nullopt},
      {"SIGBREAK", std::nullopt}, {"TERM", std::nullopt}, {"15 ", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(signal_number(row.text), row.number) << row.text;
}

// The C library's name for each number is a row of the table with that number (a
// number may have two names: SIGIOT and SIGABRT, SIGIO and SIGPOLL).
TEST(SignalNames, TableAgreesWithTheCLibrary) {
  for (const auto& row : NodeCompat::signal_table()) {
    // glibc gives the name without its prefix, "TERM" for 15, and null for a number it does not
    // know. The row SIGIOT, 6, leads to SIGABRT, which must give 6 again.
    ASSERT_NE(sigabbrev_np(row.number), nullptr) << row.name;
    const std::string canonical = "SIG" + std::string(sigabbrev_np(row.number));
    EXPECT_EQ(signal_number(canonical), row.number) << row.name;
  }
  // The loop sees only rows that exist, so the count is what notices a lost one.
  EXPECT_EQ(NodeCompat::signal_table().size(), 33u);
}

TEST(ErrnoNames, TableAgreesWithTheCLibrary) {
  for (const auto& row : NodeCompat::errno_constants()) {
    const char* canonical = strerrorname_np(row.number);
    ASSERT_NE(canonical, nullptr) << row.name;
    bool listed = false;
    // An alias need not be the C library's name itself; it is enough that some row with the same
    // number carries that name.
    for (const auto& other : NodeCompat::errno_constants()) listed |= other.number == row.number && canonical == std::string(other.name);
    EXPECT_TRUE(listed) << row.name << " " << canonical;
  }
  EXPECT_EQ(NodeCompat::errno_name(EPERM), "EPERM");
  EXPECT_EQ(NodeCompat::errno_name(EACCES), "EACCES");
  EXPECT_EQ(NodeCompat::errno_name(EAGAIN), "EAGAIN");
  EXPECT_FALSE(NodeCompat::errno_name(0));
}

// The child ends by itself after 30 seconds, so one left behind by a failed assertion does not
// linger. If the spawn fails, the pid stays 0, which callers must refuse.
pid_t start_sleeper() {
  char sleep_path[] = "/bin/sleep", seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST(KillBySignalName, SignalsByNameOrNumberAndRefusesTheRest) {
  std::error_code ec;
  // To kill(2), 0 means the caller's process group and -1 every process it may signal, so neither
  // may pass as a process id.
  EXPECT_FALSE(NodeCompat::kill_by_signal_name(0, "SIGTERM", ec));
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_FALSE(NodeCompat::kill_by_signal_name(-1, "0", ec));
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_TRUE(NodeCompat::kill_by_signal_name(getpid(), "0", ec));

  struct Row {
    const char* name;
    int expected_signal;
  };
  for (const Row row : {Row{"SIGTERM", SIGTERM}, Row{"SIGUSR1", SIGUSR1}, Row{"9", SIGKILL}}) {
    const pid_t child = start_sleeper();
    ASSERT_GT(child, 0);
    EXPECT_FALSE(NodeCompat::kill_by_signal_name(child, "sigterm", ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_FALSE(NodeCompat::kill_by_signal_name(child, "SIGBREAK", ec));
    EXPECT_TRUE(NodeCompat::kill_by_signal_name(child, "0", ec)) << "refused names sent nothing";
    EXPECT_TRUE(NodeCompat::kill_by_signal_name(child, row.name, ec)) << ec.message();
    int status = 0;
    // Reaping has to come before the last probe: a killed child that nobody has waited for still
    // exists as a zombie, and signal 0 would still succeed.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << row.name;
    EXPECT_EQ(WTERMSIG(status), row.expected_signal);
    EXPECT_FALSE(NodeCompat::kill_by_signal_name(child, "0", ec)) << "reaped";
    EXPECT_EQ(ec, std::errc::no_such_process);
  }
}

}  // namespace
