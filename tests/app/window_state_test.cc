/*
 * Checks where the window position is stored, how it is read back and what happens when reading or
 * writing fails. The file is a small JSON object with schema, x and y; each coordinate must lie
 * between -99999 and 99999, a bound that both load and save enforce. A refused load leaves the
 * caller's Position alone, and a refused save leaves the earlier file alone. Unreadable files and
 * implausible positions are logged, while a missing file or another schema is passed over
 * silently.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "webview/window_state.h"
#include "app_test_helpers.h"
#include "common/plim_manifest.h"
#include "support/temp_dir.h"
#include "support/deep_json.h"

namespace fs = std::filesystem;
using PlimWindowState::Position;
using testing_support::read_file;

namespace {

TEST(WindowState, PathIsInTheInstanceDataFolder) {
  PlimManifest m;
  // Without a data root there is no place to store state, and the path is empty. Load and save
  // both answer false for such a path, as later tests check.
  EXPECT_EQ(PlimWindowState::state_file_path(m), fs::path());
  m.dev_instance.data_root = "/data/inst";
  EXPECT_EQ(PlimWindowState::state_file_path(m), fs::path("/data/inst/window-state.json"));
}

TEST(WindowState, Load) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    bool ok;
    Position position;
    const char* warning;  // "@" stands for the file's path
  };
  // The largest row holds 2^64-1. Converted to a signed 64-bit number it would become -1 and pass
  // the range check, so the range has to be judged on the unsigned value, which the warning also
  // prints in full.
  const Case cases[] = {
      {"missing file", nullptr, false, {}, ""},
      {"array", "[1,2]", false, {}, "warning [PlimWindowState] ignoring unreadable state file: @"},
      {"truncated", "{\"schema\":1,\"x\":", false, {}, "warning [PlimWindowState] ignoring unreadable state file: @"},
      {"other schema", "{\"schema\":2,\"x\":1,\"y\":1}", false, {}, ""},
      {"schema as text", "{\"schema\":\"1\",\"x\":1,\"y\":1}", false, {}, ""},
      {"fraction", "{\"schema\":1,\"x\":1.5,\"y\":2}", false, {}, ""},
      {"no y", "{\"schema\":1,\"x\":1}", false, {}, ""},
      {"out of range", "{\"schema\":1,\"x\":100000,\"y\":0}", false, {},
       "warning [PlimWindowState] ignoring implausible position 100000,0"},
      {"beyond 64 bits signed", "{\"schema\":1,\"x\":18446744073709551615,\"y\":0}", false, {},
       "warning [PlimWindowState] ignoring implausible position 18446744073709551615,0"},
      {"edges", "{\"schema\":1,\"x\":-99999,\"y\":99999}", true, {-99999, 99999}, ""},
      {"extra members", "{\"y\":7,\"note\":\"hi\",\"x\":-3,\"schema\":1}", true, {-3, 7}, ""},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    const fs::path path = dir / "window-state.json";
    if (c.content) dir.write("window-state.json", c.content);
    app_testing::LogLines log;
    // Start values that no row contains: if a failed load wrote even one coordinate, the
    // comparison below would notice.
    Position out{42, 43};
    EXPECT_EQ(PlimWindowState::load(path, &out), c.ok) << c.name;
    EXPECT_EQ(out, c.ok ? c.position : Position(42, 43)) << c.name;
    std::string warning = c.warning;
    if (const size_t at = warning.find('@'); at != std::string::npos) warning.replace(at, 1, path.string());
    EXPECT_EQ(log.text(), warning.empty() ? "" : warning + "\n") << c.name;
  }
  Position out{};
  EXPECT_FALSE(PlimWindowState::load({}, &out));
  testing_support::TempDir dir;
  fs::create_directory(dir / "window-state.json");
  EXPECT_FALSE(PlimWindowState::load(dir / "window-state.json", &out)) << "a folder is no state file";
}

TEST(WindowState, DeepFileIsUnreadable) {
  // The outer object is one level itself, hence depth - 1 arrays inside it. The schema and
  // coordinates are valid, so nesting alone decides the outcome.
  for (const auto& c : testing_support::kDepthCases) {
    testing_support::TempDir dir;
    const fs::path path =
        dir.write("window-state.json", "{\"schema\":1,\"x\":3,\"y\":4,\"note\":" +
                                           testing_support::nested_arrays(c.depth - 1) + "}");
    Position out{42, 43};
    EXPECT_EQ(PlimWindowState::load(path, &out), c.accepted) << c.depth;
  }
}

TEST(WindowState, SaveWritesFiveLinesAndRoundTrips) {
  testing_support::TempDir dir;
  // Neither "inst" nor "data" exists yet; save has to create both.
  const fs::path path = dir / "inst" / "data" / "window-state.json";
  ASSERT_TRUE(PlimWindowState::save(path, {99999, -12}));
  EXPECT_EQ(read_file(path), "{\n  \"schema\": 1,\n  \"x\": 99999,\n  \"y\": -12\n}\n");
  Position out{};
  ASSERT_TRUE(PlimWindowState::load(path, &out));
  EXPECT_EQ(out, Position(99999, -12));

  // One step beyond each end of the range. The file must come through unchanged, so a refused
  // position may not truncate it first.
  EXPECT_FALSE(PlimWindowState::save(path, {100000, 0}));
  EXPECT_FALSE(PlimWindowState::save(path, {0, -100000}));
  EXPECT_EQ(read_file(path), "{\n  \"schema\": 1,\n  \"x\": 99999,\n  \"y\": -12\n}\n") << "unchanged";
  EXPECT_FALSE(PlimWindowState::save({}, {1, 1}));
}

TEST(WindowState, FailedSaveKeepsTheOldFile) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*prepare)(const testing_support::TempDir& dir);
    const char* warning;  // a prefix
    const char* kept;     // the path that must be unchanged
  };
  const Case cases[] = {
      // The target is a folder with content: the rename cannot replace it.
      {"cannot publish", [](const testing_support::TempDir& d) { d.write("data/window-state.json/keep", "old"); },
       "warning [PlimWindowState] cannot publish state file: ", "data/window-state.json/keep"},
      {"cannot create the folder", [](const testing_support::TempDir& d) { d.write("data", "old"); },
       "warning [PlimWindowState] cannot create state dir: ", "data"},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    c.prepare(dir);
    app_testing::LogLines log;
    EXPECT_FALSE(PlimWindowState::save(dir / "data" / "window-state.json", {1, 2})) << c.name;
    // rfind with start 0 can match at the beginning alone, which makes this a prefix check. The
    // rest of the line is left open.
    EXPECT_EQ(log.text().rfind(c.warning, 0), 0u) << c.name << ": " << log.text();
    EXPECT_EQ(read_file(dir / c.kept), "old") << c.name;
    // In the second row "data" is a regular file; exists answers false for a path below it and
    // does not throw.
    EXPECT_FALSE(fs::exists(dir / "data" / "window-state.json.tmp")) << c.name;
  }
}

}  // namespace
