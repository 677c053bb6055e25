#include "app/updater_sync.h"

#include <unistd.h>

#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "diagnostics/engine_logger.h"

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
    engine_log()->info("[updater-sync] no source updater at {}, skip", source.string());
    return;
  }
  const fs::file_status target_status = fs::status(target, ec);
  if (!ec && fs::exists(target_status) && files_equal(source, target)) {
    engine_log()->info("[updater-sync] root updater already up to date, skip");
    return;
  }
  if (replace_file_atomically(source, target, ec))
    engine_log()->info("[updater-sync] root updater synced from {}", source.string());
  else
    engine_log()->warn("[updater-sync] replace failed ({}): {}", target.string(), ec.message());
}

}  // namespace

ReplaceFileOps ReplaceFileOps::system() {
  ReplaceFileOps ops;
  ops.copy_file = [](const fs::path& from, const fs::path& to, std::error_code& ec) {
    return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  };
  ops.rename = [](const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); };
  return ops;
}

bool replace_file_atomically(const fs::path& source, const fs::path& target, std::error_code& error,
                             const ReplaceFileOps& ops) {
  const fs::path temp = sibling(target, "." + std::to_string(getpid()) + ".tmp");
  const fs::path stale = sibling(target, ".old");
  std::error_code ignored;
  error.clear();
  if (!ops.copy_file(source, temp, error) || error) {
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
    engine_log()->warn("[updater-sync] unexpected failure: {}", e.what());
  } catch (...) {
    engine_log()->warn("[updater-sync] unexpected failure");
  }
}
