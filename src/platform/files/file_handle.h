#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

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
  uint32_t permissions = 0;  // the mode's permission bits (07777)
  uint64_t links = 0;        // 0 once the last name is gone
  FileIdentity identity;
};

// The attributes of `path` itself (a final link is not followed). On failure returns
// false and stores the errno value in *error_code.
bool link_status(const std::filesystem::path& path, FileInfo* info, int* error_code);

// The attributes of the object behind the descriptor `fd` (which stays the caller's).
bool descriptor_info(int fd, FileInfo* info, int* error_code);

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
  // Hands the descriptor to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  bool info(FileInfo* out, int* error_code) const;

  // Reads up to `size` bytes: the count, 0 at the end, or -1 with *error_code set.
  ssize_t read(void* buffer, size_t size, int* error_code);

 private:
  int fd_ = -1;
};

// Opens `path` by name (links followed, as any open by name does) only when it is a
// regular file, for the access and creation `flags` given (O_RDONLY, or O_WRONLY | O_CREAT
// | O_TRUNC with `mode`). The open never waits and never takes a terminal: O_NONBLOCK,
// O_NOCTTY and O_CLOEXEC are always added, so a FIFO, a socket or a device named by a
// script is opened at once (or refused by the kernel) and then refused by its fstat
// before anything reads or writes it. On failure the handle is invalid and *error_code
// holds the errno value: the open's own, or EINVAL for anything but a regular file.
FileHandle open_regular_file(const std::filesystem::path& path, int flags, int* error_code, mode_t mode = 0666);

// The whole content of the regular file `path`, read through open_regular_file (so a
// FIFO, socket or device is refused before anything waits on it), never more than
// `max_bytes`: a file found larger, or growing past that while it is read, is refused
// with EFBIG instead of being read on. `flags` adds O_NOFOLLOW where a final link must
// not be followed. This is how the host reads its own state files, which other programs
// on the machine can replace with anything. On failure *out is empty and *error_code
// holds the errno value.
bool read_regular_file(const std::filesystem::path& path, int flags, uint64_t max_bytes, std::string* out,
                       int* error_code);

// Writes the whole of `data` to `path`, created with `mode` or truncated, opened as
// open_regular_file opens it. Answers whether every byte was written and the file closed
// cleanly; *opened tells whether a regular file was opened at all (and so may now hold
// part of the data), so that a caller removes only what it wrote.
bool write_regular_file(const std::filesystem::path& path, const uint8_t* data, size_t size, mode_t mode,
                        bool* opened);

// Opens `relative` below the folder `root` without following a link anywhere on the way
// (the last component included) and without leaving `root`. A regular file is opened for
// reading (non-blocking, close-on-exec); anything else (a link, a folder, a FIFO, a
// device) is opened only as a reference that can be inspected, so that opening never
// blocks and never touches a device. On failure the handle is invalid and *error_code
// holds the errno value (ELOOP for a link on the way, EXDEV for a way out of root).
FileHandle open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                        int* error_code, ResolveMode mode = ResolveMode::automatic);

// Whether open_child may step onto another mounted file system.
enum class MountCrossing { allowed, refused };

// Opens the one entry `name` of the folder `parent_fd`, never following a link (a link is
// opened as itself when `flags` hold O_PATH, else refused with ELOOP) and, when crossing
// is refused, never onto another mount (EXDEV). O_NOFOLLOW and O_CLOEXEC are always
// added; `mode` applies with O_CREAT. Where openat2 is unavailable, openat and a device
// comparison stand in. A name that is empty, "..", or holds "/" is EINVAL. On failure the
// handle is invalid and *error_code holds the errno value.
FileHandle open_child(int parent_fd, const std::string& name, int flags, mode_t mode,
                      MountCrossing crossing, int* error_code);

// A name by which a library that takes only paths opens the very file behind `fd` again
// (its /proc/self/fd entry), so that what it reads is the file that was checked.
std::string descriptor_open_path(int fd);

// The path the kernel keeps for an open descriptor; empty when it cannot be read.
std::string descriptor_path(int fd);

// Renames `from` to `to`, both entries of the folder `dir_fd`. Without `replace` an
// existing `to` is never replaced (EEXIST): renameat2 with RENAME_NOREPLACE, or on a file
// system without it, a hard link under the new name and the removal of the old one.
bool rename_in_folder(int dir_fd, const std::string& from, const std::string& to, bool replace,
                      int* error_code);

}  // namespace platform
