#include "app/updater_sync.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUpdaterName = "updater.exe";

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

bool copy_bytes(const fs::path& from, int to, std::error_code& ec) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    ec = last_error();
    return false;
  }
  struct stat st{};
  bool ok = ::fstat(in, &st) == 0;
  std::vector<char> buffer(65536);
  while (ok) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
  }
  // The copy runs as the source does: its permission bits, not the creation mask's.
  if (ok) ok = ::fchmod(to, st.st_mode & 07777) == 0 && ::fsync(to) == 0;
  if (!ok) ec = last_error();
  ::close(in);
  return ok;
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
  std::error_code ec_a, ec_b;
  const auto size_a = fs::file_size(a, ec_a);
  const auto size_b = fs::file_size(b, ec_b);
  if (ec_a || ec_b || size_a != size_b) return false;
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  if (!in_a || !in_b) return false;
  constexpr std::streamsize kChunk = 65536;
  std::vector<char> buf_a(kChunk), buf_b(kChunk);
  for (;;) {
    in_a.read(buf_a.data(), kChunk);
    in_b.read(buf_b.data(), kChunk);
    const std::streamsize n_a = in_a.gcount(), n_b = in_b.gcount();
    if (n_a != n_b || std::memcmp(buf_a.data(), buf_b.data(), static_cast<size_t>(n_a)) != 0) return false;
    if (in_a.eof() || in_b.eof()) return in_a.eof() && in_b.eof();
    if (n_a == 0) return false;  // a read error that is not the end
  }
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
