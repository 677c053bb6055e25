/*
 * Gives the program POSIX file access in two styles. A NativeFileHandle keeps one descriptor open
 * and serialises the work done through it with its mutex, while the free functions open, transfer
 * and close within one call. Flag strings go through parse_open_flags, whose result supplies both
 * the open(2) flags and the permissions a handle checks before it transfers. Whole-file reads meet
 * in read_file_malloc and whole-file writes in write_whole_file. Status calls end in
 * native_stat_from, and the path functions build on lexically_normal_path and final_path.
 * Functions that take an error code clear it first, so an old error doesn't survive a success.
 */
#include "nodecompat/fs/native_file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "nodecompat/data/buffer_encoding.h"

namespace NodeCompat {

namespace {

// Closes its descriptor on scope exit, which covers the early returns of the whole-file functions.
// A negative value means there is nothing to close. Two copies would close the same number twice,
// so build it in place and don't copy it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Upper bound for one handle transfer: 4294967295 bytes pass the check, 4294967296 fail with
// EOVERFLOW.
constexpr uint64_t kMaxTransfer = 0xFFFFFFFFull;

// An errno of 0 becomes EIO, because a code with value 0 would read as success to a caller that
// tests `error`.
std::error_code errno_code(int err) { return std::error_code(err ? err : EIO, std::generic_category()); }

// The real path, or the errno of the failure.
std::optional<std::filesystem::path> final_path(const std::filesystem::path& path, int* err) {
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free rather than delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    *err = errno;
    return std::nullopt;
  }
  return std::filesystem::path(resolved.get());
}

// POSIX keeps tv_nsec non-negative, so 1.5 seconds before 1970 is tv_sec -2 and tv_nsec 500000000.
// Joining both parts before dividing gives -1500000000 ns and then -1500 ms. The 128-bit type
// keeps the multiplication from overflowing for times far from 1970.
int64_t milliseconds(const struct timespec& t) {
  // Truncated toward zero, also for times before 1970.
  const __int128 ns = static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec;
  return static_cast<int64_t>(ns / 1000000);
}

// Writes every byte, retrying short writes and interruptions.
bool write_all(int fd, std::span<const uint8_t> bytes, std::error_code& error) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // An interrupted call wrote nothing, so `done` still marks the right place to resume.
      if (errno == EINTR) continue;
      error = errno_code(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Creating, truncating or appending is decided by `flags` alone; the steps are the same for both
// public writers.
bool write_whole_file(const std::filesystem::path& path, std::span<const uint8_t> bytes, std::error_code& error,
                      std::string_view flags, uint32_t mode) {
  error.clear();
  const auto open_flags = parse_open_flags(flags);
  if (!open_flags) {
    error = errno_code(EINVAL);
    return false;
  }
  Fd file{::open(path.c_str(), open_flags->oflags, static_cast<mode_t>(mode))};
  if (file.fd < 0) {
    error = errno_code(errno);
    return false;
  }
  if (!write_all(file.fd, bytes, error)) return false;
  // Closed by hand because close can report a write error that the Fd destructor would drop. The
  // exchange sets the member to -1 first, so the destructor doesn't close the number again after
  // another thread may have been given it. EINTR counts as success since Linux has already
  // released the descriptor.
  if (::close(std::exchange(file.fd, -1)) != 0 && errno != EINTR) {
    error = errno_code(errno);
    return false;
  }
  return true;
}

}  // namespace

// Looks for an exact match in a fixed table, so case, spaces and letter order matter: "wx+" is
// found, "w+x" is not.
std::optional<OpenFlags> parse_open_flags(std::string_view flags) {
  struct Row {
    std::string_view text;
    int oflags;
    bool readable, writable, append;
  };
  constexpr int kCreate = O_CREAT;
  static constexpr std::array<Row, 18> rows = {{
      {"r", O_RDONLY, true, false, false},
      {"r+", O_RDWR, true, true, false},
      {"w", O_WRONLY | kCreate | O_TRUNC, false, true, false},
      {"wx", O_WRONLY | kCreate | O_EXCL, false, true, false},
      {"xw", O_WRONLY | kCreate | O_EXCL, false, true, false},
      {"w+", O_RDWR | kCreate | O_TRUNC, true, true, false},
      {"wx+", O_RDWR | kCreate | O_EXCL, true, true, false},
      {"xw+", O_RDWR | kCreate | O_EXCL, true, true, false},
      {"a", O_WRONLY | kCreate | O_APPEND, false, true, true},
      {"as", O_WRONLY | kCreate | O_APPEND, false, true, true},
      {"sa", O_WRONLY | kCreate | O_APPEND, false, true, true},
      {"ax", O_WRONLY | kCreate | O_EXCL | O_APPEND, false, true, true},
      {"xa", O_WRONLY | kCreate | O_EXCL | O_APPEND, false, true, true},
      {"a+", O_RDWR | kCreate | O_APPEND, true, true, true},
      {"as+", O_RDWR | kCreate | O_APPEND, true, true, true},
      {"sa+", O_RDWR | kCreate | O_APPEND, true, true, true},
      {"ax+", O_RDWR | kCreate | O_EXCL | O_APPEND, true, true, true},
      {"xa+", O_RDWR | kCreate | O_EXCL | O_APPEND, true, true, true},
  }};
  for (const Row& row : rows) {
    // Close-on-exec is added here for every row, so a new row must not repeat it.
    if (row.text == flags) return OpenFlags{row.oflags | O_CLOEXEC, row.readable, row.writable, row.append};
  }
  return std::nullopt;
}

// Rounding down keeps the nanoseconds non-negative for times before 1970 as well: -0.5 becomes
// tv_sec -1 and tv_nsec 500000000.
struct timespec seconds_to_timespec(double seconds) {
  timespec ts{};
  const double whole = std::floor(seconds);
  ts.tv_sec = static_cast<time_t>(whole);
  ts.tv_nsec = static_cast<long>(std::llround((seconds - whole) * 1e9));
  // Rounding can reach a full second, which the system rejects as a nanosecond value. 1.9999999999
  // gives 1 s and 1000000000 ns, carried over to 2 s and 0 ns.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// Takes ownership of `fd`, which the caller must not close afterwards. The permissions come from
// the parsed flags and are not asked of the descriptor.
NativeFileHandle::NativeFileHandle(std::filesystem::path path, int fd, const OpenFlags& flags)
    : path_(std::move(path)), fd_(fd), readable_(flags.readable), writable_(flags.writable), append_(flags.append) {}

NativeFileHandle::~NativeFileHandle() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
}

// Uses pread, so the descriptor's own offset is neither used nor moved. The result may be shorter
// than `length`, and a caller that needs all the bytes has to call again from the new position.
std::optional<uint64_t> NativeFileHandle::read_at(int64_t position, void* destination, uint64_t length,
                                                  std::error_code& error) {
  std::lock_guard lock(mutex_);
  error.clear();
  if (!readable_) return error = errno_code(EBADF), std::nullopt;
  // Comes before the pointer, position and closed checks, so an empty read succeeds even on a
  // closed handle.
  if (length == 0) return 0;
  if (!destination) return error = errno_code(EINVAL), std::nullopt;
  if (position < 0) return error = errno_code(EOVERFLOW), std::nullopt;
  if (fd_ < 0) return error = errno_code(EBADF), std::nullopt;
  if (length > kMaxTransfer) return error = errno_code(EOVERFLOW), std::nullopt;
  for (;;) {
    const ssize_t n = ::pread(fd_, destination, static_cast<size_t>(length), position);
    if (n >= 0) return static_cast<uint64_t>(n);
    if (errno != EINTR) return error = errno_code(errno), std::nullopt;
  }
}

// Makes one successful pwrite at most, so a short count is returned and not completed here. On
// Linux a descriptor in append mode writes at the end of the file whatever `position` says.
std::optional<uint64_t> NativeFileHandle::write_at(int64_t position, const void* source, uint64_t length,
                                                   std::error_code& error) {
  std::lock_guard lock(mutex_);
  error.clear();
  if (!writable_) return error = errno_code(EBADF), std::nullopt;
  if (length == 0) return 0;
  if (!source || position < 0) return error = errno_code(EINVAL), std::nullopt;
  if (fd_ < 0) return error = errno_code(EBADF), std::nullopt;
  if (length > kMaxTransfer) return error = errno_code(EOVERFLOW), std::nullopt;
  for (;;) {
    const ssize_t n = ::pwrite(fd_, source, static_cast<size_t>(length), position);
    if (n >= 0) return static_cast<uint64_t>(n);
    if (errno != EINTR) return error = errno_code(errno), std::nullopt;
  }
}

// Finds the end in one of two ways, depending on how the file was opened. Like the positional
// transfers it may write fewer bytes than asked, and `end` then matches the bytes really written.
std::optional<uint64_t> NativeFileHandle::append(const void* source, uint64_t length, std::error_code& error,
                                                 int64_t* end) {
  std::lock_guard lock(mutex_);
  error.clear();
  if (!writable_) return error = errno_code(EBADF), std::nullopt;
  if (length == 0) return 0;
  if (fd_ < 0) return error = errno_code(EBADF), std::nullopt;
  if (length > kMaxTransfer) return error = errno_code(EOVERFLOW), std::nullopt;
  for (;;) {
    ssize_t n;
    off_t after = -1;
    if (append_) {
      // The system puts every write of an append-mode descriptor at the end, and leaves
      // the descriptor's offset just past it.
      n = ::write(fd_, source, static_cast<size_t>(length));
      // Asks for the offset rather than computing it, since another appender may have moved the
      // end before this write. Where the descriptor can't seek, such as a pipe, this gives -1 and
      // `end` is left alone.
      if (n >= 0) after = ::lseek(fd_, 0, SEEK_CUR);
    } else {
      struct ::stat st {};
      // Measured again on each attempt. The mutex is held from here through the write, so two
      // appends through this handle can't pick the same offset. With a size of 100 and 20 bytes
      // written, `end` becomes 120.
      if (::fstat(fd_, &st) != 0) return error = errno_code(errno), std::nullopt;
      n = ::pwrite(fd_, source, static_cast<size_t>(length), st.st_size);
      if (n >= 0) after = st.st_size + n;
    }
    if (n >= 0) {
      if (end && after >= 0) *end = after;
      return static_cast<uint64_t>(n);
    }
    if (errno != EINTR) return error = errno_code(errno), std::nullopt;
  }
}

// Asks the system each time, so growth made through other descriptors is seen.
std::optional<uint64_t> NativeFileHandle::size(std::error_code& error) {
  std::lock_guard lock(mutex_);
  error.clear();
  if (fd_ < 0) return error = errno_code(EBADF), std::nullopt;
  struct ::stat st {};
  if (::fstat(fd_, &st) != 0) return error = errno_code(errno), std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<NativeStat> NativeFileHandle::stat(std::error_code& error) {
  std::lock_guard lock(mutex_);
  error.clear();
  if (fd_ < 0) return error = errno_code(EBADF), std::nullopt;
  struct ::stat st {};
  if (::fstat(fd_, &st) != 0) return error = errno_code(errno), std::nullopt;
  return native_stat_from(st, false);
}

bool NativeFileHandle::sync(bool /*data_only*/, std::error_code& error) {
  std::lock_guard lock(mutex_);
  error.clear();
  if (fd_ < 0) return error = errno_code(EBADF), false;
  if (::fsync(fd_) != 0) return error = errno_code(errno), false;
  return true;
}

bool NativeFileHandle::truncate(int64_t length, std::error_code& error) {
  std::lock_guard lock(mutex_);
  error.clear();
  // Only a closed handle is EBADF; the system answers for the rest (EINVAL for a
  // descriptor opened for reading only).
  if (fd_ < 0) return error = errno_code(EBADF), false;
  while (::ftruncate(fd_, length) != 0) {
    if (errno != EINTR) return error = errno_code(errno), false;
  }
  return true;
}

bool NativeFileHandle::chmod(uint32_t mode, std::error_code& error) {
  std::lock_guard lock(mutex_);
  error.clear();
  if (fd_ < 0) return error = errno_code(EBADF), false;
  // The mask drops the file type bits, so a mode taken from a stat result works too: 0100644
  // becomes 0644.
  if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0) return error = errno_code(errno), false;
  return true;
}

bool NativeFileHandle::utimes(double access_seconds, double modification_seconds, std::error_code& error) {
  std::lock_guard lock(mutex_);
  error.clear();
  if (fd_ < 0) return error = errno_code(EBADF), false;
  // futimens expects the access time first and the modification time second.
  const timespec times[2] = {seconds_to_timespec(access_seconds), seconds_to_timespec(modification_seconds)};
  if (::futimens(fd_, times) != 0) return error = errno_code(errno), false;
  return true;
}

bool NativeFileHandle::close(std::error_code& error) {
  std::lock_guard lock(mutex_);
  error.clear();
  if (fd_ < 0) return true;
  // The member becomes -1 before the result is known, so later operations and the destructor see a
  // closed handle even when close reports an error.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return error = errno_code(errno), false;
  return true;
}

int NativeFileHandle::duplicate(std::error_code& error) {
  std::lock_guard lock(mutex_);
  error.clear();
  if (fd_ < 0) return error = errno_code(EBADF), -1;
  // The lower limit of 3 keeps the copy off the standard stream numbers 0 to 2, even if one of
  // them is free.
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) error = errno_code(errno);
  return copy;
}

