#include "platform/files/file_handle.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace platform {

namespace {

FileInfo info_from_stat(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode))
    info.kind = FileKind::regular;
  else if (S_ISDIR(st.st_mode))
    info.kind = FileKind::directory;
  else if (S_ISLNK(st.st_mode))
    info.kind = FileKind::symlink;
  else
    info.kind = FileKind::other;
  info.read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  info.identity = {static_cast<uint64_t>(st.st_dev),  static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec,                st.st_ctim.tv_sec,
                   st.st_ctim.tv_nsec};
  return info;
}

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS. Returns -1 with errno set; ENOSYS or
// EPERM (a sandbox filter) tells the caller to walk the components itself.
int openat2_beneath(int root_fd, const char* relative, int flags) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(syscall(SYS_openat2, root_fd, relative, &how, sizeof how));
}

// The same walk done one component at a time, each opened with O_NOFOLLOW; a link on the
// way gives ELOOP and ".." or an absolute path gives EXDEV, as openat2 reports them.
int open_per_component(int root_fd, const std::filesystem::path& relative, int flags) {
  if (relative.is_absolute()) {
    errno = EXDEV;
    return -1;
  }
  std::vector<std::string> parts;
  for (const auto& element : relative) {
    const std::string text = element.string();
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      errno = EXDEV;
      return -1;
    }
    parts.push_back(text);
  }
  if (parts.empty()) parts.push_back(".");
  FileHandle current(fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return -1;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    FileHandle next(openat(current.fd(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return -1;
    struct stat st {};
    if (fstat(next.fd(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      return -1;
    }
    current = std::move(next);
  }
  return openat(current.fd(), parts.back().c_str(), flags | O_NOFOLLOW);
}

int open_one(int root_fd, const std::filesystem::path& relative, int flags, ResolveMode mode) {
  if (mode == ResolveMode::automatic) {
    const int fd = openat2_beneath(root_fd, relative.c_str(), flags | O_NOFOLLOW);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  }
  return open_per_component(root_fd, relative, flags);
}

}  // namespace

bool link_status(const std::filesystem::path& path, FileInfo* info, int* error_code) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (error_code) *error_code = errno;
    return false;
  }
  if (info) *info = info_from_stat(st);
  return true;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool FileHandle::info(FileInfo* out, int* error_code) const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    if (error_code) *error_code = errno;
    return false;
  }
  if (out) *out = info_from_stat(st);
  return true;
}

ssize_t FileHandle::read(void* buffer, size_t size, int* error_code) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (error_code) *error_code = errno;
    return -1;
  }
}

FileHandle open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                        int* error_code, ResolveMode mode) {
  auto failed = [error_code]() {
    if (error_code) *error_code = errno;
    return FileHandle();
  };
  const FileHandle root_handle(open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_handle.valid()) return failed();
  // A bare reference first: inspecting it never blocks and never opens a device.
  FileHandle reference(open_one(root_handle.fd(), relative, O_PATH | O_CLOEXEC, mode));
  if (!reference.valid()) return failed();
  struct stat st {};
  if (fstat(reference.fd(), &st) != 0) return failed();
  if (!S_ISREG(st.st_mode)) return reference;
  // Should the name have been swapped for a FIFO since, O_NONBLOCK keeps this open from
  // waiting for a writer, and the caller's own inspection refuses it.
  FileHandle file(open_one(root_handle.fd(), relative, O_RDONLY | O_NONBLOCK | O_CLOEXEC, mode));
  if (!file.valid()) return failed();
  return file;
}

}  // namespace platform
