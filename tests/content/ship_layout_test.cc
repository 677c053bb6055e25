/*
 * Tests how the one script tree beside an executable is found and turned into a manifest pointer,
 * and that trees from the layout maker pass the full start-up check. resolve_ship_layout fills the
 * manifest and load_startup_artifact then verifies what it points at, so the tests call them in
 * that order. ShippedTree makes a good layout in process, the table of failures builds broken ones
 * by hand, and the last test runs the maker as a command.
 */
#include "content/ship_layout.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "content/script_tree_fixture.h"
#include "content/sha256.h"
#include "support/subprocess.h"

namespace {

const std::string MAKE_SHIP_LAYOUT = testing_support::build_path("tools/ship_layout/make_ship_layout");
const std::string PLIM_DEMO_DIR = testing_support::build_path("demo");

namespace fs = std::filesystem;
using testing_support::ShippedTree;
using testing_support::TempDir;

// A well-formed folder name of 64 lower-case hex digits, so rows using it get past the name rule
// and fail for another reason.
const std::string kFingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ShipLayout, ResolvesTheOneTreeAndFillsThePointer) {
  ShippedTree t;
  fs::create_directories(t.exe_dir / "resources/script/.old");  // dot folders do not count
  // The file has a valid fingerprint as its name, so its being a file is what keeps it from
  // counting as a second tree.
  std::ofstream(t.exe_dir / "resources/script" / kFingerprint) << "a file does not count";
  PlimManifest manifest;
  // The caller chooses the entry; resolving copies it into script_artifact_entry, checked below.
  manifest.script_entry = "main.js";
  std::string error;
  // The appended "." and empty part give the folder an untidy spelling, while the paths expected
  // below have none of it, so the resolver must normalise its input.
  ASSERT_TRUE(resolve_ship_layout(t.exe_dir / "." / "", &manifest, &error)) << error;
  const auto& p = manifest.script_artifact;
  EXPECT_TRUE(p.has_script_artifact);
  EXPECT_EQ(p.script_fingerprint, t.tree.filename().string());
  EXPECT_EQ(p.script_artifact_root, t.tree);
  EXPECT_EQ(p.script_receipt_path, t.tree / "receipt.json");
  // The receipt digest is taken from the file on disk at resolve time.
  EXPECT_EQ(p.script_receipt_sha256, sha256_file_hex(t.tree / "receipt.json"));
  EXPECT_EQ(p.script_artifact_generation, 1u);
  EXPECT_EQ(p.script_artifact_entry, "main.js");
  // Resolving leaves the entry digest empty; the fingerprint from the folder name is what pins the
  // tree.
  EXPECT_EQ(p.script_entry_sha256, "");
  EXPECT_EQ(manifest.artifact_contract, 2u);
  EXPECT_EQ(manifest.artifact_layout, "ship");
  EXPECT_FALSE(resolve_ship_layout(t.exe_dir, nullptr, &error));
}

