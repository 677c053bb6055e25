#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// Each test takes its locks in a folder of its own, the way a test program hands the program
// one: a test never meets a copy the user runs and never touches the user's own folder.
class SingleInstanceLockTest : public ::testing::Test {
 protected:
  fs::path lock_path(const std::string& identity) const {
    return folder() / (single_instance_name(identity) + ".lock");
  }
  fs::path folder() const { return dir.path() / "locks"; }
  bool acquire(SingleInstanceLock* box, const std::string& identity, std::string* message) const {
    return acquire_single_instance(box, identity, {}, message, folder());
  }
  Child probe(const std::string& identity) const {
    return Child({testing_support::build_path("tests/app/single_instance_probe"), identity, folder().string()});
  }

  testing_support::TempDir dir;
  const std::string app = "plim-test-app";
  const std::string other = "plim-test-other";
};

TEST_F(SingleInstanceLockTest, OneHolderPerIdentityUntilReleased) {
  SingleInstanceLock first, second, third;
  std::string message = "untouched";
  EXPECT_FALSE(acquire(&first, "", &message));
  EXPECT_EQ(message, "single-instance identity is empty");
  EXPECT_FALSE(fs::exists(lock_path(""))) << "no lock file for an empty identity";

  message = "untouched";
  ASSERT_TRUE(acquire(&first, app, &message));
  EXPECT_EQ(message, "untouched") << "the message is written only on failure";
  EXPECT_TRUE(first.held());
  EXPECT_FALSE(acquire(&second, app, &message));
  EXPECT_EQ(message, "another instance owns identity " + app);
  EXPECT_FALSE(second.held());
  EXPECT_TRUE(acquire(&third, other, nullptr));

  first.release();
  EXPECT_TRUE(acquire(&second, app, &message));
}

TEST_F(SingleInstanceLockTest, LockHeldByAnotherProcessRefusesTheStart) {
  SingleInstanceLock box;
  ASSERT_TRUE(acquire(&box, app, nullptr));  // makes the folder
  box.release();
  Child holder({"/usr/bin/flock", "-n", lock_path(app).string(), "sh", "-c", "echo held; cat >/dev/null"});
  ASSERT_EQ(holder.read_line(), "held");
  std::string message;
  EXPECT_FALSE(acquire(&box, app, &message));
  EXPECT_EQ(message, "another instance owns identity " + app);
  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_TRUE(acquire(&box, app, &message)) << message;
}

TEST_F(SingleInstanceLockTest, ChildThatOutlivesTheHolderDoesNotKeepTheLock) {
  SingleInstanceLock box;
  ASSERT_TRUE(acquire(&box, app, nullptr));
  Child child({"/bin/sh", "-c", "echo started; exec sleep 30"});
  ASSERT_EQ(child.read_line(), "started");
  box.release();
  const auto probe = testing_support::run_process({"/usr/bin/flock", "-n", lock_path(app).string(), "true"});
  EXPECT_EQ(probe.exit_code, 0) << "the running child must not hold the lock";
}

TEST_F(SingleInstanceLockTest, OfTwoSimultaneousStartsExactlyOneRuns) {
  Child a = probe(app);
  Child b = probe(app);
  const std::string line_a = a.read_line(), line_b = b.read_line();
  EXPECT_EQ((line_a == "acquired") + (line_b == "acquired"), 1) << line_a << " / " << line_b;
  EXPECT_EQ(line_a == "acquired" ? line_b : line_a, "another instance owns identity " + app);
  a.close_stdin();
  b.close_stdin();
  EXPECT_EQ(a.wait() + b.wait(), 1);
  SingleInstanceLock box;
  EXPECT_TRUE(acquire(&box, app, nullptr)) << "free after both exited";
}