bool NativeFileHandle::is_closed() {
  std::lock_guard lock(mutex_);
  return fd_ < 0;
}

// Returns null with `error` set on failure. On success the handle owns the descriptor and keeps
// `path` as it was given.
std::shared_ptr<NativeFileHandle> open_native_file(const std::filesystem::path& path, std::string_view flags,
                                                   uint32_t mode, std::error_code& error) {
  error.clear();
  const auto open_flags = parse_open_flags(flags);
  if (!open_flags) {
    error = errno_code(EINVAL);
    return nullptr;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), open_flags->oflags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = errno_code(errno);
    return nullptr;
  }
  return std::make_shared<NativeFileHandle>(path, fd, *open_flags);
}

// At most one of the three type flags is set. A link record passed without `report_links` sets
// none of them.
NativeStat native_stat_from(const struct ::stat& st, bool report_links) {
  NativeStat out;
  out.isSymbolicLink = report_links && S_ISLNK(st.st_mode);
  out.isDirectory = !out.isSymbolicLink && S_ISDIR(st.st_mode);
  out.isFile = !out.isSymbolicLink && S_ISREG(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  out.ino = static_cast<uint64_t>(st.st_ino);
  out.dev = static_cast<uint64_t>(st.st_dev);
  out.nlink = static_cast<uint64_t>(st.st_nlink);
  out.mode = static_cast<uint32_t>(st.st_mode);
  out.uid = static_cast<uint32_t>(st.st_uid);
  out.gid = static_cast<uint32_t>(st.st_gid);
  out.atimeMs = milliseconds(st.st_atim);
  out.mtimeMs = milliseconds(st.st_mtim);
  out.ctimeMs = milliseconds(st.st_ctim);
  return out;
}

std::optional<NativeStat> stat_path(const std::filesystem::path& path, bool follow_links, std::error_code& error) {
  error.clear();
  struct ::stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    error = errno_code(errno);
    return std::nullopt;
  }
  // Only lstat can return a link's own record, so links are reported exactly when they were not
  // followed.
  return native_stat_from(st, !follow_links);
}

