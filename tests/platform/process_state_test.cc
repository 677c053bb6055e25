/*
 * Checks the process-wide state that scripts can see: working directory, title, umask and argument
 * list. The first three belong to the whole process, so a change made in one test would reach the
 * others; the directory and the umask are put back at the end of their tests. Failed calls must
 * report an error and leave the state as it was.
 */
#include "platform/process/process_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(ProcessState, ChangeDirRefreshesTheCacheOnlyOnSuccess) {
  testing_support::TempDir dir;
  dir.write("sub/file", "x");
  fs::create_directory_symlink(dir / "sub", dir / "link");
  const std::string start = NodeCompat::current_dir();
  EXPECT_EQ(start, fs::current_path().string());

  struct Row {
    std::string target;
    std::errc error;
  };
  // The last row has a NUL after a folder that exists: taken as a C string it would end there and
  // the change would succeed, so it must be refused beforehand.
  const Row refused[] = {
      {(dir / "missing").string(), std::errc::no_such_file_or_directory},
      {(dir / "sub/file").string(), std::errc::not_a_directory},
      {(dir / "sub").string() + "\0/tmp"s, std::errc::invalid_argument},
  };
  for (const auto& row : refused) {
    std::error_code ec;
    EXPECT_FALSE(NodeCompat::change_dir(row.target, ec)) << row.target;
    EXPECT_EQ(ec, row.error) << row.target;
    EXPECT_EQ(NodeCompat::current_dir(), start);
  }

  std::error_code ec;
  ASSERT_TRUE(NodeCompat::change_dir((dir / "link").string(), ec)) << ec.message();
  // The change went through the link, yet the path reported is that of the folder it points to.
  EXPECT_EQ(NodeCompat::current_dir(), fs::canonical(dir / "sub").string()) << "the kernel's resolved form";
  ASSERT_TRUE(NodeCompat::change_dir(start, ec));
}

TEST(ProcessState, TitleStartsAsTheExecutablePath) {
  // Holds only while nothing in this process has set a title before.
  EXPECT_EQ(NodeCompat::get_title(), NodeCompat::exec_path());
  EXPECT_FALSE(NodeCompat::exec_path().empty());
  std::error_code ec;
  EXPECT_TRUE(NodeCompat::set_title("my tool", ec));
  EXPECT_EQ(NodeCompat::get_title(), "my tool");
}

TEST(ProcessState, UmaskTakesAnyModeUpTo0777AndReadsWithoutChanging) {
  std::error_code ec;
  // set_umask returns the previous mask, so each expectation below shows what the call before it
  // left; nullopt only reads.
  const uint32_t original = NodeCompat::set_umask(022, ec);
  EXPECT_EQ(NodeCompat::set_umask(std::nullopt, ec), 022u);
  EXPECT_EQ(NodeCompat::set_umask(std::nullopt, ec), 022u) << "reading leaves it";
  EXPECT_EQ(NodeCompat::set_umask(0777, ec), 022u);
  EXPECT_EQ(NodeCompat::set_umask(0, ec), 0777u);
  // 01000 is one above 0777. The 0 returned on failure could also be a real mask, so the error
  // code is what tells them apart.
  for (const int32_t bad : {01000, -1}) {
    EXPECT_EQ(NodeCompat::set_umask(bad, ec), 0u);
    EXPECT_EQ(ec, std::errc::invalid_argument) << bad;
    EXPECT_EQ(NodeCompat::set_umask(std::nullopt, ec), 0u) << "unchanged after " << bad;
  }
  NodeCompat::set_umask(static_cast<int32_t>(original), ec);
}

TEST(ProcessState, ArgvKeepsTheFirstArgcEntriesThatAreNotNull) {
  const char* argv[] = {"/bin/host", nullptr, "caf\xc3\xa9", "--x", "beyond"};
  // The count of 4 includes the null entry: indexes 0 to 3 are looked at, index 1 is dropped, and
  // "beyond" at index 4 is never reached.
  EXPECT_EQ(NodeCompat::argv_to_strings(4, argv), (std::vector<std::string>{"/bin/host", "caf\xc3\xa9", "--x"}));
  EXPECT_TRUE(NodeCompat::argv_to_strings(0, argv).empty());
  EXPECT_TRUE(NodeCompat::argv_to_strings(3, nullptr).empty());
}

}  // namespace
