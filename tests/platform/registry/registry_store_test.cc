/*
 * Exercises the file-backed registry store mainly through real files in temporary directories:
 * path rules, refusal of malformed or irregular files, replacement that survives a killed writer,
 * and file modes. Writes go through set_string, which changes a Hive inside store.update; reads go
 * through get_string, which calls store.load for each lookup. Steps in which a process must die or
 * give up root run in a forked child under in_child, and the parent judges the exit status and the
 * bytes left on disk.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "platform/registry/registry_store.h"
#include "registry_test_support.h"
#include "support/temp_dir.h"
#include "support/deep_json.h"
#include "support/special_files.h"

namespace {

using Registry::Hive;
using Registry::RegistryStore;
using Registry::Root;
using Registry::Status;

using registry_testing::set_string;

// A failed load, a missing key and a missing value all come back as nullopt, and the error number
// is dropped, so this suits checks of content and not of the reason for a failure. The data is
// taken as a string whatever its registry type.
std::optional<std::string> get_string(const RegistryStore& store, Root root, const std::string& key,
                                      const std::string& name) {
  int error = 0;
  const auto hive = store.load(root, error);
  // The lookups hand out plain pointers, so `hive` has to stay in scope until the string is copied
  // out in the return.
  const Registry::KeyRecord* record = hive ? hive->find(key) : nullptr;
  const Registry::StoredValue* value = record ? Hive::find_value(*record, name) : nullptr;
  if (!value) return std::nullopt;
  return value->data.get<std::string>();
}

// Runs `body` in a child process and gives its exit status (128 + signal when killed).
template <typename F>
int in_child(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A body that returns counts as success; one that finds a fault leaves earlier through its own
    // _exit code. The child must not run on into the rest of the test, and _exit also skips the
    // exit handlers and output buffers inherited from the parent.
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // SIGKILL is 9, so a killed child gives 137. Bodies keep their own codes below 128 so that the
  // two ranges stay apart.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(RegistryStore, KeyPathsCompareWithoutCase) {
  const struct {
    const char* in;
    const char* normal;
  } cases[] = {{"", ""}, {"\\", ""}, {"a\\\\b\\", "a\\b"}, {"\\A\\b", "A\\b"}, {"x/y\\..", "x/y\\.."}};
  // Leading, trailing and doubled backslashes drop out, while letter case is kept. A slash and
  // ".." are ordinary characters here, with no meaning as a path.
  for (const auto& c : cases) EXPECT_EQ(Registry::normalize_key_path(c.in), c.normal) << c.in;

  // The first spelling of a key wins: the second create lands under the existing Software\Vendor,
  // and the third under Software. The listing is ordered without case as well: by bytes "Vendor"
  // would come before "alpha", since capitals sort first.
  Hive hive;
  hive.create("Software\\Vendor\\App");
  hive.create("software\\vendor\\zeta");
  hive.create("SOFTWARE\\alpha");
  EXPECT_EQ(hive.sub_keys("software"), (std::vector<std::string>{"alpha", "Vendor"}));
  EXPECT_EQ(hive.sub_keys("Software\\VENDOR"), (std::vector<std::string>{"App", "zeta"}));
  EXPECT_EQ(hive.sub_keys(""), (std::vector<std::string>{"Software"}));
  ASSERT_NE(hive.find("software\\vendor\\app"), nullptr);
  EXPECT_EQ(hive.find("software\\vendor\\app")->path, "Software\\Vendor\\App");
}

// A value's data is copied out of the document value by value: a deep file is refused
// as malformed before anything walks it.
TEST(RegistryStore, DeepFileIsMalformed) {
  for (const auto& c : testing_support::kDepthCases) {
    SCOPED_TRACE(c.depth);
    testing_support::TempDir dir;
    const RegistryStore store({dir / "user", dir / "system"});
    // The data sits at the fifth level: document, keys, key, values, value.
    dir.write("user/" + store.file_of(Root::CurrentUser).filename().string(),
              R"({"format":"plim-registry","keys":[{"path":"K","values":[{"name":"v","type":3,"data":)" +
                  testing_support::nested_arrays(c.depth - 5) + "}]}]}");
    int error = 0;
    if (c.accepted) {
      const auto hive = store.load(Root::CurrentUser, error);
      ASSERT_TRUE(hive);
      EXPECT_TRUE(Hive::find_value(*hive->find("K"), "v")->data.is_array());
    } else {
      // Malformed content is reported by an exception, not through `error`, so callers have to
      // handle both.
      EXPECT_THROW(store.load(Root::CurrentUser, error), std::runtime_error);
    }
  }
}

// Another program can leave anything at the store's name: what is no regular file is
// refused as malformed at once (a FIFO is never waited on, a link to a device never read)
// and stays as it is, by reads and writes alike.
TEST(RegistryStore, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  for (const auto& [label, kind] : testing_support::odd_files()) {
    SCOPED_TRACE(label);
    testing_support::TempDir dir;
    const RegistryStore store({dir / "user", dir / "system"});
    // Nothing has been written through the store yet, so its folder is made by hand to hold the
    // odd file at exactly the path the store opens.
    std::filesystem::create_directories(dir / "user");
    const std::filesystem::path file = store.file_of(Root::CurrentUser);
    testing_support::place_odd_file(kind, file);
    // symlink_status looks at the link itself, not at its target, so a link put in place must
    // still be a link at the end.
    const auto placed = std::filesystem::symlink_status(file).type();
    int error = 0;
    try {
      store.load(Root::CurrentUser, error);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "malformed registry file " + file.string() + ": not a regular file");
    }
    // A write that went ahead would leave a regular file at this name, which the type compared
    // below would show.
    EXPECT_THROW(set_string(store, Root::CurrentUser, "K", "v", "x", error), std::runtime_error);
    EXPECT_EQ(std::filesystem::symlink_status(file).type(), placed);
  }
}

TEST(RegistryStore, WriterKilledMidWriteLeavesTheOldFile) {
  testing_support::TempDir dir;
  const RegistryStore store({dir / "user", dir / "system"});
  int error = 0;
  ASSERT_EQ(set_string(store, Root::CurrentUser, "K", "v", "old", error), Status::Ok);
  const std::string before = testing_support::read_file(store.file_of(Root::CurrentUser));
  // SIGKILL cannot be caught, so the child gets no chance to clean up. The hook is set in the
  // child's copy of memory alone, which is why the parent's later write goes through.
  EXPECT_EQ(in_child([&] {
              RegistryStore::set_before_publish_hook([] { ::kill(::getpid(), SIGKILL); });
              int child_error = 0;
              set_string(store, Root::CurrentUser, "K", "v", "new", child_error);
            }),
            128 + SIGKILL);
  EXPECT_EQ(testing_support::read_file(store.file_of(Root::CurrentUser)), before);
  EXPECT_EQ(get_string(store, Root::CurrentUser, "K", "v"), "old");
  // The lock died with the writer: the next write goes through, and takes away the
  // temporary file the dead writer left.
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "user")) out.insert(entry.path().filename());
    return out;
  };
  const std::string file = store.file_of(Root::CurrentUser).filename();
  // Three names: the store's file, its lock file, and the temporary file of the dead writer. After
  // the next write the first two remain.
  EXPECT_EQ(names().size(), 3u);
  ASSERT_EQ(set_string(store, Root::CurrentUser, "K", "v", "next", error), Status::Ok);
  EXPECT_EQ(get_string(store, Root::CurrentUser, "K", "v"), "next");
  EXPECT_EQ(names(), (std::set<std::string>{file, "." + file + ".lock"}));
}

TEST(RegistryStore, FilesArePrivateToTheirOwners) {
  testing_support::TempDir dir;
  const RegistryStore store({dir / "user", dir / "system"});
  int error = 0;
  ASSERT_EQ(set_string(store, Root::CurrentUser, "K", "v", "x", error), Status::Ok);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "user").c_str(), &st), 0);
  // st_mode holds the file type too, so the permission bits are masked out before the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(store.file_of(Root::CurrentUser).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The system roots are written by root only; others read them and are refused writes.
TEST(RegistryStore, SystemRootsRefuseOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The child below reads the store as another user and must be able to pass through this
  // directory, hence mode 0755.
  testing_support::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const RegistryStore store({dir / "user", dir / "system"});
  int error = 0;
  ASSERT_EQ(set_string(store, Root::LocalMachine, "Software\\App", "v", "by root", error), Status::Ok);
  struct stat st{};
  ASSERT_EQ(::stat(store.file_of(Root::LocalMachine).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string before = testing_support::read_file(store.file_of(Root::LocalMachine));
  EXPECT_EQ(in_child([&] {
              // The group goes first: once setuid has given up root, setgid would be refused. Each
              // check has its own exit code, 10 to 14, because a failed expectation in the child
              // would not reach the parent's test result.
              if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
              int child_error = 0;
              if (get_string(store, Root::LocalMachine, "Software\\App", "v") != "by root") ::_exit(11);
              if (set_string(store, Root::LocalMachine, "Software\\App", "v", "mine", child_error) != Status::Failed ||
                  child_error != EACCES)
                ::_exit(12);
              if (set_string(store, Root::ClassesRoot, "K", "v", "mine", child_error) != Status::Failed) ::_exit(13);
              // Removing a value is a write as well. The value is there, so the callback itself
              // would answer Ok; Failed therefore has to come from the store.
              const Status removed = store.update(
                  Root::LocalMachine,
                  [](Hive& hive) {
                    return Hive::erase_value(*hive.find("Software\\App"), "v") ? Status::Ok : Status::Failed;
                  },
                  child_error);
              if (removed != Status::Failed || child_error != EACCES) ::_exit(14);
            }),
            0);
  EXPECT_EQ(testing_support::read_file(store.file_of(Root::LocalMachine)), before);
}

}  // namespace
