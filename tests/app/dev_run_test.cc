/*
 * Checks development runs on real files: where the host ready marker belongs, what the start
 * prepares or refuses, and how the marker is written. Each manifest is built in memory, mostly
 * through instance(), and apart from the pure path table its folders lie in a fresh temporary
 * folder. The functions under test report through the log, so the tests compare captured log text
 * as well as the files left behind; a reworded message fails them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app/dev_run.h"
#include "app_test_helpers.h"
#include "common/plim_manifest.h"
#include "content/sha256.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing_support::read_file;

namespace {

// Leaving out state_dir makes the marker path depend on data_root alone; a state_dir that is given
// takes precedence over it.
PlimManifest instance(const fs::path& data_root, const fs::path& state_dir = {}) {
  PlimManifest m;
  m.dev_instance.present = true;
  m.dev_instance.data_root = data_root;
  m.dev_instance.state_dir = state_dir;
  return m;
}

TEST(DevRun, MarkerPath) {
  struct Case {
    const char* name;
    bool dev;
    bool present;
    const char* data_root;
    const char* state_dir;
    const char* path;
  };
  // The marker lies in a run folder beside the chosen folder, not inside it: /x/instance/state
  // gives /x/instance/run/host.ready.json. An empty path means that no marker applies.
  const Case cases[] = {
      {"state folder", true, true, "/dev/inst/data", "/x/instance/state", "/x/instance/run/host.ready.json"},
      {"data folder when no state folder", true, true, "/dev/inst/data", "", "/dev/inst/run/host.ready.json"},
      {"neither folder", true, true, "", "", ""},
      {"not a development run", false, true, "/dev/inst/data", "", ""},
      {"no instance data", true, false, "/dev/inst/data", "", ""},
  };
  for (const Case& c : cases) {
    PlimManifest m = instance(c.data_root, c.state_dir);
    // instance() sets present to true, so the case's own value has to be written afterwards.
    m.dev_instance.present = c.present;
    EXPECT_EQ(host_ready_marker_path(m, c.dev), fs::path(c.path)) << c.name;
  }
}

TEST(DevRun, StartUpChecks) {
  testing_support::TempDir dir;
  {
    app_testing::LogLines log;
    PlimManifest m;
    EXPECT_FALSE(prepare_dev_run(&m));
    EXPECT_EQ(log.text(), "error [PlimApp] --dev requires canonical manifest.dev instance data\n");
  }
  {
    app_testing::LogLines log;
    // A plain file stands where a parent folder is needed, so creating blocker/data fails whatever
    // rights the user has.
    dir.write("blocker", "");
    PlimManifest m = instance(dir / "blocker" / "data");
    EXPECT_FALSE(prepare_dev_run(&m));
    EXPECT_THAT(log.text(), HasSubstr("error [PlimApp] cannot create dev data_root " + (dir / "blocker/data").string() + ": "));
  }
  {
    const fs::path stale = dir.write("inst/run/host.ready.json", "{}");
    // The two folders have different parents on purpose: the stale marker is found only through
    // the state folder, since data_root alone would lead to inst/deep/run.
    PlimManifest m = instance(dir / "inst" / "deep" / "data", dir / "inst" / "state");
    EXPECT_TRUE(prepare_dev_run(&m));
    EXPECT_TRUE(fs::is_directory(dir / "inst/deep/data"));
    EXPECT_FALSE(fs::exists(stale)) << "a marker of an earlier run is removed";
  }
}

TEST(DevRun, WritesTheMarkerThroughATemporaryFile) {
  testing_support::TempDir dir;
  const fs::path manifest_file = dir.write("manifest.json", "{\"name\":\"x\"}");
  const PlimManifest m = instance(dir / "inst" / "data");
  const fs::path marker = dir / "inst/run/host.ready.json";
  // A marker from another process is already in place, so the write has to replace it and not just
  // create a file.
  dir.write("inst/run/host.ready.json", "{\"pid\":1}");
  app_testing::LogLines log;
  write_host_ready_marker(m, true, manifest_file);
  const std::string text = read_file(marker);
  // The pattern fixes the order of the keys and a UTC time in whole seconds; the parsed values are
  // compared below.
  EXPECT_THAT(text, MatchesRegex("\\{\"manifest_sha256\":\"[0-9a-f]{64}\",\"pid\":[0-9]+,"
                                 "\"ready_at\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\",\"schema\":1\\}"));
  const auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["manifest_sha256"], sha256_file_hex(manifest_file));
  EXPECT_EQ(doc["pid"], getpid());
  EXPECT_EQ(log.text(), "info [PlimApp] host ready: " + marker.string() + "\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(marker.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left";
}

TEST(DevRun, MarkerFailuresOnlyLog) {
  struct Case {
    const char* name;
    bool dev;
    bool manifest_readable;
    bool run_folder_blocked;
    const char* line;  // a prefix; "@" stands for the temporary folder
  };
  const Case cases[] = {
      {"not a development run", false, true, false, ""},
      {"manifest unreadable", true, false, false, "error [PlimApp] cannot hash manifest @/missing.json; host ready marker skipped"},
      {"folder cannot be created", true, true, true, "warning [PlimApp] cannot create @/inst/run: "},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    const fs::path manifest_file = c.manifest_readable ? dir.write("manifest.json", "{}") : dir / "missing.json";
    if (c.run_folder_blocked) dir.write("inst/run", "a file");
    app_testing::LogLines log;
    write_host_ready_marker(instance(dir / "inst" / "data"), c.dev, manifest_file);
    std::string line = c.line;
    if (const size_t at = line.find('@'); at != std::string::npos) line.replace(at, 1, dir.path().string());
    // Silence is compared exactly, while a prefix passes when rfind with start 0 returns 0, which
    // leaves the system's own error text open.
    if (line.empty()) {
      EXPECT_EQ(log.text(), "") << c.name;
    } else {
      EXPECT_EQ(log.text().rfind(line, 0), 0u) << c.name << ": " << log.text();
    }
    // This also holds when a plain file blocks the name, so one check fits all three cases.
    EXPECT_FALSE(fs::is_directory(dir / "inst/run")) << c.name;
  }
}

}  // namespace
