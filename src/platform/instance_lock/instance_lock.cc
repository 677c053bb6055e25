/*
 * Claims a per-user lock file that one open file can hold at a time. try_instance_lock() lists the
 * candidate folders in order, try_instance_lock_in_first() walks them until one gives an answer,
 * and try_instance_lock_in() creates, checks and opens one folder and takes the flock there. Only
 * a failure moves on to the next folder.
 */
#include "platform/instance_lock/instance_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

std::string call_failed(const char* call, int error) { return std::string(call) + " failed: " + std::to_string(error); }

}  // namespace

std::filesystem::path instance_lock_folder() {
  const uid_t uid = geteuid();
  // Only the system makes the runtime folders below /run/user; whether this one is
  // private is checked where the lock is taken.
  const std::filesystem::path runtime = "/run/user/" + std::to_string(uid);
  struct stat st {};
  // lstat does not follow links, so a link at this path is passed over and the home folder is
  // used.
  if (lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return runtime;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    return {};
  return std::filesystem::path(found->pw_dir) / ".local/state/plim";
}

std::filesystem::path fallback_lock_folder() { return "/tmp/plim-" + std::to_string(geteuid()); }

LockOutcome try_instance_lock(const std::string& file_name, FileHandle* out, std::string* error) {
  std::vector<std::filesystem::path> folders;
  if (std::filesystem::path folder = instance_lock_folder(); !folder.empty()) folders.push_back(std::move(folder));
  folders.push_back(fallback_lock_folder());
  return try_instance_lock_in_first(folders, file_name, out, error);
}

LockOutcome try_instance_lock_in_first(const std::vector<std::filesystem::path>& folders, const std::string& file_name,
                                       FileHandle* out, std::string* error) {
  std::string reasons;
  for (const std::filesystem::path& folder : folders) {
    std::string reason;
    const LockOutcome outcome = try_instance_lock_in(folder, file_name, out, &reason);
    // Busy must end the search too: going on would take a free lock in the next folder while
    // another copy holds this one.
    if (outcome != LockOutcome::failed) return outcome;
    reasons += (reasons.empty() ? "" : "; ") + folder.string() + ": " + reason;
  }
  *error = reasons.empty() ? "no lock folder" : reasons;
  return LockOutcome::failed;
}

LockOutcome try_instance_lock_in(const std::filesystem::path& folder, const std::string& file_name, FileHandle* out,
                                 std::string* error) {
  std::filesystem::path made;
  // Builds up "/", "/tmp", "/tmp/plim-1000" and creates what is missing. EEXIST is accepted
  // because the finished folder is checked below.
  for (const auto& part : folder) {
    made /= part;
    if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = call_failed("mkdir", errno);
      return LockOutcome::failed;
    }
  }
  // Check the folder through the descriptor the file is then opened from, so the folder
  // cannot be swapped between the check and the open.
  FileHandle dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    *error = call_failed("open", errno);
    return LockOutcome::failed;
  }
  struct stat st {};
  if (fstat(dir.fd(), &st) != 0) {
    *error = call_failed("fstat", errno);
    return LockOutcome::failed;
  }
  // A single group or other permission bit refuses the folder: 0755 & 077 leaves 055, while 0700 &
  // 077 leaves 0.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    *error = "lock folder " + folder.string() + " is not private to this user";
    return LockOutcome::failed;
  }
  FileHandle file(openat(dir.fd(), file_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) {
    *error = call_failed("open", errno);
    return LockOutcome::failed;
  }
  // The lock belongs to the open file, not to the file's existence, so a file left behind by an
  // ended process can be locked again. LOCK_NB reports a holder at once as EWOULDBLOCK.
  if (flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return LockOutcome::busy;
    *error = call_failed("flock", errno);
    return LockOutcome::failed;
  }
  *out = std::move(file);
  return LockOutcome::acquired;
}

}  // namespace platform
