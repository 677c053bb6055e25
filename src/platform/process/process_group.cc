#include "platform/process/process_group.h"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "platform/process/proc_file.h"

namespace platform::process {

namespace {

// The fields of /proc/<pid>/stat after the command name, which is in parentheses and may
// itself hold spaces and parentheses: the first one (field 3, the state) comes first.
std::optional<std::string> stat_fields(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::optional<std::string> text = read_proc_file(path.c_str());
  if (!text) return std::nullopt;
  const size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 > text->size()) return std::nullopt;
  return text->substr(close + 2);
}

// Field `number` (3 is the state) of a stat line cut by stat_fields.
std::string_view stat_field(std::string_view fields, int number) {
  for (int i = 3; i < number; ++i) {
    const size_t space = fields.find(' ');
    if (space == std::string_view::npos) return {};
    fields.remove_prefix(space + 1);
  }
  return fields.substr(0, fields.find(' '));
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

bool group_has_live_member(pid_t pgid) {
  // No process at all in the group: nothing to scan for.
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;  // a tree whose state cannot be read counts as alive
  bool alive = false;
  while (dirent* entry = ::readdir(proc)) {
    const std::optional<pid_t> pid = parse_number<pid_t>(entry->d_name);
    if (!pid) continue;
    const std::optional<std::string> fields = stat_fields(*pid);
    if (!fields) continue;  // it ended while we looked
    if (parse_number<pid_t>(stat_field(*fields, 5)) != pgid) continue;
    const std::string_view state = stat_field(*fields, 3);
    if (state != "Z" && state != "X") {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
}

bool kill_group(pid_t pgid) { return pgid > 0 && ::kill(-pgid, SIGKILL) == 0; }

std::optional<uint64_t> process_start_time(pid_t pid) {
  const std::optional<std::string> fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  return parse_number<uint64_t>(stat_field(*fields, 22));
}

}  // namespace platform::process
