#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::process {

// The descendants of `root` as /proc shows them now, breadth first: its children, then
// the children of the first one found, and so on. `root` itself is not listed. Empty
// when /proc cannot be read.
std::vector<pid_t> collect_descendants(pid_t root);

// SIGKILL to every descendant of `root`, the last found first, so that no process is
// left to start another below one already ended. Failures are ignored.
void kill_descendants(pid_t root);

// The program a name without "/" stands for: the first entry of `search_path` (a
// colon-separated list; an empty entry is the current directory) holding an executable
// regular file of that name. A name with "/" is returned unchanged; nothing found gives
// an empty text.
std::string find_program(const std::string& name, const std::string& search_path);

}  // namespace platform::process
