/*
 * Builds real file trees in temporary folders, changes one thing and checks that verification
 * notices it. A manifest's pointer gives the digest of receipt.json, and the receipt lists the
 * path and digest of each file, so a change to either level has to show. The script tests go
 * through ShippedTree and verify_artifact_tree, the last one through verify_ui_generation. The
 * trees need a POSIX file system with links, FIFOs and permission bits.
 */
#include "content/artifact_tree.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "content/script_tree_fixture.h"
#include "content/sha256.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ShippedTree;
using testing_support::TempDir;

// Rewrites a sealed file and seals it again (works without root's override too).
void rewrite(const fs::path& file, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
  // The write bit is taken away again below; otherwise the read-only rule could be what fails, and
  // not the digest a row is about.
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  // The stream is a temporary, so the text is flushed and the file closed before the next
  // statement seals it.
  std::ofstream(file, std::ios::binary | std::ios::out | mode) << text;
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::remove);
}

TEST(ArtifactTree, MadeTreeVerifiesAndHandsOutTheEntry) {
  ShippedTree t;
  StartupArtifact artifact;
  ASSERT_EQ(t.load_error(&artifact), "");
  EXPECT_EQ(artifact.root, t.tree);
  EXPECT_EQ(artifact.entry_path, t.tree / "main.js");
  EXPECT_EQ(artifact.entry, "main.js");
  // 26 is the length of the text, with its final newline and without the terminating null.
  EXPECT_EQ(artifact.entry_sha256, sha256_hex("export function init() {}\n", 26));
  EXPECT_EQ(artifact.fingerprint, t.tree.filename().string());
  EXPECT_EQ(artifact.generation, 1u);
}

TEST(ArtifactTree, TreeMustHoldExactlyTheListedFiles) {
  using Change = std::function<void(const fs::path& tree)>;
  // Listed files are looked at before the tree is walked. In the row that swaps util.js for a
  // link, util.js.real is an unlisted file as well, but the link is reported. Links are refused
  // even when they lead to a place inside the tree, and lib/up would send a walk that followed it
  // round in circles. Just the top receipt.json is exempt from the list, so lib/receipt.json is
  // extra. Empty folders do not count.
  const std::pair<Change, std::string> rows[] = {
      {[](const fs::path& t) { std::ofstream(t / "extra.txt") << "x"; },
       "artifact tree file set differs from receipt; extra=extra.txt"},
      {[](const fs::path& t) { std::ofstream(t / "lib/receipt.json") << "{}"; },
       "artifact tree file set differs from receipt; extra=lib/receipt.json"},
      {[](const fs::path& t) { fs::remove(t / "lib/util.js"); },
       "UI generation path is missing/unreadable: <tree>/lib/util.js (win32=2)"},
      {[](const fs::path& t) { fs::create_symlink(t / "main.js", t / "link.js"); },
       "UI generation contains a reparse point: <tree>/link.js"},
      {[](const fs::path& t) { fs::create_directory_symlink(t / "lib", t / "lib2"); },
       "UI generation contains a reparse point: <tree>/lib2"},
      {[](const fs::path& t) { fs::create_directory_symlink(t, t / "lib/up"); },
       "UI generation contains a reparse point: <tree>/lib/up"},
      {[](const fs::path& t) { mkfifo((t / "pipe").c_str(), 0444); },
       "UI generation contains a non-regular file: <tree>/pipe"},
      {[](const fs::path& t) {
         fs::remove(t / "lib/util.js");
         // Opening a FIFO for reading normally waits for a writer, so the file type has to be
         // checked without such an open or this row would hang.
         mkfifo((t / "lib/util.js").c_str(), 0444);
       },
       "UI artifact is not a physical regular file: <tree>/lib/util.js"},
      {[](const fs::path& t) {
         // The content reached through the link is unchanged and its digest would still match; the
         // link alone is the reason to refuse.
         fs::rename(t / "lib/util.js", t / "util.js.real");
         fs::create_symlink(t / "util.js.real", t / "lib/util.js");
       },
       "UI generation path must not cross a reparse point: <tree>/lib/util.js"},
      {[](const fs::path& t) { rewrite(t / "lib/util.js", "export const x = 2;\n"); },
       "artifact SHA-256 mismatch: lib/util.js"},
      {[](const fs::path& t) { rewrite(t / "receipt.json", " ", std::ios::app); },
       "artifact receipt content SHA-256 does not match pointer"},
      {[](const fs::path& t) { fs::permissions(t / "lib/util.js", fs::perms::group_write, fs::perm_options::add); },
       "verified artifact is not read-only: <tree>/lib/util.js"},
      {[](const fs::path& t) { fs::create_directories(t / "empty/deeper"); }, ""},
  };
  for (const auto& [change, expected] : rows) {
    // A new tree for each row, as the changes are not undone.
    ShippedTree t;
    change(t.tree);
    std::string message = expected;
    // The folder differs on each run, so the expected text holds a six-character "<tree>" that is
    // replaced here.
    if (const auto at = message.find("<tree>"); at != std::string::npos) message.replace(at, 6, t.tree.string());
    EXPECT_EQ(t.load_error(), message);
  }
}

