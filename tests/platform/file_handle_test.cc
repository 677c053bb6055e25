/*
 * Exercises the file layer on real temporary trees: opening beneath a root, opening and writing a
 * named regular file, bounded reads of a whole file, and the status reported for a handle or a
 * path. The tables set regular files beside links, folders, FIFOs and missing names, and check the
 * outcome together with the errno value returned through the code pointer. Refusals have to come
 * back at once, so an open that blocks shows up as a test that hangs.
 */
#include "platform/files/file_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/special_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::FileKind;
using platform::ResolveMode;
using testing_support::TempDir;

// kind is compared only for rows that open; in the failing rows it is a filler.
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
  // Nothing holds the other end, so an ordinary blocking open for reading would wait here for a
  // writer.
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0644), 0);

  // A link is acceptable only as the last part; in the middle of a path it fails with ELOOP.
  // Leaving the root gives EXDEV whether by ".." or by an absolute path, and outside.txt does
  // exist, so that row cannot pass merely because the file is missing.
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

// Names a script hands over: only a regular file is opened, and nothing waits for a peer
// on the other end of a FIFO; a refused write touches nothing, not even the FIFO.
TEST(OpenRegularFile, OpensOnlyRegularFilesAndNeverBlocks) {
  TempDir dir;
  const fs::path file = dir.write("a.txt", "abc");
  const testing_support::SpecialFiles special(dir);
  int code = 0;
  platform::FileHandle read = platform::open_regular_file(file, O_RDONLY, &code);
  ASSERT_TRUE(read.valid());
  char buffer[4] = {};
  EXPECT_EQ(read.read(buffer, sizeof buffer, &code), 3);
  const uint8_t bytes[] = {'x', 'y'};
  bool opened = false;
  EXPECT_TRUE(platform::write_regular_file(dir / "new.txt", bytes, sizeof bytes, 0600, &opened));
  EXPECT_TRUE(opened);
  EXPECT_EQ(testing_support::read_file(dir / "new.txt"), "xy");

  std::vector<std::pair<std::string, std::string>> refused = special.cases();
  refused.push_back({"folder", dir.path().string()});
  refused.push_back({"missing", (dir / "missing").string()});
  for (const auto& [label, path] : refused) {
    SCOPED_TRACE(label);
    code = 0;
    EXPECT_FALSE(platform::open_regular_file(path, O_RDONLY, &code).valid());
    EXPECT_NE(code, 0);
    // A missing path is refused only for reading; writing would create it, as new.txt above shows.
    if (label == "missing") continue;
    // Preset to true, so the check below proves that a refused write sets the flag to false and
    // does not just leave it alone.
    opened = true;
    EXPECT_FALSE(platform::write_regular_file(path, bytes, sizeof bytes, 0600, &opened));
    EXPECT_FALSE(opened);
  }
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
}

// A state file is read whole up to its bound and no further; anything but a regular file
// is refused at once, and a final link only where the caller allows one.
TEST(ReadRegularFile, ReadsAtMostTheBoundAndRefusesWhatIsNoFile) {
  TempDir dir;
  dir.write("small", "abc");
  dir.write("empty", "");
  // 131073 bytes, one more than two blocks of 64 KiB, so a reader working in such blocks needs a
  // further round for a single byte.
  dir.write("large", std::string(65536 * 2 + 1, 'x'));
  fs::create_symlink(dir / "small", dir / "link");
  const testing_support::SpecialFiles special(dir);
  struct Row {
    std::string label;
    fs::path path;
    int flags;
    uint64_t max_bytes;
    int error_code;  // 0: read
    std::string content;
  };
  // The bound is inclusive: three bytes pass with a bound of 3, while a bound of 2 gives EFBIG and
  // no partial text. An empty file is a success with empty content, told apart from a failure only
  // by the result and the code.
  std::vector<Row> rows = {
      {"small", dir / "small", 0, 3, 0, "abc"},
      {"empty", dir / "empty", 0, 3, 0, ""},
      {"large, bound above it", dir / "large", 0, 65536 * 2 + 1, 0, std::string(65536 * 2 + 1, 'x')},
      {"one byte over the bound", dir / "small", 0, 2, EFBIG, ""},
      {"link followed", dir / "link", 0, 3, 0, "abc"},
      {"link refused", dir / "link", O_NOFOLLOW, 3, ELOOP, ""},
      {"folder", dir.path(), 0, 3, EINVAL, ""},
      {"missing", dir / "missing", 0, 3, ENOENT, ""},
  };
  // The bound of 1 MiB keeps size out of these refusals. Opening a socket's path fails in open
  // itself with ENXIO, hence its separate code.
  for (const auto& [label, path] : special.cases()) rows.push_back({label, path, 0, 1 << 20, label == "socket" ? ENXIO : EINVAL, ""});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // No row expects this text, so a failed read has to clear the output and a good one has to
    // replace it.
    std::string out = "untouched";
    int code = 0;
    EXPECT_EQ(platform::read_regular_file(row.path, row.flags, row.max_bytes, &out, &code), row.error_code == 0);
    EXPECT_EQ(code, row.error_code);
    EXPECT_EQ(out, row.content);
  }
}

TEST(FileHandle, ReadsAndReportsIdentityAndTheReadOnlyMode) {
  TempDir dir;
  const auto file = dir.write("f", "hello");
  int code = 0;
  auto handle = platform::open_beneath(dir.path(), "f", &code);
  ASSERT_TRUE(handle.valid());
  char buffer[16];
  EXPECT_EQ(handle.read(buffer, sizeof buffer, &code), 5);
  // At the end of the file a read gives 0, which is not an error.
  EXPECT_EQ(handle.read(buffer, sizeof buffer, &code), 0);

  platform::FileInfo by_handle, by_path;
  ASSERT_TRUE(handle.info(&by_handle, &code));
  ASSERT_TRUE(platform::link_status(file, &by_path, &code));
  // The identity must not depend on how the file was reached, by open handle or by path; it
  // includes the size, 5 for "hello".
  EXPECT_EQ(by_handle.identity, by_path.identity);
  EXPECT_EQ(by_handle.identity.size, 5u);
  EXPECT_FALSE(by_path.read_only);
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  // by_path is a snapshot, so the new mode shows only after another call.
  ASSERT_TRUE(platform::link_status(file, &by_path, &code));
  EXPECT_TRUE(by_path.read_only);

  EXPECT_FALSE(platform::link_status(dir / "missing", &by_path, &code));
  EXPECT_EQ(code, ENOENT);
}

}  // namespace
