// Start-up cost of a script context: the headless runner running `console.log(1)` against
// `node -e 0`, run alternately in one process so that both see the same machine load.
// Prints the median wall time and the median processor time (user + system) of each, and
// their ratios, with the machine's load average before and after (on a shared machine both
// sides slow down under load, but not by the same factor) and the median count of page
// faults, which load does not change and which dominates the runner's start on a virtual
// machine.
//
//   startup_bench [runs] [runner executable]

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
  double faults = 0;
};

double ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// One run with standard output and error sent to /dev/null; false when it cannot start
// or does not exit with 0.
bool run_once(const std::vector<std::string>& command, Sample& sample) {
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  sample.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  sample.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  sample.faults = static_cast<double>(usage.ru_minflt + usage.ru_majflt);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void print_load(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  char script[] = "/tmp/startup_bench_XXXXXX.js";
  const int fd = mkstemps(script, 3);
  if (fd < 0) return 1;
  const std::string text = "console.log(1)\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
  close(fd);

  struct Subject {
    const char* label;
    std::vector<std::string> command;
    std::vector<double> wall, cpu, faults;
  };
  Subject subjects[] = {
      {"script-runner console.log(1)", {argc > 2 ? argv[2] : SCRIPT_RUNNER, script}, {}, {}, {}},
      {"node -e 0", {"node", "-e", "0"}, {}, {}, {}},
  };
  bool node_ok = true;
  print_load("before");
  for (int r = 0; r < runs; ++r) {
    for (auto& s : subjects) {
      if (!node_ok && &s == &subjects[1]) continue;
      Sample sample;
      if (!run_once(s.command, sample)) {
        if (&s == &subjects[1]) {
          node_ok = false;
          continue;
        }
        std::fprintf(stderr, "startup_bench: %s failed\n", s.label);
        unlink(script);
        return 1;
      }
      s.wall.push_back(sample.wall_ms);
      s.cpu.push_back(sample.cpu_ms);
      s.faults.push_back(sample.faults);
    }
  }
  unlink(script);
  print_load("after");

  std::printf("\n%d runs each, alternating; medians\n\n%-30s %10s %10s %10s\n", runs, "", "wall ms", "cpu ms",
              "faults");
  for (const auto& s : subjects) {
    if (s.wall.empty()) continue;
    std::printf("%-30s %10.2f %10.2f %10.0f\n", s.label, median(s.wall), median(s.cpu), median(s.faults));
  }
  if (!node_ok || subjects[1].wall.empty()) {
    std::printf("(node was not found: no comparison)\n");
    return 0;
  }
  std::printf("%-30s %9.3fx %9.3fx\n", "ratio (runner / node)", median(subjects[0].wall) / median(subjects[1].wall),
              median(subjects[0].cpu) / median(subjects[1].cpu));
  return 0;
}
