// Whole-file rewrites make this quadratic in the value count; it runs outside the
// sanitizer build, where it would take minutes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/registry/registry_store.h"
#include "registry_test_support.h"
#include "support/temp_dir.h"

namespace {

using Registry::Hive;
using Registry::RegistryStore;
using Registry::Root;
using Registry::Status;

using registry_testing::set_string;

TEST(RegistryStore, ConcurrentWritersLoseNothing) {
  // On memory-backed storage where there is some: the lock and the merge are under test
  // here, not the disk's sync speed.
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  testing_support::TempDir dir;
  if (old_tmpdir) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  const RegistryStore store({dir / "user", dir / "system"});
  constexpr int kWriters = 2;
  constexpr int kValues = 1000;
  pid_t children[kWriters];
  for (int w = 0; w < kWriters; ++w) {
    children[w] = ::fork();
    if (children[w] == 0) {
      int failures = 0;
      for (int i = 0; i < kValues; ++i) {
        int error = 0;
        if (set_string(store, Root::CurrentUser, "K", "w" + std::to_string(w) + "_" + std::to_string(i), "v", error) !=
            Status::Ok)
          ++failures;
      }
      ::_exit(failures ? 1 : 0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int error = 0;
  const auto hive = store.load(Root::CurrentUser, error);
  ASSERT_TRUE(hive);
  ASSERT_NE(hive->find("K"), nullptr);
  EXPECT_EQ(hive->find("K")->values.size(), static_cast<size_t>(kWriters * kValues));
}

}  // namespace
