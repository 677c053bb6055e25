#include "nodecompat/fs/native_file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "nodecompat/data/buffer_encoding.h"

namespace NodeCompat {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_not_found(int err) { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG; }

// The real path, or the errno of the failure.
std::optional<std::filesystem::path> final_path(const std::filesystem::path& path, int* err) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    *err = errno;
    return std::nullopt;
  }
  return std::filesystem::path(resolved.get());
}

}  // namespace

std::optional<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  auto fail = [&](int err) -> std::optional<std::vector<uint8_t>> {
    error = std::error_code(err ? err : EIO, std::generic_category());
    return std::nullopt;
  };
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  std::vector<uint8_t> bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  // Read to the end rather than trusting the size: files of /proc report 0.
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(EIO);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

std::optional<std::vector<uint8_t>> try_read_file_bytes(const std::filesystem::path& path) {
  std::error_code ignored;
  return read_file_bytes(path, ignored);
}

std::optional<std::string> read_file_text(const std::filesystem::path& path, std::string_view encoding,
                                          std::error_code& error) {
  auto bytes = read_file_bytes(path, error);
  if (!bytes) return std::nullopt;
  return decode_bytes_named(*bytes, encoding, DecodeOptions{});
}

std::optional<std::string> read_file_text(const std::filesystem::path& path, std::string_view encoding) {
  std::error_code ignored;
  return read_file_text(path, encoding, ignored);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::filesystem::path lexically_normal_path(const std::filesystem::path& path) {
  if (path.empty()) return path;
  std::filesystem::path normal = path.lexically_normal();
  std::string text = normal.string();
  // A trailing separator after a final ".." goes; other trailing separators stay.
  if (text.size() > 3 && text.ends_with("/../")) text.pop_back();
  if (text.empty()) return ".";
  return text;
}

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  if (path.empty()) return path;
  int err = 0;
  if (auto resolved = final_path(path, &err)) return *resolved;
  const std::filesystem::path normal = lexically_normal_path(path);
  if (!is_not_found(err)) return normal;
  std::filesystem::path built = normal.root_path();
  bool resolving = true;
  for (const auto& element : normal.relative_path()) {
    if (element.empty()) continue;
    built /= element;
    if (!resolving) continue;
    auto resolved = final_path(built, &err);
    if (resolved) {
      built = *resolved;
    } else if (is_not_found(err)) {
      resolving = false;
    } else {
      return normal;
    }
  }
  return built;
}

}  // namespace NodeCompat
