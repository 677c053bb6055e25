/*
 * Tests the environment record that scripts read through __native_webApiEnv: the app id, the
 * storage root and the system theme. The storage root comes from environment variables, so
 * ScopedEnv puts them into a known state for a scope and restores them afterwards. The second test
 * follows the whole path, from a config file registered in the embedded file system through
 * ConfigMgr to the object a script receives; the config has to be loaded before the record is
 * installed.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>
#include <stdlib.h>

#include <map>
#include <optional>

#include "config/config_mgr.h"
#include "content/vfs.h"
#include "engine_fixture.h"
#include "engine/web_api_env.h"

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Sets (or, with no value, unsets) environment variables for one scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(const Env& vars) {
    for (const auto& [name, value] : vars) {
      // The old value is copied before the variable changes, since the pointer from getenv may not
      // survive setenv. A variable that was absent is saved as nullopt, so the destructor unsets
      // it and does not leave it empty.
      const char* old = getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }

 private:
  Env saved_;
};

TEST(WebApiEnv, StorageRootFollowsTheDataFolders) {
  struct Case {
    Env env;
    std::string root;
  };
  const std::nullopt_t unset = std::nullopt;
  // The first usable folder wins, in the order LOCALAPPDATA, APPDATA, XDG_DATA_HOME, then
  // .local/share below the home directory. An empty value counts as unset, and the relative
  // XDG_DATA_HOME "x" is passed over. A trailing slash is not doubled, and non-ASCII bytes go
  // through unchanged.
  const Case cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"APPDATA", "/a"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/l/sorn-app/webstorage"},
      {{{"LOCALAPPDATA", ""}, {"APPDATA", "/a"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/a/sorn-app/webstorage"},
      {{{"LOCALAPPDATA", unset}, {"APPDATA", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/sorn-app/webstorage"},
      {{{"LOCALAPPDATA", unset}, {"APPDATA", unset}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.local/share/sorn-app/webstorage"},
      // Without HOME, the account's home in the password database.
      {{{"LOCALAPPDATA", unset}, {"APPDATA", unset}, {"XDG_DATA_HOME", unset}, {"HOME", ""}},
       std::string(getpwuid(geteuid())->pw_dir) + "/.local/share/sorn-app/webstorage"},
      {{{"LOCALAPPDATA", unset}, {"APPDATA", unset}, {"XDG_DATA_HOME", "x"}, {"HOME", "/h"}},
       "/h/.local/share/sorn-app/webstorage"},
      {{{"LOCALAPPDATA", "/d\xC3\xA9j\xC3\xA0/"}, {"HOME", "/h"}}, "/d\xC3\xA9j\xC3\xA0/sorn-app/webstorage"},
  };
  for (const auto& c : cases) {
    // Restored at the end of each round, so a variable that one case sets does not leak into the
    // next.
    ScopedEnv env(c.env);
    EXPECT_EQ(build_web_api_env().storageRoot, c.root) << c.root;
  }
}

TEST(WebApiEnv, ScriptsReadTheRecord) {
  static const char config[] = R"({"app":{"id":"com.example.notes"}})";
  // The size leaves out the literal's terminating NUL, which is not part of the JSON.
  const vfs::EmbeddedFile row{".yelt/runtime.json", reinterpret_cast<const unsigned char*>(config), sizeof config - 1,
                              nullptr, 0};
  vfs::Vfs::GetInstance()->register_entries(&row, 1);
  ASSERT_TRUE(ConfigMgr::GetInstance()->LoadRuntimeConfig());
  ScopedEnv env({{"LOCALAPPDATA", std::nullopt}, {"APPDATA", "/data"}});

  engine_testing::EngineLogCapture log;
  engine_testing::Engine e;
  // A global of this name is overwritten, so the script below must find a function and not 'old'.
  e.run("globalThis.__native_webApiEnv = 'old'");
  install_web_api_env(e.context);
  EXPECT_NE(log.text().find("[WebApi] bound __native_webApiEnv (storageRoot=/data/com.example.notes/webstorage)"),
            std::string::npos)
      << log.text();
  // Arguments are ignored and each call makes a new object. The theme depends on the machine, so
  // the test accepts either value.
  EXPECT_EQ(e.run("const env = __native_webApiEnv(1, 2); [env.appId, env.storageRoot, "
                  "['light', 'dark'].includes(env.systemTheme), __native_webApiEnv() !== env].join()"),
            "com.example.notes,/data/com.example.notes/webstorage,true,true");
  // A null context is accepted.
  install_web_api_env(nullptr);
}

}  // namespace
