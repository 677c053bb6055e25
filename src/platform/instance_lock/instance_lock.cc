#include "platform/instance_lock/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {

std::string call_failed(const char* call, int error) { return std::string(call) + " failed: " + std::to_string(error); }

}  // namespace

std::filesystem::path instance_lock_folder() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir && runtime_dir[0] == '/') return runtime_dir;
  return "/tmp/plim-" + std::to_string(geteuid());
}

LockOutcome try_instance_lock(const std::string& file_name, FileHandle* out, std::string* error) {
  const std::filesystem::path folder = instance_lock_folder();
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = call_failed("mkdir", errno);
    return LockOutcome::failed;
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
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    *error = "lock folder " + folder.string() + " is not private to this user";
    return LockOutcome::failed;
  }
  FileHandle file(openat(dir.fd(), file_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) {
    *error = call_failed("open", errno);
    return LockOutcome::failed;
  }
  if (flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return LockOutcome::busy;
    *error = call_failed("flock", errno);
    return LockOutcome::failed;
  }
  *out = std::move(file);
  return LockOutcome::acquired;
}

}  // namespace platform
