#pragma once

// The bottom layer of the Node file system: open files shared between their users,
// positional transfers, file status, whole-file reads and writes, and the two path
// questions the rest of the program asks (does it exist, what is its resolved form).
// Paths are UTF-8 byte strings in POSIX form. Failures are reported through a
// std::error_code in the generic category carrying the system's errno, never thrown.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>
#include <vector>

namespace NodeCompat {

// The status of one file, with whole milliseconds truncated toward zero.
struct NativeStat {
  bool isDirectory = false;
  bool isFile = false;  // a regular file only (a FIFO or a device is neither)
  bool isSymbolicLink = false;
  uint64_t size = 0;
  uint64_t ino = 0;
  uint64_t dev = 0;
  uint64_t nlink = 0;
  uint32_t mode = 0;  // type and permission bits as the system reports them
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t atimeMs = 0;
  int64_t mtimeMs = 0;
  int64_t ctimeMs = 0;
};

// What a Node flag string asks of an open: the open(2) flags (always close-on-exec)
// and what the handle allows.
struct OpenFlags {
  int oflags = 0;
  bool readable = false;
  bool writable = false;
  bool append = false;
};

// The flag strings accepted byte for byte ("r", "r+", "w", "wx", "xw", "w+", "wx+",
// "xw+", "a", "as", "sa", "ax", "xa", "a+", "as+", "sa+", "ax+", "xa+"); none for any
// other string. The "a" flags open in the system's append mode, so appenders through
// different handles never overwrite each other.
std::optional<OpenFlags> parse_open_flags(std::string_view flags);

// One open file, shared by the descriptor table and requests in flight. Every operation
// holds the handle's mutex for its whole duration, the blocking transfer included.
class NativeFileHandle {
 public:
  NativeFileHandle(std::filesystem::path path, int fd, const OpenFlags& flags);
  ~NativeFileHandle();
  NativeFileHandle(const NativeFileHandle&) = delete;
  NativeFileHandle& operator=(const NativeFileHandle&) = delete;

