/*
 * Runs child programs to completion for tests and locates files of the build and source trees.
 * run_process merges the environment, spawns with three pipes, feeds the input, drains both
 * outputs and only then collects the exit status. The path helpers start from the running binary,
 * climb to the folder with CMakeCache.txt, and read the source folder from that cache.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env,
                          const std::string& stdin_text) {
  // A map leaves one value per name, so an override replaces the inherited entry: A=1 with an
  // override of 2 yields just "A=2", and an override without a value drops A.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [k, v] : env) {
    if (v) merged[k] = *v;
    else merged.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken only after env_strings is complete, because a growing vector may move its
  // strings and leave earlier pointers dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  // Unlike posix_spawnp this does not search PATH, so argv[0] has to be a path.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while this process held a write end of out or err, the
  // read loop would never see the end of output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]); close(out[0]); close(err[0]);
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  }
  if (!stdin_text.empty()) (void)!write(in[1], stdin_text.data(), stdin_text.size());
  // Closing the write end gives the child end-of-file on its standard input, even when there was
  // no text to send.
  close(in[1]);

  ProcessResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  // Both pipes are drained together, since a child blocked on a full error pipe would never finish
  // its standard output, and the other way round.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores entries with a negative descriptor, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by SIGKILL (9), for example, gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string node20_path(std::string& why_not) {
  // The first candidate that exists decides: if it is not version 20, the second is not tried.
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (!std::filesystem::exists(candidate)) continue;
    const ProcessResult version = run_process({candidate, "--version"});
    if (version.out.rfind("v20.", 0) == 0) return candidate;
    why_not = std::string("node ") + version.out + " is not v20";
    return {};
  }
  why_not = "node is not installed";
  return {};
}

}  // namespace testing_support

namespace testing_support {

namespace {

std::filesystem::path build_root() {
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  // The climb also stops at the root folder, where the check below turns a missing cache file into
  // an exception.
  while (!dir.empty() && dir != dir.root_path() && !std::filesystem::exists(dir / "CMakeCache.txt"))
    dir = dir.parent_path();
  if (!std::filesystem::exists(dir / "CMakeCache.txt")) throw std::runtime_error("not inside a build tree");
  return dir;
}

}  // namespace

std::string build_path(const std::string& relative) { return (build_root() / relative).string(); }

std::string source_path(const std::string& relative) {
  // The cache file is read once per program; a failed lookup throws and is tried again on the next
  // call.
  static const std::string root = [] {
    std::ifstream cache(build_root() / "CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
      if (line.rfind(key, 0) == 0) return line.substr(key.size());
    throw std::runtime_error("CMakeCache.txt names no source folder");
  }();
  return (std::filesystem::path(root) / relative).string();
}

}  // namespace testing_support
