#include "platform/process/child_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/process/child_reaper.h"
#include "platform/process/process_group.h"
#include "platform/process/proc_file.h"
#include "support/eventually.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using platform::process::ChildReaper;
using platform::process::LaunchedChild;
using platform::process::LaunchSpec;
using platform::process::launch_child;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Everything a non-blocking pipe gives until its end (or a minute passes).
std::string read_to_end(int fd) {
  std::string out;
  char chunk[4096];
  testing_support::eventually([&] {
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        out.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) return true;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 10);
      return false;
    }
  });
  return out;
}

// Kills and reaps a child a test is done with.
void end_child(LaunchedChild& child) {
  ChildReaper reaper(child.pid, std::move(child.pidfd));
  platform::process::kill_group(child.pid);
  ASSERT_TRUE(reaper.wait_exit(1min));
  ASSERT_TRUE(reaper.reap());
}

std::string proc_line(pid_t pid, const std::string& key) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const std::string text = platform::read_proc_file(path.c_str()).value_or("");
  const size_t at = text.find(key + ":");
  if (at == std::string::npos) return "";
  const size_t end = text.find('\n', at);
  std::string value = text.substr(at + key.size() + 1, end - at - key.size() - 1);
  value.erase(0, value.find_first_not_of(" \t"));
  return value;
}

TEST(ChildLauncher, ChildGetsExactlyTheGivenEnvironmentArgvAndDirectory) {
  LaunchedChild env = launch_child({{"/usr/bin/env", "-0"}, "/", {"B=2", "A=one=1", "EMPTY="}});
  EXPECT_EQ(read_to_end(env.stdout_pipe.fd()), "B=2\0A=one=1\0EMPTY=\0"s);
  end_child(env);

  LaunchedChild sh = launch_child({{"/bin/sh", "-c", "printf '%s|%s' \"$1\" \"$(pwd)\"", "sh", "two  words"}, "/tmp", {}});
  EXPECT_EQ(read_to_end(sh.stdout_pipe.fd()), "two  words|/tmp");
  end_child(sh);
}

TEST(ChildLauncher, ChildHoldsOnlyItsStandardStreamsWithACleanSignalState) {
  // What the host holds and does: a descriptor without close-on-exec, a blocked signal,
  // an ignored one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);

  LaunchedChild child = launch_child({{"/bin/sleep", "120"}, "/", {}});  // outlives every wait

  ::sigaction(SIGPIPE, &old, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(leaked);

  // The program's loader opens files of its own for a moment while it starts; an
  // inherited descriptor would stay.
  std::vector<std::string> fds;
  EXPECT_TRUE(testing_support::eventually([&] {
    fds.clear();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid) + "/fd", ec)) {
      fds.push_back(entry.path().filename().string());
    }
    std::sort(fds.begin(), fds.end());
    return fds == std::vector<std::string>{"0", "1", "2"};
  })) << testing::PrintToString(fds);
  EXPECT_EQ(proc_line(child.pid, "SigBlk"), "0000000000000000");
  // Signals 32 and 33 belong to the C library's threads: its sigaction refuses them, and a
  // program that uses threads installs its own handlers for them, so their state says
  // nothing about what the launcher reset.
  const unsigned long long ignored = std::stoull(proc_line(child.pid, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & ~0x180000000ULL, 0u) << proc_line(child.pid, "SigIgn");
  EXPECT_EQ(::getpgid(child.pid), child.pid);  // leads a group of its own
  EXPECT_TRUE(platform::process::process_start_time(child.pid).has_value());
  end_child(child);
}

TEST(ChildLauncher, FailuresBeforeTheProgramRunsNameTheirStep) {
  testing_support::TempDir dir;
  const std::string plain = dir.write("plain", "#!/bin/sh\n").string();
  struct Case {
    LaunchSpec spec;
    int error;
    const char* step;
  } cases[] = {
      {{{"/nonexistent/program"}, "/", {}}, ENOENT, "execve"},
      {{{plain}, "/", {}}, EACCES, "execve"},
      {{{"/bin/true"}, "/nonexistent-dir", {}}, ENOENT, "chdir"},
      {{{"true"}, "/", {}}, ENOENT, "execve"},  // no PATH search
  };
  for (const Case& c : cases) {
    try {
      launch_child(c.spec);
      ADD_FAILURE() << c.spec.argv[0] << " started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error) << c.spec.argv[0];
      EXPECT_NE(std::string(e.what()).find(c.step), std::string::npos) << e.what();
    }
  }
  // Each failed child was reaped: this process has no child left.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildLauncher, ChildDiesWithTheHostThatStartedIt) {
  LaunchedChild host = launch_child({{testing_support::build_path("tests/platform/process/launch_host")}, "/", {}});
  std::string line;
  ASSERT_TRUE(testing_support::eventually([&] {
    char chunk[64];
    const ssize_t n = ::read(host.stdout_pipe.fd(), chunk, sizeof chunk);
    if (n > 0) line.append(chunk, static_cast<size_t>(n));
    return line.find('\n') != std::string::npos;
  }));
  const pid_t grandchild = std::stoi(line);
  ASSERT_GT(grandchild, 0);
  ASSERT_EQ(::kill(grandchild, 0), 0);

  ::kill(host.pid, SIGKILL);
  end_child(host);
  // Gone, or at most a zombie waiting for whoever adopted it.
  EXPECT_TRUE(testing_support::eventually([&] {
    const std::string state = proc_line(grandchild, "State");
    return state.empty() || state[0] == 'Z';
  }));
}

}  // namespace
