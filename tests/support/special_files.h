#pragma once

// Names a script might hand an API that reads or writes a file, none of them a regular
// file: a FIFO that nobody opens from the other end, a listening socket, a character
// device that never ends, and a link to the FIFO. Opening the FIFO for reading, or reading
// the device to its end, would hold the caller for good.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace testing_support {

class SpecialFiles {
 public:
  // The files are made below `dir` with names ending in `extension` (".png", say), so an
  // API that looks at the name sees what it expects.
  explicit SpecialFiles(const TempDir& dir, const std::string& extension = "") {
    const std::string fifo = (dir / ("fifo" + extension)).string();
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const std::string socket_path = (dir / ("socket" + extension)).string();
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(socket_, 1), 0);
    const std::string link = (dir / ("link-to-fifo" + extension)).string();
    std::filesystem::create_symlink(fifo, link);
    cases_ = {{"fifo", fifo}, {"socket", socket_path}, {"char device", "/dev/zero"}, {"link to fifo", link}};
  }
  ~SpecialFiles() {
    if (socket_ >= 0) ::close(socket_);
  }
  SpecialFiles(const SpecialFiles&) = delete;
  SpecialFiles& operator=(const SpecialFiles&) = delete;

  // (label, path) of each kind.
  const std::vector<std::pair<std::string, std::string>>& cases() const { return cases_; }

 private:
  int socket_ = -1;
  std::vector<std::pair<std::string, std::string>> cases_;
};

// What another program can leave at the name of a file the host keeps for itself, none of
// them a file to read: a FIFO (opening it for reading waits for a writer), a link to a
// device that never ends, and a folder. place_odd_file puts one at `at` (whose folder
// exists and where nothing is yet).
enum class OddFile { fifo, link_to_dev_zero, folder };

inline const std::vector<std::pair<std::string, OddFile>>& odd_files() {
  static const std::vector<std::pair<std::string, OddFile>> kinds = {
      {"fifo", OddFile::fifo}, {"link to /dev/zero", OddFile::link_to_dev_zero}, {"folder", OddFile::folder}};
  return kinds;
}

inline void place_odd_file(OddFile kind, const std::filesystem::path& at) {
  switch (kind) {
    case OddFile::fifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at << ": " << std::strerror(errno);
      break;
    case OddFile::link_to_dev_zero:
      std::filesystem::create_symlink("/dev/zero", at);
      break;
    case OddFile::folder:
      ASSERT_EQ(::mkdir(at.c_str(), 0700), 0) << at << ": " << std::strerror(errno);
      break;
  }
}

}  // namespace testing_support
