#include "analytics/client_id_store.h"

#include "platform/files/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>
#include <string_view>

namespace tracker {
namespace fs = std::filesystem;
namespace {

std::error_code io_error() { return std::make_error_code(std::errc::io_error); }

bool is_missing(int err) { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG; }

// 0 when the path's status is readable, -1 when it names nothing, else the errno.
int status_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return 0;
  return is_missing(errno) ? -1 : errno;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Replaces `path` with "<text>\n" through a temporary file beside it, readable by this
// user alone: the id ties every report of the installation together.
bool replace_file(const fs::path& path, const std::string& text) {
  fs::path temp = path;
  temp += "." + std::to_string(::getpid()) + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // A temporary file left by an earlier run with the same process id keeps its old mode.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && write_all(fd, "\n") && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) {
    sync_folder(path.parent_path());
    return true;
  }
  ::unlink(temp.c_str());
  return false;
}

}  // namespace

void makePrivateFolder(const fs::path& folder) {
  std::error_code ignored;
  if (fs::is_directory(folder, ignored)) return;
  fs::create_directories(folder.parent_path(), ignored);
  ::mkdir(folder.c_str(), 0700);
}

fs::path firstOpenMarkerPath(const fs::path& idFile) {
  fs::path marker = idFile;
  marker += kFirstOpenMarkerSuffix;
  return marker;
}

std::string readFirstLine(const fs::path& path, std::error_code& error) {
  error.clear();
  if (const int status = status_of(path); status != 0) {
    if (status > 0) error.assign(status, std::system_category());
    return {};
  }
  // Another program can put anything at the name: only a regular file of an id's size is
  // read, and a FIFO or device is refused before anything waits on it.
  std::string content;
  if (!platform::read_regular_file(path, 0, kMaxIdFileBytes, &content, nullptr)) {
    error = io_error();
    return {};
  }
  const std::string_view text = content;
  return std::string(trim(text.substr(0, text.find('\n'))));
}

bool writeClientIdFiles(const fs::path& idFile, const std::string& id, bool withMarker, std::error_code& error) {
  error.clear();
  makePrivateFolder(idFile.parent_path());
  if ((withMarker && !replace_file(firstOpenMarkerPath(idFile), id)) || !replace_file(idFile, id)) {
    error = io_error();
    return false;
  }
  return true;
}

bool firstOpenMarkerMatches(const fs::path& idFile, const std::string& id, std::error_code& error) {
  const std::string pending = readFirstLine(firstOpenMarkerPath(idFile), error);
  return !error && pending == id;
}

bool clearFirstOpenMarker(const fs::path& idFile, const std::string& id, std::error_code& error) {
  error.clear();
  const fs::path marker = firstOpenMarkerPath(idFile);
  if (const int status = status_of(marker); status != 0) {
    if (status > 0) error.assign(status, std::system_category());
    return true;
  }
  if (!firstOpenMarkerMatches(idFile, id, error)) return !error;
  if (::unlink(marker.c_str()) != 0) {
    error.assign(errno, std::system_category());
    return false;
  }
  return true;
}

std::string generateClientId() {
  std::random_device source;
  std::mt19937 generator(source());
  std::uniform_int_distribution<int32_t> draw(1, 2147483647);
  return std::to_string(draw(generator)) + "." + std::to_string(static_cast<int64_t>(std::time(nullptr)));
}

std::string errorText(const std::error_code& error) {
  if (error == std::errc::io_error && error.category() == std::generic_category()) return "io error";
  return error.message();
}

}  // namespace tracker
