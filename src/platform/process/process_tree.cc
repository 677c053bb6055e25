/*
 * Finds and kills process descendants from a snapshot of /proc, and looks programs up along a
 * search path. collect_descendants reads the parent table once and walks it in memory;
 * kill_descendants signals that list from its end.
 */
#include "platform/process/process_tree.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "platform/process/proc_file.h"

namespace platform::process {

namespace {

// (pid, parent pid) of every process listed in /proc.
std::vector<std::pair<pid_t, pid_t>> process_parents() {
  std::vector<std::pair<pid_t, pid_t>> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Names such as "self" convert to 0, and trailing characters show in *end, so only fully
    // numeric entries pass.
    if (pid <= 0 || *end != '\0') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    const std::optional<std::string> stat = read_proc_file(path.c_str());
    if (!stat) continue;  // ended meanwhile
    // The command name in parentheses may itself hold spaces and parentheses: the state
    // and the parent id follow the last ')'.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 4 > stat->size()) continue;
    // After ')' come a space, the one-letter state and a space: in "12 (a b) S 7" the parent, 7,
    // starts at close + 4.
    const long parent = std::strtol(stat->c_str() + close + 4, nullptr, 10);
    out.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(parent));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::vector<pid_t> collect_descendants(pid_t root) {
  const std::vector<std::pair<pid_t, pid_t>> table = process_parents();
  std::vector<pid_t> found;
  // Each pid is queued once, so the walk ends even if the table, read while processes change,
  // holds a cycle.
  std::unordered_set<pid_t> seen{root};
  // Breadth first: `found` doubles as the queue of parents still to look under.
  for (size_t next = 0;; ++next) {
    const pid_t parent = next == 0 ? root : found[next - 1];
    for (const auto& [pid, ppid] : table) {
      if (ppid == parent && seen.insert(pid).second) found.push_back(pid);
    }
    // Tested after the scan, which may have added entries. With children 11 and 12 of the root and
    // 13 below 11, found becomes 11, 12, 13 and the walk stops at next = 3.
    if (next >= found.size()) break;
  }
  return found;
}

void kill_descendants(pid_t root) {
  const std::vector<pid_t> descendants = collect_descendants(root);
  for (auto it = descendants.rbegin(); it != descendants.rend(); ++it) ::kill(*it, SIGKILL);
}

std::string find_program(const std::string& name, const std::string& search_path) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return {};
  size_t start = 0;
  // The "<=" lets a trailing empty entry count: for "a:" the second round starts at 2, the size,
  // and yields an empty dir.
  while (start <= search_path.size()) {
    size_t colon = search_path.find(':', start);
    if (colon == std::string::npos) colon = search_path.size();
    std::string dir = search_path.substr(start, colon - start);
    std::string candidate = dir.empty() ? name : dir + "/" + name;
    struct stat st {};
    // Directories can pass X_OK too, so the regular-file test is needed.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      // The "./" puts a slash in the result, so a later lookup takes it as a path.
      return dir.empty() ? "./" + name : candidate;
    }
    start = colon + 1;
  }
  return {};
}

}  // namespace platform::process
