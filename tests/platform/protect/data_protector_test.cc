#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/protect/data_protector.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace {

using Protect::DataProtector;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(DataProtector, RoundTripAndTampering) {
  testing_support::TempDir dir;
  const DataProtector protector(dir / "keys");
  int error = 0;
  const auto plain = bytes_of("grüße");
  const auto blob = protector.protect(plain, error);
  ASSERT_TRUE(blob) << error;
  EXPECT_EQ(blob->size(), 1 + 12 + plain.size() + 16);
  EXPECT_EQ((*blob)[0], DataProtector::kVersion);
  EXPECT_EQ(protector.unprotect(*blob, error), plain);
  for (size_t index : {size_t{0}, size_t{5}, size_t{13}, blob->size() - 1}) {
    auto bad = *blob;
    bad[index] ^= 0x80;
    EXPECT_FALSE(protector.unprotect(bad, error)) << index;
    EXPECT_EQ(error, EBADMSG);
  }
  const std::vector<uint8_t> truncated(blob->begin(), blob->begin() + 28);
  EXPECT_FALSE(protector.unprotect(truncated, error));
  // Unprotecting never creates a key.
  const DataProtector fresh(dir / "none");
  EXPECT_FALSE(fresh.unprotect(*blob, error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

// A protector whose key exists, and a blob made under it.
struct Keyed {
  Keyed() {
    int error = 0;
    blob = protector.protect(bytes_of("x"), error).value();
  }
  testing_support::TempDir dir;
  const DataProtector protector{dir / "keys"};
  const std::filesystem::path key = dir / "keys" / DataProtector::kKeyFileName;
  std::vector<uint8_t> blob;
};

TEST(DataProtector, UnsafeKeyFilesAreRefused) {
  const Keyed keyed;
  const auto& [dir, protector, key, blob] = keyed;
  int error = 0;

  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  EXPECT_FALSE(protector.unprotect(blob, error));
  EXPECT_EQ(error, EACCES);
  EXPECT_FALSE(protector.protect(bytes_of("y"), error));
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);

  // A symbolic link in the key's place is not followed, even to the real key.
  std::filesystem::rename(key, dir / "real.key");
  std::filesystem::create_symlink(dir / "real.key", key);
  EXPECT_FALSE(protector.unprotect(blob, error));
  EXPECT_EQ(error, ELOOP);
  std::filesystem::remove(key);
  std::filesystem::rename(dir / "real.key", key);
  EXPECT_TRUE(protector.unprotect(blob, error));

  // A folder others may write is no place for the key.
  ASSERT_EQ(::chmod((dir / "keys").c_str(), 0777), 0);
  EXPECT_FALSE(protector.unprotect(blob, error));
  EXPECT_EQ(error, EACCES);
}

// Whatever another program leaves at the key's name is refused at once, never waited on
// or read, and never replaced by a new key (which would orphan every blob made before).
TEST(DataProtector, KeyThatIsNoRegularFileIsRefusedWithoutWaiting) {
  for (const auto& [label, kind] : testing_support::odd_files()) {
    SCOPED_TRACE(label);
    const Keyed keyed;
    const auto& [dir, protector, key, blob] = keyed;
    std::filesystem::remove(key);
    testing_support::place_odd_file(kind, key);
    const auto placed = std::filesystem::symlink_status(key).type();
    int error = 0;
    EXPECT_FALSE(protector.unprotect(blob, error));
    EXPECT_EQ(error, kind == testing_support::OddFile::link_to_dev_zero ? ELOOP : EINVAL);
    EXPECT_FALSE(protector.protect(bytes_of("y"), error));
    EXPECT_EQ(std::filesystem::symlink_status(key).type(), placed);
  }
}

// Processes that find no key all create one at once; every one ends up with the same key.
TEST(DataProtector, CreationRaceHasOneWinner) {
  testing_support::TempDir dir;
  const DataProtector protector(dir / "keys");
  constexpr int kProcesses = 6;
  int pipes[kProcesses][2];
  pid_t children[kProcesses];
  for (int p = 0; p < kProcesses; ++p) {
    ASSERT_EQ(::pipe(pipes[p]), 0);
    children[p] = ::fork();
    if (children[p] == 0) {
      int error = 0;
      const auto blob = protector.protect(bytes_of("from " + std::to_string(p)), error);
      if (!blob) ::_exit(1);
      const ssize_t written = ::write(pipes[p][1], blob->data(), blob->size());
      ::_exit(written == static_cast<ssize_t>(blob->size()) ? 0 : 2);
    }
    ::close(pipes[p][1]);
  }
  for (int p = 0; p < kProcesses; ++p) {
    std::vector<uint8_t> blob(256);
    const ssize_t got = ::read(pipes[p][0], blob.data(), blob.size());
    ::close(pipes[p][0]);
    int status = 0;
    ::waitpid(children[p], &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p;
    ASSERT_GT(got, 0);
    blob.resize(static_cast<size_t>(got));
    int error = 0;
    EXPECT_EQ(protector.unprotect(blob, error), bytes_of("from " + std::to_string(p))) << p << " errno " << error;
  }
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir / "keys")) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file is left behind
}

}  // namespace
