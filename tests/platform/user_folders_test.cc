#include "platform/folders/user_folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string probe_path() { return testing_support::build_path("tests/platform/user_folders_probe"); }

std::string folders(const std::string& home, const std::string& config, const std::string& data) {
  return "home " + home + "\nhomedir " + home + "\nregistry " + config + "/plim/registry\nprotect " + data +
         "/plim/protect\n";
}

// Each folder follows one rule: an absolute XDG variable, else the home's own folder, the
// home being HOME, else the account's home in the password database.
TEST(UserFolders, OneRuleForEveryFolder) {
  const passwd* self = getpwuid(geteuid());
  ASSERT_NE(self, nullptr);
  const std::string own = self->pw_dir;
  const struct {
    std::vector<std::string> env;
    std::string expected;
  } cases[] = {
      {{"HOME=/h"}, folders("/h", "/h/.config", "/h/.local/share")},
      {{"HOME=/h", "XDG_CONFIG_HOME=/c", "XDG_DATA_HOME=/d"}, folders("/h", "/c", "/d")},
      {{"HOME=/h", "XDG_CONFIG_HOME=c", "XDG_DATA_HOME="}, folders("/h", "/h/.config", "/h/.local/share")},
      {{"HOME=", "XDG_CONFIG_HOME=/c"}, folders(own, "/c", own + "/.local/share")},
      {{}, folders(own, own + "/.config", own + "/.local/share")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"/usr/bin/env", "-i"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.push_back(probe_path());
    const auto run = testing_support::run_process(argv);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.expected) << testing::PrintToString(c.env);
  }
}

// The program started with no environment at all by a user other than root: its state
// goes to the account's home, as the password database gives it, and it can be written
// there. The user is made up for the test, in a password file of a mount namespace of
// its own, with its home in the test's folder.
TEST(UserFolders, WithoutHomeStateGoesToTheAccountsHome) {
  if (geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  testing_support::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directory(home);
  constexpr uid_t kUser = 64999;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
  {
    std::ifstream in("/etc/passwd");
    std::ofstream out(dir / "passwd");
    out << in.rdbuf() << "plim-test:x:" << kUser << ":" << kUser << "::" << home.string() << ":/bin/sh\n";
  }
  const std::string id = std::to_string(kUser);
  const auto run = testing_support::run_process(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
       "mount --bind \"$1\" /etc/passwd && exec setpriv --reuid=" + id + " --regid=" + id +
           " --clear-groups /usr/bin/env -i \"$2\" write",
       "sh", (dir / "passwd").string(), probe_path()});
  if (run.exit_code != 0 && run.err.find("unshare") != std::string::npos)
    GTEST_SKIP() << "no mount namespace here: " << run.err;
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, folders(home.string(), home.string() + "/.config", home.string() + "/.local/share") +
                         "registry-write ok\nprotect-write ok\n");
  EXPECT_TRUE(fs::is_regular_file(home / ".local/share/plim/protect/user.key"));
  EXPECT_FALSE(fs::is_empty(home / ".config/plim/registry"));
}

}  // namespace
