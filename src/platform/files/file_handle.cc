/*
 * Opens, inspects, reads, writes and renames files mainly through descriptors, so that a check
 * applies to the object that was opened and not to a name that may since point elsewhere. Paths
 * below a root are resolved by openat2 or, where that is unavailable, by a walk that opens one
 * component at a time. Whole-file reads and writes share open_regular_file, which settles the file
 * type before any content is transferred. Failures come back as return values, with the errno
 * value stored through a pointer where the function takes one.
 */
#include "platform/files/file_handle.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
  // Looks at the mode bits alone, not at what this process may do: 0444 is read-only, 0644 is not.
  info.read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  // Drops the file type and keeps the setuid, setgid and sticky bits: 0100644 becomes 0644.
  info.permissions = st.st_mode & 07777;
  info.links = static_cast<uint64_t>(st.st_nlink);
  info.identity = {static_cast<uint64_t>(st.st_dev),  static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec,                st.st_ctim.tv_sec,
                   st.st_ctim.tv_nsec};
  return info;
}

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS and any further `resolve` flags.
// Returns -1 with errno set; ENOSYS or EPERM (a sandbox filter) tells the caller to do
// the resolving itself.
int openat2_beneath(int root_fd, const char* relative, int flags, mode_t mode = 0, uint64_t resolve = 0) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  // Unlike open, openat2 rejects a nonzero mode with EINVAL when nothing is to be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | resolve;
  return static_cast<int>(syscall(SYS_openat2, root_fd, relative, &how, sizeof how));
}

bool openat2_unavailable(int error) { return error == ENOSYS || error == EPERM; }

// The same walk done one component at a time, each opened with O_NOFOLLOW; a link on the
// way gives ELOOP and ".." or an absolute path gives EXDEV, as openat2 reports them.
int open_per_component(int root_fd, const std::filesystem::path& relative, int flags) {
  if (relative.is_absolute()) {
    errno = EXDEV;
    return -1;
  }
  std::vector<std::string> parts;
  // "a/./b/" yields the parts a and b, as the trailing slash gives an empty element. Any ".." is
  // refused, even in "a/../b", which would end inside the root.
  for (const auto& element : relative) {
    const std::string text = element.string();
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      errno = EXDEV;
      return -1;
    }
    parts.push_back(text);
  }
  // An empty path or "." means the root itself, and the final openat still needs a name.
  if (parts.empty()) parts.push_back(".");
  // A duplicate, because `current` closes its descriptor at each step while root_fd stays the
  // caller's.
  FileHandle current(fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return -1;
  // Covers all but the last part: for a/b/c it steps through a and b, and c is opened after the
  // loop with the caller's flags.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    FileHandle next(openat(current.fd(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return -1;
    struct stat st {};
    if (fstat(next.fd(), &st) != 0) return -1;
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so a link on the way has to
    // be detected here.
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
    // Together with O_PATH, O_NOFOLLOW lets a link in last place be opened as itself; without
    // O_PATH such a link gives ELOOP.
    const int fd = openat2_beneath(root_fd, relative.c_str(), flags | O_NOFOLLOW);
    // Only ENOSYS and EPERM lead to the walk. Errors such as ENOENT or ELOOP are the answer and
    // stay in errno for the caller.
    if (fd >= 0 || !openat2_unavailable(errno)) return fd;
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
  // Without this test, assigning a handle to itself would close the descriptor it goes on holding.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool descriptor_info(int fd, FileInfo* info, int* error_code) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    if (error_code) *error_code = errno;
    return false;
  }
  if (info) *info = info_from_stat(st);
  return true;
}

bool FileHandle::info(FileInfo* out, int* error_code) const { return descriptor_info(fd_, out, error_code); }

// Only an interrupted call is repeated. A count below `size` is returned as it is, so callers that
// need more must loop.
ssize_t FileHandle::read(void* buffer, size_t size, int* error_code) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (error_code) *error_code = errno;
    return -1;
  }
}