std::optional<NativeStat> stat_path(const std::filesystem::path& path, bool follow_links) {
  std::error_code ignored;
  return stat_path(path, follow_links, ignored);
}

// Reads into one malloc block that `bytes` owns throughout, so each early return frees it. A
// successful result has non-null data even for an empty file.
std::optional<MallocBytes> read_file_malloc(const std::filesystem::path& path, std::error_code& error,
                                            uint64_t* too_large) {
  error.clear();
  auto fail = [&](int err) -> std::optional<MallocBytes> {
    error = errno_code(err);
    return std::nullopt;
  };
  auto refuse_size = [&](uint64_t size) {
    if (too_large) *too_large = size;
    return fail(EFBIG);
  };
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(errno);
  struct ::stat st {};
  if (::fstat(file.fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  // Only regular files are refused by their reported size; for other kinds the loop below enforces
  // the bound.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxWholeFileSize) return refuse_size(st.st_size);
  // Read to the end rather than trusting the size: files of /proc report 0. A regular
  // file fits in one byte more than its size, which is where its end shows; so does a
  // stream that passes the bound, which is where the reading stops.
  constexpr size_t kMostHeld = kMaxWholeFileSize + 1;
  MallocBytes bytes;
  // A 10-byte file gets 11 bytes: the first read can fill 10, and the next has one byte of room in
  // which to report the end, so no regrowth is needed. A file that reports 0 starts with 65536.
  size_t capacity = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
  for (;;) {
    // Ensures the read below has room. A request for 0 bytes would return 0 and be mistaken for
    // the end of the file.
    if (!bytes.data || bytes.size == capacity) {
      if (bytes.size == kMostHeld) return refuse_size(bytes.size);
      if (bytes.data) capacity = std::min(capacity * 2, kMostHeld);
      auto* grown = static_cast<uint8_t*>(std::realloc(bytes.data, capacity));
      // A failed realloc leaves the old block intact and still owned by `bytes`, which frees it as
      // the exception unwinds.
      if (!grown) throw std::bad_alloc();
      bytes.data = grown;
    }
    const ssize_t n = ::read(file.fd, bytes.data + bytes.size, capacity - bytes.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return bytes;
    bytes.size += static_cast<size_t>(n);
  }
}

// Copies the malloc block into a vector, so both exist for a moment; read_file_malloc avoids that
// for large files.
std::optional<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path, std::error_code& error) {
  auto bytes = read_file_malloc(path, error);
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->data, bytes->data + bytes->size);
}

std::optional<std::vector<uint8_t>> try_read_file_bytes(const std::filesystem::path& path) {
  std::error_code ignored;
  return read_file_bytes(path, ignored);
}

// An empty result has two causes: with `error` set the read failed, with `error` clear the
// encoding name was unknown.
std::optional<std::string> read_file_text(const std::filesystem::path& path, std::string_view encoding,
                                          std::error_code& error, uint64_t* too_large) {
  auto bytes = read_file_malloc(path, error, too_large);
  if (!bytes) return std::nullopt;
  return decode_span_named(ByteSpan(bytes->data, bytes->size), encoding, DecodeOptions{});
}

std::optional<std::string> read_file_text(const std::filesystem::path& path, std::string_view encoding) {
  std::error_code ignored;
  return read_file_text(path, encoding, ignored);
}

// Normalising first means "dir/../f" opens "f" even when "dir" doesn't exist.
bool write_file_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes, std::error_code& error,
                      std::string_view flags, uint32_t mode) {
  return write_whole_file(lexically_normal_path(path), bytes, error, flags, mode);
}

