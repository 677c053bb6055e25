/*
 * Turns a spawn request into a running Child. The request is validated and its environment sorted
 * before any process exists, so a bad argument throws with nothing to undo. After the launch, the
 * child's start time is read and stored beside its pid, and the pipes are handed over last. Until
 * a Child object owns the process, the refusal path must discard it explicitly; afterwards the
 * destructor does that.
 */
#include "modules/services/process_launcher.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "platform/process/child_launcher.h"
#include "platform/process/process_group.h"

namespace Yelt::Process {

namespace {

constexpr uint64_t kMaxOutputLimit = 4194304;
constexpr uint64_t kMaxStdinLimit = 1048576;

// Arguments and environment entries reach a new program as NUL-terminated strings, so an embedded
// NUL would silently cut the text short.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

void validate(const SpawnRequest& request) {
  if (request.argv.empty() || request.argv[0].empty()) {
    throw std::invalid_argument("argv must contain a non-empty executable at argv[0]");
  }
  if (request.cwd.empty()) throw std::invalid_argument("cwd must be provided explicitly");
  for (const std::string& arg : request.argv) {
    if (has_nul(arg)) throw std::invalid_argument("argv contains an embedded NUL");
  }
  for (const auto& [key, value] : request.env) {
    // Entries are joined as key=value, so a key A=B with value c would be read back as key A with
    // value B=c.
    if (key.empty() || key.find('=') != std::string::npos) {
      throw std::invalid_argument("environment keys must be non-empty and cannot contain '='");
    }
    if (has_nul(key)) throw std::invalid_argument("environment key contains an embedded NUL");
    if (has_nul(value)) throw std::invalid_argument("environment value contains an embedded NUL");
  }
  // Zero is refused as well: an OutputReader with a limit of 0 would never have room and would
  // wait forever on its first byte.
  auto out_of = [](uint64_t v, uint64_t high) { return v < 1 || v > high; };
  if (out_of(request.stdoutLimit, kMaxOutputLimit) || out_of(request.stderrLimit, kMaxOutputLimit)) {
    throw std::invalid_argument("lossless output limits must be in 1..4194304");
  }
  if (out_of(request.stdinLimit, kMaxStdinLimit)) throw std::invalid_argument("stdin limit must be in 1..1048576");
}

// Folds ASCII only, so the result doesn't depend on the locale.
char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Ordinal comparison with ASCII letters folded to upper case.
int compare_keys(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes above 127 sort after ASCII. Folding to upper case puts '_'
    // (95) after letters: "ab" sorts before "a_", as 'B' is 66.
    const auto x = static_cast<unsigned char>(fold(a[i]));
    const auto y = static_cast<unsigned char>(fold(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // When one key is a prefix of the other the shorter sorts first: PATH before PATHEXT.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Kills and reaps a child that cannot be kept.
void discard(pid_t pid, platform::process::ChildReaper& process) {
  // The kill comes first so that the wait, bounded at 2000 ms, has an exit to see; the reap then
  // collects the status.
  platform::process::kill_group(pid);
  process.wait_exit(std::chrono::milliseconds(2000));
  process.reap();
}

}  // namespace

std::vector<std::string> environment_block(const std::map<std::string, std::string>& env) {
  // Pointers into the map avoid copying the strings; they stay valid because the map isn't changed
  // here.
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(env.size());
  for (const auto& entry : env) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return compare_keys(a->first, b->first) < 0; });
  std::vector<std::string> block;
  block.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // Sorting has put equal keys side by side, so comparing neighbours finds every clash: Path and
    // PATH both fold to PATH and are refused.
    if (i > 0 && compare_keys(entries[i - 1]->first, entries[i]->first) == 0) {
      throw std::invalid_argument("environment contains case-insensitive duplicate keys on Windows");
    }
    block.push_back(entries[i]->first + "=" + entries[i]->second);
  }
  return block;
}

std::unique_ptr<Child> launch(SpawnRequest request, Child::TreeProbe probe) {
  validate(request);
  platform::process::LaunchSpec spec;
  spec.env = environment_block(request.env);
  // Moves only argv and cwd out of the request; its limits are still read below.
  spec.argv = std::move(request.argv);
  spec.cwd = std::move(request.cwd);

  platform::process::LaunchedChild started = platform::process::launch_child(spec);
  platform::process::ChildReaper process(started.pid, std::move(started.pidfd));
  const std::optional<uint64_t> start_time = platform::process::process_start_time(started.pid);
  if (started.pid <= 0 || !start_time || *start_time == 0) {
    discard(started.pid, process);
    throw std::runtime_error("created process has no readable PID creation identity");
  }
  // An empty probe selects the real group scan; a caller may supply its own instead.
  if (!probe) probe = platform::process::group_has_live_member;
  auto child = std::make_unique<Child>(static_cast<uint32_t>(started.pid), *start_time, std::move(process),
                                       std::move(probe));
  // From here a failure destroys the child, which kills its tree.
  child->startIo(std::move(started.stdin_pipe), request.stdinLimit, std::move(started.stdout_pipe),
                 request.stdoutLimit, std::move(started.stderr_pipe), request.stderrLimit);
  return child;
}

}  // namespace Yelt::Process