  // Up to `length` bytes at `position` (one system call); 0 at or past the end. Checks
  // in order: not readable EBADF; length 0 succeeds with 0; null destination EINVAL;
  // negative position EOVERFLOW; closed EBADF; length above 0xFFFFFFFF EOVERFLOW.
  std::optional<uint64_t> read_at(int64_t position, void* destination, uint64_t length, std::error_code& error);
  // The same shape for writing; a negative position is EINVAL here.
  std::optional<uint64_t> write_at(int64_t position, const void* source, uint64_t length, std::error_code& error);
  // Writes at the current end of the file; `end`, when given, receives the offset just past
  // the bytes written (left alone when nothing was written).
  std::optional<uint64_t> append(const void* source, uint64_t length, std::error_code& error,
                                 int64_t* end = nullptr);
  std::optional<uint64_t> size(std::error_code& error);
  std::optional<NativeStat> stat(std::error_code& error);
  // Flushes data and metadata; `data_only` makes no difference.
  bool sync(bool data_only, std::error_code& error);
  // Failures of both carry the system's errno; EBADF only for a closed handle.
  bool truncate(int64_t length, std::error_code& error);
  // Mode bits and times of the open file itself, whatever its path names by now.
  bool chmod(uint32_t mode, std::error_code& error);
  bool utimes(double access_seconds, double modification_seconds, std::error_code& error);
  // Closing a closed handle succeeds. The descriptor is released even when close(2)
  // reports an error (Linux never leaves it open), so it is never closed twice.
  bool close(std::error_code& error);
  bool is_closed();
  // A new close-on-exec descriptor for the same open file (sharing its offset), which the
  // caller owns, as a child started with this file as a standard stream needs; -1 with
  // `error` set when the handle is closed or the system refuses.
  int duplicate(std::error_code& error);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  int fd_;
  bool readable_;
  bool writable_;
  bool append_;
};

// Opens the file; `mode` applies (under the umask) when the open creates it. An unknown
// flag string is EINVAL.
std::shared_ptr<NativeFileHandle> open_native_file(const std::filesystem::path& path, std::string_view flags,
                                                   uint32_t mode, std::error_code& error);

// Seconds since 1970 as the system's time record, the fraction rounded to nanoseconds.
struct timespec seconds_to_timespec(double seconds);

// The status of an open descriptor; `report_links` marks a link (only from lstat).
NativeStat native_stat_from(const struct ::stat& st, bool report_links);
// The status of a path, with links followed or not.
std::optional<NativeStat> stat_path(const std::filesystem::path& path, bool follow_links, std::error_code& error);
std::optional<NativeStat> stat_path(const std::filesystem::path& path, bool follow_links);

// The largest file read whole, Node's bound for one read: a larger one is refused from
// its size before anything is read, and a file whose size is not known in advance (a
// pipe, /proc) once it has given more.
inline constexpr uint64_t kMaxWholeFileSize = 2147483647;

// The whole file's bytes, read to the end (files of /proc report size 0); never part of
// a file. On failure `error` holds the errno (EISDIR for a directory, EFBIG for a file
// over kMaxWholeFileSize, whose size then goes to `too_large` when given, EIO when the
// system gave none).
std::optional<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path, std::error_code& error);
// Bytes in memory from malloc, freed with free() unless released.
struct MallocBytes {
  MallocBytes() = default;
  MallocBytes(MallocBytes&& o) noexcept : data(std::exchange(o.data, nullptr)), size(o.size) {}
  MallocBytes& operator=(MallocBytes&&) = delete;
  ~MallocBytes() { std::free(data); }
  uint8_t* data = nullptr;
  size_t size = 0;
};
// read_file_bytes into memory that the caller may hand on (to an ArrayBuffer) without
// another copy.
std::optional<MallocBytes> read_file_malloc(const std::filesystem::path& path, std::error_code& error,
                                            uint64_t* too_large = nullptr);
// The same with the error dropped.
std::optional<std::vector<uint8_t>> try_read_file_bytes(const std::filesystem::path& path);

// The file's bytes decoded with the named Buffer encoding, with a byte-order mark kept
// and ill-formed UTF-8 replaced. An unknown encoding name gives nothing and no error.
std::optional<std::string> read_file_text(const std::filesystem::path& path, std::string_view encoding);
std::optional<std::string> read_file_text(const std::filesystem::path& path, std::string_view encoding,
                                          std::error_code& error, uint64_t* too_large = nullptr);

// Writes all bytes to the file opened with `flags` ("w": created or truncated) and
// `mode` (applied when it is created); the path is taken in its lexical normal form.
bool write_file_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes, std::error_code& error,
                      std::string_view flags = "w", uint32_t mode = 0666);
bool write_file_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes);
// Adds the bytes at the end of the file opened with `flags` ("a": created when missing).
bool append_file_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes, std::error_code& error,
                       std::string_view flags = "a", uint32_t mode = 0666);

// True when the path exists with links followed; any failure (a dangling link, no
// access) is false.
bool path_exists(const std::filesystem::path& path);

// True for the errors that mean "the path does not exist".
bool is_not_found_error(int err);

// The lexical normal form: runs of "/" collapsed, "." dropped, "x/.." folded, ".." at the
// root dropped; an emptied path becomes ".". The empty path stays empty.
std::filesystem::path lexically_normal_path(const std::filesystem::path& path);

// The resolved absolute form: the real path when the whole path exists; otherwise the
// longest existing prefix of the normal form resolved and the rest appended unchanged;
// the normal form when resolving fails. Never fails.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// The absolute form of the entry a path names itself: its folder resolved as
// absolute_path does, its last element kept as written (trailing separators dropped), so
// the name of a link stays the name of the link. A last element "." or ".." names a real
// folder and is resolved.
std::filesystem::path entry_path(const std::filesystem::path& path);

}  // namespace NodeCompat
