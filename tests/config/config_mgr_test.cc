/*
 * Drives the process-wide ConfigMgr through the embedded file table: a test registers a text,
 * calls LoadRuntimeConfig and reads the accessors back. All tests share one singleton and one
 * table, so state carries over from test to test. The first test has to run before the others,
 * because it looks at the instance before any configuration is registered.
 */
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config_mgr.h"
#include "content/vfs.h"
#include "support/deep_json.h"

namespace {

void register_runtime_config(const char* text) {
  // Each text lives for the whole process, as embedded data does.
  const vfs::EmbeddedFile row{".yelt/runtime.json", reinterpret_cast<const unsigned char*>(text),
                              std::char_traits<char>::length(text), nullptr, 0};
  // Registering the same path again is how a test swaps the configuration: the next
  // LoadRuntimeConfig is expected to read the newest text.
  vfs::Vfs::GetInstance()->register_entries(&row, 1);
}

// This binary embeds no runtime configuration, so the first instance fails to load.
TEST(ConfigMgr, LoadsOnlyFromTheEmbeddedFiles) {
  ConfigMgr* mgr = ConfigMgr::GetInstance();
  EXPECT_TRUE(mgr->load_failed);
  EXPECT_EQ(mgr->GetConfig(), nlohmann::json::object());
  EXPECT_EQ(mgr->GetAppId(), "");
  EXPECT_EQ(mgr->GetScriptRootPath(), "dist");
  EXPECT_EQ(mgr->GetEngineVersion(), "14131968");
  EXPECT_TRUE(mgr->source_path.empty());

  register_runtime_config(R"({"app":{"id":"com.x"},"script":{"root":{"path":"scripts"}}})");
  EXPECT_TRUE(mgr->LoadRuntimeConfig());
  EXPECT_TRUE(mgr->load_failed) << "a failed load is never forgotten";
  EXPECT_EQ(mgr->GetAppId(), "com.x");
  EXPECT_EQ(mgr->GetScriptRootPath(), "scripts");

  register_runtime_config("{ not json");
  // A failed load also drops the values of the load before it, so "com.x" must not survive here.
  EXPECT_FALSE(mgr->LoadRuntimeConfig());
  EXPECT_EQ(mgr->GetConfig(), nlohmann::json::object());

  register_runtime_config("// comment\n{}");
  EXPECT_FALSE(mgr->LoadRuntimeConfig()) << "comments are not JSON";
  EXPECT_TRUE(mgr->before_init());
}

TEST(ConfigMgr, DeepConfigIsAParseError) {
  ConfigMgr* mgr = ConfigMgr::GetInstance();
  for (const auto& c : testing_support::kDepthCases) {
    // Embedded texts live for the whole process; a deque never moves what it holds.
    static std::deque<std::string> texts;
    // The outer object is itself one level, hence depth - 1 arrays: a depth of 1000 is the object
    // plus 999 arrays.
    texts.push_back(R"({"app":{"id":"com.deep"},"x":)" + testing_support::nested_arrays(c.depth - 1) + "}");
    register_runtime_config(texts.back().c_str());
    EXPECT_EQ(mgr->LoadRuntimeConfig(), c.accepted) << c.depth;
    EXPECT_EQ(mgr->GetAppId(), c.accepted ? "com.deep" : "") << c.depth;
  }
}

TEST(ConfigMgr, AccessorsTolerateAnyShape) {
  ConfigMgr* mgr = ConfigMgr::GetInstance();
  struct Case {
    const char* text;
    const char* app_id;
    const char* root;
  };
  // Any valid JSON loads, whatever its shape; a member of the wrong type reads as its default. An
  // empty path is still a string, so the last row yields "" and not "dist".
  const Case cases[] = {
      {"[1,2]", "", "dist"},
      {R"({"app":{"id":""}})", "", "dist"},
      {R"({"app":"com.x","script":{"root":"src"}})", "", "dist"},
      {R"({"app":{"id":5},"script":{"root":{"path":3}}})", "", "dist"},
      {R"({"app":{"id":"a.b"},"script":{"root":{"path":""}}})", "a.b", ""},
  };
  for (const auto& c : cases) {
    register_runtime_config(c.text);
    ASSERT_TRUE(mgr->LoadRuntimeConfig()) << c.text;
    EXPECT_EQ(mgr->GetAppId(), c.app_id) << c.text;
    EXPECT_EQ(mgr->GetScriptRootPath(), c.root) << c.text;
    EXPECT_EQ(mgr->GetEngineVersion(), "14131968");
  }
}

TEST(ConfigMgr, ExecutableDirectoryIsThisBinarysFolder) {
  // Holds while the test binary is named config_tests, and needs Linux's /proc.
  EXPECT_EQ(std::filesystem::path(executable_directory()) / "config_tests",
            std::filesystem::read_symlink("/proc/self/exe"));
}

}  // namespace