bool write_file_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::error_code ignored;
  return write_file_bytes(path, bytes, ignored);
}

// Passes the path on unchanged, so the system resolves any ".." itself and "dir/../f" needs "dir"
// to exist.
bool append_file_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes, std::error_code& error,
                       std::string_view flags, uint32_t mode) {
  return write_whole_file(path, bytes, error, flags, mode);
}

bool path_exists(const std::filesystem::path& path) {
  struct ::stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// ENOTDIR arises when a file stands where a folder is needed, as in "/file/x". absolute_path
// relies on this set to tell a missing tail, which it keeps as written, from a real failure.
bool is_not_found_error(int err) { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG; }

// Works on the text alone and never asks the file system, so "a/link/../b" becomes "a/b" wherever
// the link leads.
std::filesystem::path lexically_normal_path(const std::filesystem::path& path) {
  if (path.empty()) return path;
  std::filesystem::path normal = path.lexically_normal();
  std::string text = normal.string();
  // A trailing separator after a final ".." goes; other trailing separators stay.
  if (text.size() > 3 && text.ends_with("/../")) text.pop_back();
  if (text.empty()) return ".";
  return text;
}

// Tries the whole path first and walks it element by element only when something is missing. If
// "/a/link" leads to "/b" and "new" doesn't exist, "/a/link/new/x" goes through "/a" and "/b" to
// "/b/new/x".
std::filesystem::path absolute_path(const std::filesystem::path& path) {
  if (path.empty()) return path;
  int err = 0;
  if (auto resolved = final_path(path, &err)) return *resolved;
  const std::filesystem::path normal = lexically_normal_path(path);
  if (!is_not_found_error(err)) return normal;
  std::filesystem::path built = normal.root_path();
  bool resolving = true;
  for (const auto& element : normal.relative_path()) {
    // A trailing separator shows up as an empty last element; appending it would put the separator
    // back.
    if (element.empty()) continue;
    built /= element;
    // Past the first missing element nothing can be resolved, so the rest is only appended.
    if (!resolving) continue;
    auto resolved = final_path(built, &err);
    if (resolved) {
      // Continuing from the resolved prefix makes the next element be looked up in the link's
      // target.
      built = *resolved;
    } else if (is_not_found_error(err)) {
      resolving = false;
    } else {
      // Gives up the prefix resolved so far, so the caller gets the plain normal form and not a
      // mixture.
      return normal;
    }
  }
  return built;
}

std::filesystem::path entry_path(const std::filesystem::path& path) {
  std::string text = lexically_normal_path(path).string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path normal(text);
  const std::filesystem::path name = normal.filename();
  // The root and the empty path have no filename and take this branch too.
  if (name.empty() || name == "." || name == "..") return absolute_path(normal);
  const std::filesystem::path folder = normal.parent_path();
  // A bare name has an empty folder, which stands for the current directory: "link" in "/w" gives
  // "/w/link", not the link's target.
  return absolute_path(folder.empty() ? std::filesystem::path(".") : folder) / name;
}

}  // namespace NodeCompat