TEST(ShipLayout, Rows) {
  using Setup = std::function<void(const fs::path& scripts)>;
  // Returns a set-up step that makes a non-empty folder. The name is captured by value because the
  // returned lambda outlives this call's argument.
  const auto folder = [](const std::string& name) {
    return [name](const fs::path& s) { fs::create_directories(s / name / "x"); };
  };
  // Rows follow the resolver's steps: the scripts folder must exist, exactly one tree must be in
  // it, its name must be a fingerprint, and its receipt must be readable. A 63-digit name is
  // therefore counted as a tree first and refused for its name afterwards.
  const std::pair<Setup, std::string> rows[] = {
      {nullptr, "ship layout missing verified script tree: <scripts>"},
      {[](const fs::path& s) { fs::create_directories(s); }, "ship layout expects exactly one verified script tree under <scripts>, found 0"},
      {[](const fs::path& s) {
         fs::create_directories(s);
         std::ofstream(s / kFingerprint) << "";
       },
       "ship layout expects exactly one verified script tree under <scripts>, found 0"},
      {[&](const fs::path& s) {
         folder(kFingerprint)(s);
         folder(std::string(64, 'f'))(s);
       },
       "ship layout expects exactly one verified script tree under <scripts>, found 2"},
      {folder(std::string(63, 'a')), "ship script tree directory must be a lowercase SHA-256 fingerprint"},
      {folder("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"),
       "ship script tree directory must be a lowercase SHA-256 fingerprint"},
      {folder(kFingerprint), "ship layout cannot read script receipt: <tree>/receipt.json (UI generation path is "
                             "missing/unreadable: <tree>/receipt.json (win32=2))"},
      {[](const fs::path& s) {
         fs::create_directories(s / kFingerprint);
         // One byte more than the 1048576 allowed, so the size alone causes the refusal.
         std::ofstream(s / kFingerprint / "receipt.json") << std::string(1048577, ' ');
       },
       "ship layout cannot read script receipt: <tree>/receipt.json (UI receipt exceeds 1048576 bytes: "
       "<tree>/receipt.json)"},
      {[](const fs::path& s) {  // a link to a folder counts in the scan, then fails the read
         // The leading dot keeps the real folder out of the count; otherwise the row would fail
         // with two trees found.
         fs::create_directories(s / ".real");
         std::ofstream(s / ".real/receipt.json") << "{}";
         fs::create_directory_symlink(s / ".real", s / kFingerprint);
       },
       "ship layout cannot read script receipt: <tree>/receipt.json (UI generation root must not be a reparse "
       "point: <tree>)"},
  };
  for (const auto& [setup, expected] : rows) {
    TempDir dir;
    const fs::path scripts = dir / "resources/script";
    if (setup) setup(scripts);
    std::string message = expected;
    // The temporary folder is known only at run time, so the expected texts carry tags. The
    // replacement repeats until no tag is left, since <tree> occurs twice in the receipt messages;
    // this ends because the paths do not contain the tags.
    for (const auto& [tag, value] : {std::pair<std::string, std::string>{"<scripts>", scripts.string()},
                                     {"<tree>", (scripts / kFingerprint).string()}})
      for (auto at = message.find(tag); at != std::string::npos; at = message.find(tag)) message.replace(at, tag.size(), value);
    PlimManifest manifest;
    std::string error;
    EXPECT_FALSE(resolve_ship_layout(dir.path(), &manifest, &error));
    EXPECT_EQ(error, message);
    // A failed resolve must leave the manifest as it was: no pointer, and the contract still at
    // its initial 1 and not the 2 of a resolved layout.
    EXPECT_FALSE(manifest.script_artifact.has_script_artifact);
    EXPECT_EQ(manifest.artifact_contract, 1u);
  }
}

// The build's demo: the maker command's output beside a copy of the executable.
TEST(ShipLayout, DemoLayoutVerifies) {
  PlimManifest manifest;
  std::string error;
  // script_entry is not set here, so the main.js found below comes from the manifest's default.
  ASSERT_TRUE(resolve_ship_layout(PLIM_DEMO_DIR, &manifest, &error)) << error;
  StartupArtifact artifact;
  ASSERT_TRUE(load_startup_artifact(manifest, &artifact, &error)) << error;
  EXPECT_EQ(artifact.entry, "main.js");
  EXPECT_TRUE(fs::is_regular_file(fs::path(PLIM_DEMO_DIR) / "plim"));
}

TEST(ShipLayout, MakerCommand) {
  TempDir dir;
  dir.write("src/app.js", "console.log(1);\n");
  dir.write("src/app.js.map", "{}");
  dir.write("src/assets/logo.svg", "<svg/>");
  auto result = testing_support::run_process({MAKE_SHIP_LAYOUT, (dir / "src").string(), (dir / "app").string(),
                                              "--entry", "app.js"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  PlimManifest manifest;
  // Has to match the --entry given to the command, since the resolver takes the entry name from
  // the manifest.
  manifest.script_entry = "app.js";
  std::string error;
  ASSERT_TRUE(resolve_ship_layout(dir / "app", &manifest, &error)) << error;
  // Standard output is exactly the tree's path and a newline, so another program can use it
  // directly.
  EXPECT_EQ(result.out, manifest.script_artifact.script_artifact_root.string() + "\n");
  StartupArtifact artifact;
  EXPECT_TRUE(load_startup_artifact(manifest, &artifact, &error)) << error;

  // Without --entry the command looks for main.js, which this source folder does not have.
  result = testing_support::run_process({MAKE_SHIP_LAYOUT, (dir / "src").string(), (dir / "app").string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "make_ship_layout: no entry script main.js\n");
}

}  // namespace