// The program's own folder depends on nothing in the environment: copies started with
// different runtime folders, homes or none at all in their environment find the same one, so
// they find each other; it is never below /tmp, where anyone could make it first. Only read
// here: the test makes nothing in the user's folders.
TEST(SingleInstanceFolder, EnvironmentDoesNotChooseTheFolder) {
  testing_support::TempDir a, b;
  const fs::path chosen = platform::instance_lock_folder();
  ASSERT_FALSE(chosen.empty()) << "this user has a runtime or home folder";
  EXPECT_TRUE(chosen.is_absolute()) << chosen;
  EXPECT_EQ(chosen.string().rfind("/tmp/", 0), std::string::npos) << chosen;
  for (const std::optional<std::string> elsewhere : {std::optional<std::string>(a.path().string()),
                                                    std::optional<std::string>(b.path().string()),
                                                    std::optional<std::string>()}) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", elsewhere);
    ScopedEnv home("HOME", elsewhere);
    EXPECT_EQ(platform::instance_lock_folder(), chosen) << elsewhere.value_or("(unset)");
  }
  EXPECT_TRUE(fs::is_empty(a.path()));
  EXPECT_TRUE(fs::is_empty(b.path()));
}

// A user whose usual lock folder cannot be made (no runtime folder, a home that is missing
// or read-only) takes the lock in the next folder; copies that meet the same folders meet
// the same lock, and a next folder that is not the user's own private folder is refused.
TEST(SingleInstanceFolder, FallsBackWhenTheUsualFolderCannotBeMade) {
  testing_support::TempDir dir;
  dir.write("home", "a file where a folder should be");
  const std::vector<fs::path> folders = {dir / "home/.local/state/plim", dir / "fallback"};
  const std::string name = single_instance_name("com.plim.app") + ".lock";
  platform::FileHandle first, second;
  std::string message;
  ASSERT_EQ(platform::try_instance_lock_in_first(folders, name, &first, &message), platform::LockOutcome::acquired)
      << message;
  EXPECT_TRUE(fs::exists(dir / "fallback" / name));
  EXPECT_EQ(fs::status(dir / "fallback").permissions(), fs::perms::owner_all);
  EXPECT_EQ(platform::try_instance_lock_in_first(folders, name, &second, &message), platform::LockOutcome::busy);

  testing_support::TempDir other;
  fs::permissions(other.path(), fs::perms(0777));
  message.clear();
  EXPECT_EQ(platform::try_instance_lock_in_first({dir / "home/x", other.path()}, name, &second, &message),
            platform::LockOutcome::failed);
  EXPECT_EQ(message, (dir / "home/x").string() + ": mkdir failed: 20; " + other.path().string() + ": lock folder " +
                         other.path().string() + " is not private to this user");
  EXPECT_EQ(platform::fallback_lock_folder(), fs::path("/tmp/plim-" + std::to_string(geteuid())));
}

TEST(SingleInstanceFolder, RefusesFoldersAndFilesOthersCouldControl) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& folder, const fs::path& lock);
    const char* message;  // a prefix
  };
  const Case cases[] = {
      {"folder others may enter", [](const fs::path& f, const fs::path&) { chmod(f.c_str(), 0755); },
       "lock folder "},
      {"lock file is a link", [](const fs::path& f, const fs::path& l) { fs::create_symlink(f / "elsewhere", l); },
       "open failed: 40"},
  };
  const std::string name = single_instance_name("com.plim.app") + ".lock";
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    c.prepare(dir.path(), dir / name);
    platform::FileHandle handle;
    std::string message;
    EXPECT_EQ(platform::try_instance_lock_in(dir.path(), name, &handle, &message), platform::LockOutcome::failed)
        << c.name;
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
    EXPECT_FALSE(fs::exists(dir / "elsewhere")) << c.name;
  }
  // A folder link is refused as well, even when it leads to a private folder.
  testing_support::TempDir dir, target;
  fs::permissions(target.path(), fs::perms::owner_all, fs::perm_options::replace);
  fs::create_symlink(target.path(), dir / "link");
  platform::FileHandle handle;
  std::string message;
  EXPECT_EQ(platform::try_instance_lock_in(dir / "link", name, &handle, &message), platform::LockOutcome::failed);
  EXPECT_EQ(message, "open failed: 20") << "ENOTDIR: a link where the folder should be";
  // Missing folders on the way are made private.
  EXPECT_EQ(platform::try_instance_lock_in(dir / "a/b", name, &handle, &message), platform::LockOutcome::acquired)
      << message;
  EXPECT_EQ(fs::status(dir / "a").permissions(), fs::perms::owner_all);
}

}  // namespace
