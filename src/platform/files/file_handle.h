#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace platform {

// What tells one file apart from another and from its own earlier state: a rewrite
// changes the size or a time stamp, a swap changes the device or inode.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;  // not settable by utimensat, so a forged mtime still shows
  int64_t ctime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

enum class FileKind { regular, directory, symlink, other };

struct FileInfo {
  FileKind kind = FileKind::other;
  bool read_only = false;  // no write bit for anyone
  FileIdentity identity;
};

// The attributes of `path` itself (a final link is not followed). On failure returns
// false and stores the errno value in *error_code.
bool link_status(const std::filesystem::path& path, FileInfo* info, int* error_code);

// How open_beneath resolves a path: openat2 where the kernel allows it, else one
// component at a time; per_component forces the second way.
enum class ResolveMode { automatic, per_component };

// An open file descriptor, closed when the handle ends.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool info(FileInfo* out, int* error_code) const;

  // Reads up to `size` bytes: the count, 0 at the end, or -1 with *error_code set.
  ssize_t read(void* buffer, size_t size, int* error_code);

 private:
  int fd_ = -1;
};

// Opens `relative` below the folder `root` without following a link anywhere on the way
// (the last component included) and without leaving `root`. A regular file is opened for
// reading (non-blocking, close-on-exec); anything else (a link, a folder, a FIFO, a
// device) is opened only as a reference that can be inspected, so that opening never
// blocks and never touches a device. On failure the handle is invalid and *error_code
// holds the errno value (ELOOP for a link on the way, EXDEV for a way out of root).
FileHandle open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                        int* error_code, ResolveMode mode = ResolveMode::automatic);

}  // namespace platform
