#include "platform/files/file_handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::FileKind;
using platform::ResolveMode;
using testing_support::TempDir;

struct OpenRow {
  const char* relative;
  int error_code;  // 0: opens
  FileKind kind;
};

class OpenBeneath : public ::testing::TestWithParam<ResolveMode> {};

// Both ways of resolving (openat2, and the walk used where a sandbox refuses it) must
// agree on every row.
TEST_P(OpenBeneath, RefusesLinksAndWaysOutAndNeverBlocksOnAFifo) {
  TempDir dir;
  const fs::path root = dir / "root";
  dir.write("root/a.txt", "abc");
  dir.write("root/sub/b.txt", "b");
  dir.write("outside.txt", "x");
  fs::create_symlink(root / "a.txt", root / "link.txt");
  fs::create_directory_symlink(root / "sub", root / "linked");
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0644), 0);

  const OpenRow rows[] = {
      {"a.txt", 0, FileKind::regular},
      {"sub/b.txt", 0, FileKind::regular},
      {"sub", 0, FileKind::directory},
      {"pipe", 0, FileKind::other},
      {"link.txt", 0, FileKind::symlink},  // the link itself, never its target
      {"linked/b.txt", ELOOP, FileKind::other},
      {"../outside.txt", EXDEV, FileKind::other},
      {"/etc/hostname", EXDEV, FileKind::other},
      {"missing.txt", ENOENT, FileKind::other},
  };
  for (const auto& row : rows) {
    int code = 0;
    const auto handle = platform::open_beneath(root, row.relative, &code, GetParam());
    EXPECT_EQ(handle.valid(), row.error_code == 0) << row.relative;
    if (!handle.valid()) {
      EXPECT_EQ(code, row.error_code) << row.relative;
      continue;
    }
    platform::FileInfo info;
    ASSERT_TRUE(handle.info(&info, &code)) << row.relative;
    EXPECT_EQ(info.kind, row.kind) << row.relative;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenBeneath, ::testing::Values(ResolveMode::automatic, ResolveMode::per_component));

TEST(FileHandle, ReadsAndReportsIdentityAndTheReadOnlyMode) {
  TempDir dir;
  const auto file = dir.write("f", "hello");
  int code = 0;
  auto handle = platform::open_beneath(dir.path(), "f", &code);
  ASSERT_TRUE(handle.valid());
  char buffer[16];
  EXPECT_EQ(handle.read(buffer, sizeof buffer, &code), 5);
  EXPECT_EQ(handle.read(buffer, sizeof buffer, &code), 0);

  platform::FileInfo by_handle, by_path;
  ASSERT_TRUE(handle.info(&by_handle, &code));
  ASSERT_TRUE(platform::link_status(file, &by_path, &code));
  EXPECT_EQ(by_handle.identity, by_path.identity);
  EXPECT_EQ(by_handle.identity.size, 5u);
  EXPECT_FALSE(by_path.read_only);
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  ASSERT_TRUE(platform::link_status(file, &by_path, &code));
  EXPECT_TRUE(by_path.read_only);

  EXPECT_FALSE(platform::link_status(dir / "missing", &by_path, &code));
  EXPECT_EQ(code, ENOENT);
}

}  // namespace
