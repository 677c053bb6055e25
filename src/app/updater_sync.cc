#include "app/updater_sync.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "platform/files/file_handle.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUpdaterName = "updater.exe";
constexpr size_t kPieceBytes = 65536;

fs::path sibling(const fs::path& target, const std::string& suffix) {
  return target.parent_path() / (target.filename().string() + suffix);
}

bool after_update_requested(int argc, const char* const* argv) {
  if (!argv) return false;
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--after-update") == 0) return true;
  return false;
}

void sync(int argc, const char* const* argv) {
  if (!after_update_requested(argc, argv)) return;
  std::error_code ec;
  fs::path root = fs::current_path(ec);
  if (!ec && root.filename() == "current") root = root.parent_path();
  if (ec || root.empty()) {
    engine_log()->warn("[updater-sync] cannot resolve app root: {}", ec.message());
    return;
  }
  const fs::path source = root / "current" / kUpdaterName;
  const fs::path target = root / kUpdaterName;
  fs::remove(sibling(target, ".old"), ec);

  const fs::file_status source_status = fs::status(source, ec);
  if (ec || !fs::exists(source_status)) {
    engine_log()->info("[updater-sync] no source updater at {}, skip", log_text(source.string()));
    return;
  }
  const fs::file_status target_status = fs::status(target, ec);
  if (!ec && fs::exists(target_status) && files_equal(source, target)) {
    engine_log()->info("[updater-sync] root updater already up to date, skip");
    return;
  }
  if (replace_file_atomically(source, target, ec))
    engine_log()->info("[updater-sync] root updater synced from {}", log_text(source.string()));
  else
    engine_log()->warn("[updater-sync] replace failed ({}): {}", log_text(target.string()), ec.message());
}

}  // namespace

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

constexpr size_t kRandomDigits = 16;

// "<target name>.<16 lower-case hex digits>.tmp": the name form of create_temporary.
bool is_temporary_name(const std::string& name, const std::string& target_name) {
  const std::string prefix = target_name + ".";
  const std::string suffix = ".tmp";
  if (name.size() != prefix.size() + kRandomDigits + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                     name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A copy killed part-way leaves its temporary file, as large as what it had copied, under
// a name no later run would ever reuse. Such files (regular files in that name form; a
// link is never touched) are removed before a new copy begins. A copy still running in
// another process loses its file too: its rename then fails and its target stays as it was.
void remove_leftover_temporaries(const fs::path& target) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string target_name = target.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temporary_name(name, target_name)) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
  }
}

// A new file beside `target` under a name nobody can foresee. It is created here or not at
// all: a file or link already at that name, planted to turn the copy elsewhere, fails the
// attempt instead of being followed.
int create_temporary(const fs::path& target, fs::path& name, std::error_code& error) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random) {
      error = last_error();
      return -1;
    }
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random));
    name = sibling(target, suffix);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      error = last_error();
      return -1;
    }
  }
  error = std::make_error_code(std::errc::file_exists);
  return -1;
}

// Reads exactly `size` bytes, or fewer where the file ends first; -1 with errno on failure.
ssize_t read_full(int fd, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool write_full(int fd, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// The copy takes the source's size as it was when opened: a source that ends early or
// goes on past it is being changed, and its copy is never published. So a file that
// never ends cannot fill the disk, and a FIFO or device is refused (EINVAL) before
// anything waits on it.
bool copy_bytes(const fs::path& from, int to, std::error_code& ec) {
  int code = 0;
  const platform::FileHandle in = platform::open_regular_file(from, O_RDONLY, &code);
  if (!in.valid()) {
    ec = {code, std::generic_category()};
    return false;
  }
  struct stat st{};
  if (::fstat(in.fd(), &st) != 0) {
    ec = last_error();
    return false;
  }
  std::vector<char> buffer(kPieceBytes);
  for (uint64_t left = static_cast<uint64_t>(st.st_size);;) {
    // Past the size, one more byte is asked for: there must be none.
    const size_t want = left == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    const ssize_t n = read_full(in.fd(), buffer.data(), want);
    if (n < 0) {
      ec = last_error();
      return false;
    }
    if (left == 0 && n == 0) break;
    if (left == 0 || static_cast<size_t>(n) < want) {
      ec = std::make_error_code(std::errc::io_error);
      return false;
    }
    if (!write_full(to, buffer.data(), static_cast<size_t>(n))) {
      ec = last_error();
      return false;
    }
    left -= static_cast<uint64_t>(n);
  }
  // The copy runs as the source does: its permission bits, not the creation mask's.
  if (::fchmod(to, st.st_mode & 07777) != 0 || ::fsync(to) != 0) {
    ec = last_error();
    return false;
  }
  return true;
}

}  // namespace

ReplaceFileOps ReplaceFileOps::system() {
  ReplaceFileOps ops;
  ops.copy_file = copy_bytes;
  ops.rename = [](const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); };
  return ops;
}

bool replace_file_atomically(const fs::path& source, const fs::path& target, std::error_code& error,
                             const ReplaceFileOps& ops) {
  const fs::path stale = sibling(target, ".old");
  std::error_code ignored;
  error.clear();
  remove_leftover_temporaries(target);
  fs::path temp;
  const int fd = create_temporary(target, temp, error);
  if (fd < 0) return false;
  const bool copied = ops.copy_file(source, fd, error) && !error;
  if (::close(fd) != 0 && copied) error = last_error();
  if (!copied || error) {
    if (!error) error = std::make_error_code(std::errc::io_error);
    fs::remove(temp, ignored);  // a partial copy must not linger beside the target
    return false;
  }
  ops.rename(temp, target, error);
  if (!error) return true;

  fs::remove(stale, ignored);
  std::error_code aside;
  ops.rename(target, stale, aside);
  if (!aside) {
    ops.rename(temp, target, aside);
    if (!aside) {
      error.clear();
      return true;
    }
    error = aside;
    // Put the old target back: leaving it under the stale name would lose it, since the
    // next sync removes the stale copy first.
    ops.rename(stale, target, ignored);
  }
  fs::remove(temp, ignored);
  return false;
}

bool files_equal(const fs::path& a, const fs::path& b) {
  int code = 0;
  const platform::FileHandle in_a = platform::open_regular_file(a, O_RDONLY, &code);
  const platform::FileHandle in_b = platform::open_regular_file(b, O_RDONLY, &code);
  if (!in_a.valid() || !in_b.valid()) return false;
  struct stat st_a{}, st_b{};
  if (::fstat(in_a.fd(), &st_a) != 0 || ::fstat(in_b.fd(), &st_b) != 0 || st_a.st_size != st_b.st_size) return false;
  // Both are read to the size seen at the open and no further.
  std::vector<char> buf_a(kPieceBytes), buf_b(kPieceBytes);
  for (uint64_t left = static_cast<uint64_t>(st_a.st_size); left > 0;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kPieceBytes));
    if (read_full(in_a.fd(), buf_a.data(), want) != static_cast<ssize_t>(want) ||
        read_full(in_b.fd(), buf_b.data(), want) != static_cast<ssize_t>(want) ||
        std::memcmp(buf_a.data(), buf_b.data(), want) != 0)
      return false;
    left -= want;
  }
  return true;
}

void updater_sync(int argc, const char* const* argv) {
  try {
    sync(argc, argv);
  } catch (const std::exception& e) {
    engine_log()->warn("[updater-sync] unexpected failure: {}", log_text(e.what()));
  } catch (...) {
    engine_log()->warn("[updater-sync] unexpected failure");
  }
}
