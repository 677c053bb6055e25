/*
 * Checks that the program's own path is absolute and stays the same after a change of directory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/folders/executable_path.h"

namespace {

TEST(ExecutablePath, IsTheRunningBinaryWhateverTheWorkingDirectory) {
  const auto before = platform::executable_path();
  ASSERT_TRUE(before.is_absolute());
  EXPECT_EQ(before.filename(), "platform_tests");
  const auto cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(platform::executable_path(), before);
  EXPECT_EQ(platform::executable_dir(), before.parent_path());
  // Later tests in this process expect the old directory.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

}  // namespace
