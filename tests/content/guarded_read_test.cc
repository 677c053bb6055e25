/*
 * Exercises the text rules for artifact paths, digests and JSON keys, then the guarded measuring
 * and reading of real files in a temporary tree. Expected results are exact error texts, so
 * rewording a message means changing it here too. Tree::measure_error turns a measurement into
 * such a text, with an empty string for success. The interference test installs a process-wide
 * probe and passes it the current row through g_interference, so the row must be set before the
 * measurement and the probe removed afterwards.
 */
#include "content/guarded_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "content/artifact_receipt.h"
#include "content/sha256.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(ArtifactText, SafePathRule) {
  // Dots are refused as whole segments, not as characters: ".hidden/x" and "a/.b" pass while "./a"
  // and ".." fail. "c:x" fails without any slash, so the drive form alone is enough to refuse it.
  const std::pair<const char*, bool> cases[] = {
      {"main.js", true},        {"lib/a.b.js", true},  {".hidden/x", true}, {"a/.b", true},
      {"Ünï cödé/ä b.js", true}, {"", false},          {"/abs", false},     {"a//b", false},
      {"a/", false},            {"./a", false},        {"a/../b", false},   {"..", false},
      {"a\\b", false},          {"C:/x", false},       {"c:x", false},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(is_safe_artifact_path(path), safe) << path;
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end at the NUL and test just "a".
  EXPECT_FALSE(is_safe_artifact_path(std::string("a\0b", 3)));
}

TEST(ArtifactText, LowerCaseDigestRule) {
  const std::string good(64, 'a');
  EXPECT_TRUE(is_lower_sha256_hex(good));
  EXPECT_TRUE(is_lower_sha256_hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  // 63 characters here and 65 on the next line sit on either side of the required 64. The two
  // cases after that have the right length, so their last character alone must cause the refusal.
  EXPECT_FALSE(is_lower_sha256_hex(good.substr(1)));
  EXPECT_FALSE(is_lower_sha256_hex(good + "a"));
  EXPECT_FALSE(is_lower_sha256_hex(std::string(63, 'a') + "A"));
  EXPECT_FALSE(is_lower_sha256_hex(std::string(63, 'a') + "g"));
}

TEST(ArtifactText, StrictObjectKeys) {
  // Keys a and b are required and o is optional. The fourth row has two unknown keys, and z is
  // reported because it comes before y in the text; this needs ordered_json, as the plain json
  // type would sort y first.
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "t must be object"},
      {R"({"x":1})", "t is missing 'a'"},                 // missing before unknown
      {R"({"a":1})", "t is missing 'b'"},                 // required keys in list order
      {R"({"b":1,"z":1,"a":1,"y":1})", "t contains unknown key 'z'"},  // members in file order
      {R"({"a":1,"b":1,"o":1})", ""},
  };
  for (const auto& [text, expected] : cases) {
    std::string error;
    const bool ok = check_json_object_keys(nlohmann::ordered_json::parse(text), {"a", "b"}, {"o"}, "t", &error);
    EXPECT_EQ(ok, std::string(expected).empty()) << text;
    EXPECT_EQ(error, expected) << text;
  }
}

TEST(ArtifactText, LexicalRelativePath) {
  // The function computes a path and does not judge it: "/x" against "/r" gives "../x", which a
  // caller must still recognise as outside. Mixing a relative and an absolute path gives an empty
  // result.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/r/a/b", "/r", "a/b"}, {"/r", "/r", "."},   {"/x", "/r", "../x"},
      {"a", "/r", ""},         {"/r/a", "r", ""},  {"/r/./a/../b", "/r", "b"},
  };
  // The path is normalised before the call, so "/r/./a/../b" arrives as "/r/b" and yields "b".
  for (const auto& [path, base, expected] : cases)
    EXPECT_EQ(relative_path_within(fs::path(path).lexically_normal(), base).string(), expected) << path;
}

// A tree root with one file, and the measurement of paths below it.
struct Tree {
  // Must stay declared before root, whose initialiser uses it.
  TempDir dir;
  fs::path root = dir / "root";
  Tree() { dir.write("root/sub/file.txt", "content"); }
  // The defaults ask for digest and size without keeping the bytes, and pass a cap of 0, which
  // measure_artifact accepts in that mode.
  std::string measure_error(const fs::path& path, bool keep = false, uint64_t cap = 0) const {
    ArtifactMeasurement m;
    std::string error;
    return measure_artifact(root, path, keep, cap, &m, &error) ? "" : error;
  }
};

