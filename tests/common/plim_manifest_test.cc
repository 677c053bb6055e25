/*
 * Checks the values of an untouched manifest and two decisions based on one: whether a permission
 * is granted and which URL the window opens first. The expected defaults are written out, so
 * changing one in the manifest must be matched here.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/plim_manifest.h"

namespace {

TEST(PlimManifest, DefaultsDescribeTheDefaultApplication) {
  const PlimManifest m;
  EXPECT_EQ(m.artifact_contract, 1u);
  EXPECT_EQ(m.id, "com.plim.app");
  EXPECT_EQ(m.name, "PlimApp");
  EXPECT_EQ(m.window.title, "PlimApp");
  EXPECT_EQ(m.version, "0.1.0");
  EXPECT_EQ(m.ui_entry, "app://index.html");
  EXPECT_EQ(m.script_entry, "main.js");
  EXPECT_EQ(m.script_root_path, ".");
  EXPECT_EQ(m.window.width, 960);
  EXPECT_EQ(m.window.height, 640);
  EXPECT_TRUE(m.window.resizable);
  EXPECT_EQ(m.window.title_bar_theme, "auto");
  EXPECT_TRUE(m.allow_multiple_instances);
  EXPECT_FALSE(m.devtools);
  EXPECT_EQ(m.ui_backend, 0u);
  EXPECT_EQ(m.script_backend, 0u);
  EXPECT_EQ(m.permissions, (std::unordered_set<std::string>{"app:*", "window:*"}));
  // Taken from the process at run time, so it varies with where the tests are started.
  EXPECT_EQ(m.working_directory, std::filesystem::current_path());
  EXPECT_FALSE(m.dev_instance.present);
  EXPECT_FALSE(m.script_artifact.has_script_artifact);
}

// A wildcard covers the part before the first colon: "a:*" grants "a:b:c", but "a:b:*" does not,
// and "fs:*" does not grant a bare "fs". "all" and "*" grant everything, an empty requirement
// needs no grant, and case matters.
TEST(PlimManifest, PermissionGranted) {
  struct Case {
    std::unordered_set<std::string> grants;
    std::string required;
    bool granted;
  };
  const std::unordered_set<std::string> defaults{"app:*", "window:*"};
  const Case cases[] = {
      {defaults, "window:setTitle", true},
      {defaults, "fs:read", false},
      {defaults, "", true},
      {{}, "", true},
      {{}, "app:getName", false},
      {{"all"}, "anything:at:all", true},
      {{"*"}, "fs", true},
      {{"fs"}, "fs", true},
      {{"fs:*"}, "fs", false},
      {{"fs:*"}, "fs:read", true},
      {{"a:*"}, "a:b:c", true},
      {{"a:b:*"}, "a:b:c", false},
      {{":*"}, ":x", true},
      {{"FS:*"}, "fs:read", false},
      {{"fs:read"}, "fs:read", true},
      {{"fs:read"}, "fs:*", false},
  };
  for (const auto& c : cases) {
    PlimManifest m;
    m.permissions = c.grants;
    EXPECT_EQ(permission_granted(m, c.required), c.granted) << "requirement '" << c.required << "'";
  }
}

TEST(PlimManifest, SelectStartUrl) {
  PlimManifest m;
  m.dev_url = "http://manifest-dev";
  // The last argument wins over everything. After it come the development URL from the options,
  // then the manifest's, both of which need the flag to be true.
  EXPECT_EQ(select_start_url(m, true, "http://opt-dev", "ui.html"), "ui.html");
  EXPECT_EQ(select_start_url(m, true, "http://opt-dev", ""), "http://opt-dev");
  EXPECT_EQ(select_start_url(m, true, "", ""), "http://manifest-dev");
  EXPECT_EQ(select_start_url(m, false, "http://opt-dev", ""), "app://index.html");
  m.dev_instance.ui_generation_root = "/ui/gen";
  EXPECT_EQ(select_start_url(m, true, "http://opt-dev", ""), "app://index.html");
  m.ui_entry.clear();
  EXPECT_EQ(select_start_url(m, false, "", ""), "app://index.html");
  m.ui_entry = "app://other.html";
  EXPECT_EQ(select_start_url(m, false, "", ""), "app://other.html");
}

}  // namespace
