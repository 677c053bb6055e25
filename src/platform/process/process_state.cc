/*
 * Reads and changes the process's own state. The working directory and the title sit in
 * mutex-guarded caches shared by all threads, each filled on first use; the parent id, the umask
 * and signals go to the system on each call. Functions taking ec clear it on entry and set it only
 * on failure.
 */
#include "platform/process/process_state.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/folders/executable_path.h"
#include "platform/process/proc_file.h"
#include "platform/process/system_names.h"

namespace NodeCompat {

namespace {

// Process-wide text shared by every context and worker thread.
struct CachedText {
  std::mutex mutex;
  std::string text;  // empty: not read yet
};

// A function-local static is built on first use, under the language's own locking, so callers need
// no start-up order.
CachedText& cwd_state() {
  static CachedText state;
  return state;
}

CachedText& title_state() {
  static CachedText state;
  return state;
}

}  // namespace

std::string current_dir() {
  auto& state = cwd_state();
  std::lock_guard lock(state.mutex);
  // If current_path throws, the text stays empty and the lock is released, so the next call tries
  // again.
  if (state.text.empty()) state.text = std::filesystem::current_path().string();
  return state.text;
}

bool change_dir(std::string_view directory, std::error_code& ec) {
  ec.clear();
  if (directory.find('\0') != std::string_view::npos) {
    ec.assign(EINVAL, std::generic_category());
    return false;
  }
  auto& state = cwd_state();
  // The lock spans both chdir and the refresh, so current_dir cannot return the old text once the
  // directory has changed here.
  std::lock_guard lock(state.mutex);
  // The view need not end in NUL, hence the copy.
  if (::chdir(std::string(directory).c_str()) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  state.text = std::filesystem::current_path().string();
  return true;
}

std::string get_title() {
  auto& state = title_state();
  std::lock_guard lock(state.mutex);
  if (state.text.empty()) state.text = exec_path();
  return state.text;
}

bool set_title(std::string_view title, std::error_code& ec) {
  ec.clear();
  auto& state = title_state();
  std::lock_guard lock(state.mutex);
  state.text = title;
  return true;
}

std::string exec_path() { return platform::executable_path().string(); }

uint32_t parent_pid() { return static_cast<uint32_t>(::getppid()); }

uint32_t set_umask(std::optional<int32_t> mask, std::error_code& ec) {
  ec.clear();
  if (mask) {
    // Checked before the cast, which would turn a negative value into a large mode.
    if (*mask < 0 || *mask > 0777) {
      ec.assign(EINVAL, std::generic_category());
      return 0;
    }
    return static_cast<uint32_t>(::umask(static_cast<mode_t>(*mask)));
  }
  // The kernel shows the mask without changing it; setting and restoring it would leave
  // a window in which another thread creates files with no mask at all.
  if (const auto status = platform::read_proc_file("/proc/self/status")) {
    // The leading newline ties the match to a line start. The pattern is 8 characters long, so
    // "0022" follows at pos + 8 and is read as octal, giving 18.
    if (const auto pos = status->find("\nUmask:\t"); pos != std::string::npos) {
      return static_cast<uint32_t>(std::stoul(status->substr(pos + 8), nullptr, 8));
    }
  }
  const mode_t previous = ::umask(0);
  ::umask(previous);
  return static_cast<uint32_t>(previous);
}

bool kill_by_signal_name(int pid, std::string_view name, std::error_code& ec) {
  ec.clear();
  const auto number = signal_number(name);
  // kill would take 0 or a negative pid as a process group, so these stop here.
  if (pid <= 0 || !number) {
    ec.assign(EINVAL, std::generic_category());
    return false;
  }
  if (::kill(pid, *number) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  return true;
}

std::vector<std::string> argv_to_strings(int argc, const char* const* argv) {
  std::vector<std::string> out;
  if (!argv) return out;
  for (int i = 0; i < argc; ++i) {
    // Null entries are skipped, so the result can be shorter than argc.
    if (argv[i]) out.emplace_back(argv[i]);
  }
  return out;
}

}  // namespace NodeCompat