TEST(Containment, RefusesWaysOutLinksAndMissingFiles) {
  Tree t;
  const fs::path file = t.root / "sub/file.txt";
  EXPECT_EQ(t.measure_error(file), "");
  // The target does not exist, yet the message is about escaping, so containment is decided before
  // the file is looked up. The message shows the path with ".." already resolved.
  EXPECT_EQ(t.measure_error(t.root / "../elsewhere"), "UI artifact escapes generation root: " + t.dir.path().string() + "/elsewhere");
  EXPECT_EQ(t.measure_error(t.root / "sub/none.txt"),
            "UI generation path is missing/unreadable: " + t.root.string() + "/sub/none.txt (win32=2)");
  // The root lies within itself, so containment passes and the refusal comes from its being a
  // folder.
  EXPECT_EQ(t.measure_error(t.root), "UI artifact is not a physical regular file: " + t.root.string());

  // The link's target is inside the root, so refusing it shows that crossing a link is enough,
  // wherever it leads. The message names the link and not the file beyond it.
  fs::create_directory_symlink(t.root / "sub", t.root / "junction");
  EXPECT_EQ(t.measure_error(t.root / "junction/file.txt"),
            "UI generation path must not cross a reparse point: " + t.root.string() + "/junction");
  fs::create_symlink(file, t.root / "file-link");
  EXPECT_EQ(t.measure_error(t.root / "file-link"),
            "UI generation path must not cross a reparse point: " + t.root.string() + "/file-link");

  // Here the root itself is the link. It has its own message, distinct from that for links below
  // the root.
  const fs::path linked_root = t.dir / "linked-root";
  fs::create_directory_symlink(t.root, linked_root);
  std::string error;
  EXPECT_FALSE(check_artifact_containment(linked_root, linked_root / "sub/file.txt", &error));
  EXPECT_EQ(error, "UI generation root must not be a reparse point: " + linked_root.string());
}

TEST(Measure, FifoAndHardLink) {
  Tree t;
  // A blocking open of a FIFO for reading waits for a writer, and there is none here, so the
  // refusal has to come without such an open or the test would hang.
  ASSERT_EQ(mkfifo((t.root / "pipe").c_str(), 0644), 0);
  EXPECT_EQ(t.measure_error(t.root / "pipe"), "UI artifact is not a physical regular file: " + t.root.string() + "/pipe");
  // A hard link is a second name for the same regular file, so unlike a symbolic link it is
  // accepted.
  fs::create_hard_link(t.root / "sub/file.txt", t.root / "hard.txt");
  ArtifactMeasurement m;
  ASSERT_TRUE(measure_artifact(t.root, t.root / "hard.txt", false, 0, &m, nullptr));
  EXPECT_EQ(m.sha256, sha256_hex("content", 7));
  EXPECT_EQ(m.size, 7u);
  EXPECT_TRUE(m.bytes.empty());
  // A null measurement is refused by the return value, even with no error string to write to.
  EXPECT_EQ(measure_artifact(t.root, t.root / "hard.txt", false, 0, nullptr, nullptr), false);
}

TEST(Measure, CapIsExact) {
  Tree t;
  // The two files hold 200000 and 200001 bytes, so a cap of 200000 must accept the first and
  // refuse the second.
  const std::string cap_bytes(200000, 'x');
  t.dir.write("root/at-cap", cap_bytes);
  t.dir.write("root/over-cap", cap_bytes + "y");
  ArtifactMeasurement m;
  ASSERT_TRUE(measure_artifact(t.root, t.root / "at-cap", true, cap_bytes.size(), &m, nullptr));
  EXPECT_EQ(std::string(m.bytes.begin(), m.bytes.end()), cap_bytes);
  EXPECT_EQ(t.measure_error(t.root / "over-cap", true, cap_bytes.size()),
            "UI receipt exceeds 200000 bytes: " + t.root.string() + "/over-cap");

  // The single byte 1 is a marker that shows whether a failed read has touched the caller's
  // buffer.
  std::vector<uint8_t> bytes{1};
  std::string error;
  // A cap of 0 makes the request itself invalid; it does not mean unlimited.
  EXPECT_FALSE(read_bounded_metadata(t.root, t.root / "at-cap", 0, &bytes, &error));
  EXPECT_EQ(error, "invalid bounded metadata read request");
  EXPECT_FALSE(read_bounded_metadata(t.root, t.root / "over-cap", cap_bytes.size(), &bytes, &error));
  EXPECT_EQ(bytes, std::vector<uint8_t>{1});  // untouched on failure
  ASSERT_TRUE(read_bounded_metadata(t.root, t.root / "at-cap", cap_bytes.size(), &bytes, &error));
  EXPECT_EQ(bytes.size(), cap_bytes.size());
}