FileHandle open_regular_file(const std::filesystem::path& path, int flags, int* error_code, mode_t mode) {
  const auto fail = [error_code](int code) {
    if (error_code) *error_code = code;
    return FileHandle();
  };
  FileHandle file(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!file.valid()) return fail(errno);
  struct stat st {};
  // Checks the descriptor and not the path, so the file examined is the one returned. On refusal
  // `file` closes it.
  if (::fstat(file.fd(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  return file;
}

bool read_regular_file(const std::filesystem::path& path, int flags, uint64_t max_bytes, std::string* out,
                       int* error_code) {
  const auto fail = [out, error_code](int code) {
    out->clear();
    if (error_code) *error_code = code;
    return false;
  };
  out->clear();
  int code = 0;
  FileHandle file = open_regular_file(path, O_RDONLY | flags, &code);
  if (!file.valid()) return fail(code);
  FileInfo info;
  if (!file.info(&info, &code)) return fail(code);
  // Refuses an oversized file before reading it, and keeps the reservation below within max_bytes.
  // The size can still change, so the loop checks again.
  if (info.identity.size > max_bytes) return fail(EFBIG);
  out->reserve(static_cast<size_t>(info.identity.size));
  char piece[65536];
  for (;;) {
    // At most one byte past the bound is ever asked for: enough to see a file that grew.
    const uint64_t room = max_bytes + 1 - out->size();
    // With max_bytes 10 and 10 bytes held, room is 1: a read of 0 means the file fits exactly,
    // while a read of 1 makes 11 and ends in EFBIG.
    const ssize_t n = file.read(piece, static_cast<size_t>(std::min<uint64_t>(sizeof piece, room)), &code);
    if (n < 0) return fail(code);
    if (n == 0) return true;
    out->append(piece, static_cast<size_t>(n));
    if (out->size() > max_bytes) return fail(EFBIG);
  }
}

bool write_regular_file(const std::filesystem::path& path, const uint8_t* data, size_t size, mode_t mode,
                        bool* opened) {
  int code = 0;
  FileHandle file = open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC, &code, mode);
  // Set before the early return, so the caller learns of a failed open as well as of a file that
  // was opened but only partly written.
  if (opened) *opened = file.valid();
  if (!file.valid()) return false;
  size_t done = 0;
  // A write may accept only part of the data, so each round resumes at `done`. With size 0 the
  // loop is skipped and the file is left empty.
  while (done < size) {
    const ssize_t n = ::write(file.fd(), data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // Leaves `done` short of `size`, which makes the final result false.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Closed here, where its result still counts.
  return ::close(file.release()) == 0 && done == size;
}

FileHandle open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                        int* error_code, ResolveMode mode) {
  auto failed = [error_code]() {
    if (error_code) *error_code = errno;
    return FileHandle();
  };
  // O_NOFOLLOW applies to the last component of `root`, so a root that is itself a link is
  // refused.
  const FileHandle root_handle(open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_handle.valid()) return failed();
  // A bare reference first: inspecting it never blocks and never opens a device.
  FileHandle reference(open_one(root_handle.fd(), relative, O_PATH | O_CLOEXEC, mode));
  if (!reference.valid()) return failed();
  struct stat st {};
  if (fstat(reference.fd(), &st) != 0) return failed();
  // The handle returned here is an O_PATH reference: it can be passed to fstat, but reading from
  // it fails with EBADF.
  if (!S_ISREG(st.st_mode)) return reference;
  // Should the name have been swapped for a FIFO since, O_NONBLOCK keeps this open from
  // waiting for a writer, and the caller's own inspection refuses it.
  FileHandle file(open_one(root_handle.fd(), relative, O_RDONLY | O_NONBLOCK | O_CLOEXEC, mode));
  if (!file.valid()) return failed();
  return file;
}

FileHandle open_child(int parent_fd, const std::string& name, int flags, mode_t mode,
                      MountCrossing crossing, int* error_code) {
  auto failed = [error_code](int error) {
    if (error_code) *error_code = error;
    return FileHandle();
  };
  // Restricts the name to a single entry; a slash would let it reach further down, and ".." would
  // leave the folder.
  if (name.empty() || name == ".." || name.find('/') != std::string::npos) return failed(EINVAL);
  flags |= O_NOFOLLOW | O_CLOEXEC;
  const uint64_t resolve = RESOLVE_NO_MAGICLINKS | (crossing == MountCrossing::refused ? RESOLVE_NO_XDEV : 0);
  FileHandle child(openat2_beneath(parent_fd, name.c_str(), flags, mode, resolve));
  if (child.valid()) return child;
  if (!openat2_unavailable(errno)) return failed(errno);

  child = FileHandle(openat(parent_fd, name.c_str(), flags, mode));
  if (!child.valid()) return failed(errno);
  // openat cannot be told to stay on one mount, so the device numbers of folder and entry are
  // compared after opening.
  if (crossing == MountCrossing::refused) {
    struct stat parent {}, st {};
    if (fstat(parent_fd, &parent) != 0 || fstat(child.fd(), &st) != 0) return failed(errno);
    if (parent.st_dev != st.st_dev) return failed(EXDEV);
  }
  return child;
}

std::string descriptor_open_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(4096, '\0');
  for (;;) {
    const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink neither terminates its result nor reports truncation. A result that fills the
    // buffer may be cut off, so it is read again with double the space, 4096 and then 8192 bytes.
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool rename_in_folder(int dir_fd, const std::string& from, const std::string& to, bool replace,
                      int* error_code) {
  auto failed = [error_code]() {
    if (error_code) *error_code = errno;
    return false;
  };
  if (replace) return renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0 || failed();
  if (renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These two errors mean the flag or the call is not supported. Others, EEXIST among them, are
  // final and must not reach the link fallback.
  if (errno != EINVAL && errno != ENOSYS) return failed();
  // linkat refuses an existing name just as RENAME_NOREPLACE does. Should the old name
  // outlive the link, the file has two names, which the caller sees in its link count.
  if (linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return failed();
  unlinkat(dir_fd, from.c_str(), 0);
  return true;
}

}  // namespace platform
