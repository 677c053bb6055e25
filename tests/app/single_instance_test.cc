#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/single_instance.h"
#include "app_test_helpers.h"
#include "platform/instance_lock/instance_lock.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using app_testing::Child;
using app_testing::ScopedEnv;

namespace {

TEST(SingleInstance, NameIsTheSeededHashOfTheIdentity) {
  struct Case {
    const char* identity;
    const char* name;
  };
  const Case cases[] = {
      {"abc", "Plim.e16801510db89efd"},
      {"com.plim.app", "Plim.9fb7993836076879"},
      {"", "Plim.14650fb0739d0383"},
  };
  for (const Case& c : cases) EXPECT_EQ(single_instance_name(c.identity), c.name) << c.identity;
}

class SingleInstanceLockTest : public ::testing::Test {
 protected:
  testing_support::TempDir runtime_dir;
  ScopedEnv env{"XDG_RUNTIME_DIR", runtime_dir.path().string()};

  fs::path lock_path(const std::string& identity) const {
    return runtime_dir / (single_instance_name(identity) + ".lock");
  }
};

TEST_F(SingleInstanceLockTest, OneHolderPerIdentityUntilReleased) {
  SingleInstanceLock first, second, other;
  std::string message = "untouched";
  EXPECT_FALSE(acquire_single_instance(&first, "", {}, &message));
  EXPECT_EQ(message, "single-instance identity is empty");
  EXPECT_TRUE(fs::is_empty(runtime_dir.path())) << "no lock file for an empty identity";

  message = "untouched";
  ASSERT_TRUE(acquire_single_instance(&first, "com.plim.app", {}, &message));
  EXPECT_EQ(message, "untouched") << "the message is written only on failure";
  EXPECT_TRUE(first.held());
  EXPECT_FALSE(acquire_single_instance(&second, "com.plim.app", {}, &message));
  EXPECT_EQ(message, "another instance owns identity com.plim.app");
  EXPECT_FALSE(second.held());
  EXPECT_TRUE(acquire_single_instance(&other, "com.plim.other", {}, nullptr));

  first.release();
  EXPECT_TRUE(acquire_single_instance(&second, "com.plim.app", {}, &message));
}

TEST_F(SingleInstanceLockTest, LockHeldByAnotherProcessRefusesTheStart) {
  Child holder({"/usr/bin/flock", "-n", lock_path("com.plim.app").string(), "sh", "-c", "echo held; cat >/dev/null"});
  ASSERT_EQ(holder.read_line(), "held");
  SingleInstanceLock box;
  std::string message;
  EXPECT_FALSE(acquire_single_instance(&box, "com.plim.app", {}, &message));
  EXPECT_EQ(message, "another instance owns identity com.plim.app");
  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_TRUE(acquire_single_instance(&box, "com.plim.app", {}, &message)) << message;
}

TEST_F(SingleInstanceLockTest, ChildThatOutlivesTheHolderDoesNotKeepTheLock) {
  SingleInstanceLock box;
  ASSERT_TRUE(acquire_single_instance(&box, "com.plim.app", {}, nullptr));
  Child child({"/bin/sh", "-c", "echo started; exec sleep 30"});
  ASSERT_EQ(child.read_line(), "started");
  box.release();
  const auto probe = testing_support::run_process({"/usr/bin/flock", "-n", lock_path("com.plim.app").string(), "true"});
  EXPECT_EQ(probe.exit_code, 0) << "the running child must not hold the lock";
}

TEST_F(SingleInstanceLockTest, OfTwoSimultaneousStartsExactlyOneRuns) {
  const std::string probe = testing_support::build_path("tests/app/single_instance_probe");
  Child a({probe, "com.plim.race"});
  Child b({probe, "com.plim.race"});
  const std::string line_a = a.read_line(), line_b = b.read_line();
  EXPECT_EQ((line_a == "acquired") + (line_b == "acquired"), 1) << line_a << " / " << line_b;
  EXPECT_EQ(line_a == "acquired" ? line_b : line_a, "another instance owns identity com.plim.race");
  a.close_stdin();
  b.close_stdin();
  EXPECT_EQ(a.wait() + b.wait(), 1);
  SingleInstanceLock box;
  EXPECT_TRUE(acquire_single_instance(&box, "com.plim.race", {}, nullptr)) << "free after both exited";
}

TEST_F(SingleInstanceLockTest, RefusesFoldersAndFilesOthersCouldControl) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& runtime, const fs::path& lock);
    const char* message;  // a prefix
  };
  const Case cases[] = {
      {"folder others may enter", [](const fs::path& r, const fs::path&) { chmod(r.c_str(), 0755); },
       "lock folder "},
      {"lock file is a link", [](const fs::path& r, const fs::path& l) { fs::create_symlink(r / "elsewhere", l); },
       "open failed: 40"},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    ScopedEnv scoped("XDG_RUNTIME_DIR", dir.path().string());
    c.prepare(dir.path(), dir / (single_instance_name("com.plim.app") + ".lock"));
    SingleInstanceLock box;
    std::string message;
    EXPECT_FALSE(acquire_single_instance(&box, "com.plim.app", {}, &message)) << c.name;
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
    EXPECT_FALSE(fs::exists(dir / "elsewhere")) << c.name;
  }
  // A folder link is refused as well, even when it leads to a private folder.
  testing_support::TempDir dir;
  fs::create_symlink(runtime_dir.path(), dir / "link");
  ScopedEnv scoped("XDG_RUNTIME_DIR", (dir / "link").string());
  SingleInstanceLock box;
  std::string message;
  EXPECT_FALSE(acquire_single_instance(&box, "com.plim.app", {}, &message));
  EXPECT_EQ(message, "open failed: 20") << "ENOTDIR: a link where the folder should be";
}

TEST(SingleInstanceFallbackFolder, PrivateFolderUnderTmp) {
  ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  const std::string identity = "plim-test-" + std::to_string(getpid());
  const fs::path folder = "/tmp/plim-" + std::to_string(geteuid());
  EXPECT_EQ(platform::instance_lock_folder(), folder);
  SingleInstanceLock box;
  std::string message;
  ASSERT_TRUE(acquire_single_instance(&box, identity, {}, &message)) << message;
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  fs::remove(folder / (single_instance_name(identity) + ".lock"));
}

}  // namespace