// What the seam does to the file under measurement, and at which point.
struct Interference {
  MeasureStage stage;
  void (*act)(const fs::path& path);
  const char* message_prefix;
  // False for the overrun met after the size was taken: that message carries no path, unlike the
  // over-cap message in CapIsExact.
  bool names_path;
};

// The probe receives just a stage and a path, so the row in force has to reach it through this
// global.
Interference g_interference;

void interfere(MeasureStage stage, const fs::path& path) {
  if (stage == g_interference.stage && g_interference.act) {
    // The action is taken out and cleared before it runs, so a stage reported more than once
    // changes the file a single time.
    auto act = g_interference.act;
    g_interference.act = nullptr;  // once
    act(path);
  }
}

// Adds 70000 bytes to the 7 already there, far past the cap of 1000 used below.
void append_bytes(const fs::path& path) { std::ofstream(path, std::ios::app) << std::string(70000, 'z'); }

// The copy has the same bytes and size, so digest and length cannot reveal the swap; the file's
// identity has to be compared.
void swap_for_copy(const fs::path& path) {
  fs::copy_file(path, path.string() + ".new");
  fs::rename(path.string() + ".new", path);
}

// The link leads back to the file that was measured, so a check that followed links would find the
// same file and miss the swap.
void swap_for_link(const fs::path& path) {
  fs::rename(path, path.string() + ".old");
  fs::create_symlink(path.string() + ".old", path);
}

TEST(Measure, ChangeOrSwapDuringTheReadIsCaught) {
  const Interference rows[] = {
      {MeasureStage::sized, append_bytes, "UI receipt exceeds 1000 bytes", false},
      {MeasureStage::read, append_bytes, "UI artifact changed while being verified: ", true},
      {MeasureStage::checked, swap_for_copy, "UI artifact path was replaced while being verified: ", true},
      {MeasureStage::checked, swap_for_link, "UI artifact path was replaced while being verified: ", true},
  };
  set_measure_probe(interfere);
  for (const auto& row : rows) {
    Tree t;
    const fs::path file = t.root / "sub/file.txt";
    // Re-arms the probe, since interfere cleared the action of the row before.
    g_interference = row;
    const std::string expected = std::string(row.message_prefix) + (row.names_path ? file.string() : "");
    EXPECT_EQ(t.measure_error(file, true, 1000), expected);
  }
  // The checks in the loop are EXPECT and not ASSERT because a failed ASSERT would return early
  // and leave the probe installed for later tests.
  set_measure_probe(nullptr);
}

TEST(ReadVerifiedArtifact, ChecksTheEntryAgain) {
  Tree t;
  ArtifactEntry entry{"sub/file.txt", sha256_hex("content", 7), "asset", true, 7};
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(read_verified_artifact(t.root, entry, 100, &bytes, &error)) << error;
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "content");

  ArtifactEntry wrong_size = entry;
  // The digest is still right, so the refusal rests on the size alone.
  wrong_size.size = 8;
  EXPECT_FALSE(read_verified_artifact(t.root, wrong_size, 100, &bytes, &error));
  EXPECT_EQ(error, "artifact changed after receipt verification: sub/file.txt");
  // The new text is also 7 bytes long, so here the digest has to catch the change.
  t.dir.write("root/sub/file.txt", "CONTENT");
  EXPECT_FALSE(read_verified_artifact(t.root, entry, 100, &bytes, &error));
  EXPECT_EQ(error, "artifact changed after receipt verification: sub/file.txt");

  // One entry breaks the path rule and the other the digest rule. Neither file exists, and the
  // message about the request shows that both are refused before a file is looked for.
  for (ArtifactEntry bad : {ArtifactEntry{"../x", entry.sha256}, ArtifactEntry{"a", "ABC"}}) {
    EXPECT_FALSE(read_verified_artifact(t.root, bad, 100, &bytes, &error));
    EXPECT_EQ(error, "invalid bounded artifact read request");
  }
  EXPECT_FALSE(read_verified_artifact(t.root, entry, 0, &bytes, &error));
  EXPECT_EQ(error, "invalid bounded artifact read request");
}

}  // namespace