TEST(ArtifactTree, PointerRules) {
  ShippedTree t;
  const auto& pointer = t.manifest.script_artifact;
  const std::string sha = pointer.script_receipt_sha256;
  // Paths are normalised before they are compared, so "lib/.." and "./receipt.json" pass, but a
  // relative root is refused even though it leads to the same folder. The receipt's name is
  // case-sensitive. An uppercase digest is refused for its form.
  const std::tuple<fs::path, fs::path, std::string, std::string> rows[] = {
      {t.tree, t.tree / "receipt.json", sha, ""},
      {t.tree / "lib/..", t.tree / "./receipt.json", sha, ""},
      {fs::relative(t.tree), fs::relative(t.tree) / "receipt.json", sha, "artifact receipt must equal <root>/receipt.json"},
      {t.tree, t.tree / "Receipt.json", sha, "artifact receipt must equal <root>/receipt.json"},
      {t.tree, t.tree / "lib/receipt.json", sha, "artifact receipt must equal <root>/receipt.json"},
      {t.tree, t.tree / "receipt.json", std::string(64, 'A'), "artifact receipt pointer is not lowercase SHA-256"},
  };
  for (const auto& [root, receipt, digest, expected] : rows) {
    std::string error;
    const bool ok = verify_artifact_tree(root, receipt, digest, {1, true}, nullptr, &error);
    EXPECT_EQ(ok ? "" : error, expected) << root << " " << receipt;
  }
  std::string error;
  // Path and digest are right and the receipt is of generation 1, so the pin of 2 is the one thing
  // that can fail.
  EXPECT_FALSE(verify_artifact_tree(t.tree, t.tree / "receipt.json", sha, {2, true}, nullptr, &error));
  EXPECT_EQ(error, "artifact receipt.generation does not match manifest pointer");
}

TEST(ArtifactTree, FileCountLimit) {
  TempDir dir;
  const fs::path root = dir / "many";
  fs::create_directories(root);
  // creat() returns an open descriptor; without the close the loop could run out of them.
  for (size_t i = 0; i < kMaxTreeFiles; ++i) close(creat((root / ("f" + std::to_string(i))).c_str(), 0444));
  std::ofstream(root / "receipt.json");  // the top receipt does not count
  std::set<std::string> found;
  std::string error;
  EXPECT_TRUE(enumerate_ui_generation(root, &found, &error)) << error;
  EXPECT_EQ(found.size(), kMaxTreeFiles);
  std::ofstream(root / "one-more");
  EXPECT_FALSE(enumerate_ui_generation(root, &found, &error));
  EXPECT_EQ(error, "UI generation contains too many files");
  EXPECT_FALSE(enumerate_ui_generation(root / "f0", &found, &error));
  EXPECT_EQ(error, "UI generation root is not a directory: " + (root / "f0").string());
}

TEST(UiGeneration, NeedsATopLevelIndexHtml) {
  PlimManifest manifest;
  // Set beforehand to show that the call clears an old flag even when there is nothing to verify.
  manifest.dev_instance.ui_generation_verified = true;
  std::string error;
  EXPECT_TRUE(verify_ui_generation(&manifest, &error));  // no local generation in use
  EXPECT_FALSE(manifest.dev_instance.ui_generation_verified);
  EXPECT_FALSE(verify_ui_generation(nullptr, &error));
  EXPECT_EQ(error, "manifest is null");

  // The manifest is shared by both rounds: the first leaves the flag true, so the second also
  // shows that a failure resets it. Its index.html is listed in the receipt, but under pages/,
  // which does not count.
  for (const auto& [index_path, expected] : {std::pair<std::string, std::string>{"index.html", ""},
                                             {"pages/index.html", "UI receipt must declare index.html"}}) {
    TempDir dir;
    const fs::path root = dir / "ui";
    dir.write("ui/" + index_path, "<html></html>");
    std::string receipt_sha;
    // The digest returned here goes into the manifest as the pointer below, and the generation of
    // 7 must be the same in both places.
    ASSERT_TRUE(write_tree_receipt(root, "", {}, 7, &receipt_sha, &error)) << error;
    manifest.dev_instance.ui_generation_root = root;
    manifest.dev_instance.ui_receipt_path = root / "receipt.json";
    manifest.dev_instance.ui_receipt_sha256 = receipt_sha;
    manifest.dev_instance.ui_generation = 7;
    const bool ok = verify_ui_generation(&manifest, &error);
    EXPECT_EQ(ok ? "" : error, expected);
    EXPECT_EQ(manifest.dev_instance.ui_generation_verified, expected.empty());
  }
}

}  // namespace
