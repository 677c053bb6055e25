/*
 * Tests the embedded file system: path normalisation, the cached read() and the budgeted
 * read_shared(). Entries are registered from memory, either raw or as a "VFSZ" header with a zstd
 * frame made by the zstd command. The Vfs instance is shared by the tests in this process, so they
 * use separate path prefixes; registering a path a second time raises its generation and would
 * upset the expected numbers. Budget supplies the callbacks of read_shared() and counts what is
 * reserved and released.
 */
#include <gtest/gtest.h>

#include <deque>

#include "content/vfs.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using testing_support::run_process;
using testing_support::TempDir;
using vfs::ReadStatus;

TEST(NormalizePath, OneCanonicalForm) {
  // One letter before a colon counts as a drive and is dropped, while "vfs:" and "1:" stay as
  // ordinary segments. ".." removes the segment before it and has no effect at the top: in
  // "a/./../../b/./c//" the first one removes a, the second finds nothing, and b/c remains. Letter
  // case and spaces are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"\\app\\index.html", "app/index.html"},
      {"/app//./index.html", "app/index.html"},
      {"C:\\x\\..\\app\\index.html", "app/index.html"},
      {"C:app/index.html", "app/index.html"},
      {"../../a", "a"},
      {"a/b/..", "a"},
      {"C:", ""},
      {"/", ""},
      {"", ""},
      {"vfs://app/x", "vfs:/app/x"},
      {"1:/x", "1:/x"},
      {"App/ Index.HTML/", "App/ Index.HTML"},
      {"a/./../../b/./c//", "b/c"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(vfs::normalize_path(input), expected) << input;
}

// Stored entries must outlive the file system, which keeps pointers into them.
std::deque<std::string>& storage() {
  // A deque keeps references to its elements valid when more are added at the end. A vector could
  // move its strings on growth and leave the registered pointers dangling.
  static std::deque<std::string> s;
  return s;
}

void register_entry(const std::string& path, const std::string& bytes, const std::string& dict = "") {
  const std::string& data = storage().emplace_back(bytes);
  const std::string& d = storage().emplace_back(dict);
  // An empty dictionary is passed as a null pointer, which stands for a file compressed without
  // one.
  const vfs::EmbeddedFile row{path.c_str(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                              dict.empty() ? nullptr : reinterpret_cast<const unsigned char*>(d.data()), d.size()};
  vfs::Vfs::GetInstance()->register_entries(&row, 1);
}

std::string le64(uint64_t v) {
  std::string out;
  // Lowest byte first: 5000 is 0x1388 and gives the bytes 88 13 followed by six zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// A zstd frame made by the zstd command, as the build's packer would store it.
std::string zstd_frame(const std::string& content, bool declare_size, const std::string& dict = "") {
  TempDir dir;
  const auto input = dir.write("in", content);
  std::vector<std::string> argv{"/usr/bin/zstd", "-q", "-c"};
  // Leaves the content size out of the frame, so that the size in the VFSZ header is the one
  // statement of it.
  if (!declare_size) argv.push_back("--no-content-size");
  if (!dict.empty()) argv.insert(argv.end(), {"-D", dir.write("dict", dict).string()});
  argv.push_back(input.string());
  auto result = run_process(argv);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

std::string vfsz(const std::string& content, uint64_t header_size, bool declare_size = true,
                 const std::string& dict = "") {
  // The header is 12 bytes: four of magic and eight of size. The size is a separate argument so
  // that a test can declare one that does not fit the content.
  return "VFSZ" + le64(header_size) + zstd_frame(content, declare_size, dict);
}

// Counts what a read reserves and releases, and can refuse or cancel.
struct Budget {
  // Signed, so that releasing more than was reserved shows up as a negative balance and does not
  // wrap around.
  int64_t staging = 0, output = 0;
  // A request is refused when it is larger than the limit: 0 refuses any non-empty reservation and
  // the default refuses none.
  uint64_t refuse_staging_above = UINT64_MAX, refuse_output_above = UINT64_MAX;
  int cancel_on_call = -1;  // answer "cancelled" at this call of is_cancelled (0-based)
  int cancel_calls = 0;

  // The options hold a pointer to this object, so the Budget must outlive the read that uses them.
  vfs::ReadOptions options(uint64_t max_stored = UINT64_MAX, uint64_t max_output = UINT64_MAX) {
    vfs::ReadOptions o;
    o.max_stored_bytes = max_stored;
    o.max_output_bytes = max_output;
    o.user = this;
    o.is_cancelled = [](void* u) {
      auto* b = static_cast<Budget*>(u);
      // Compares the count before the increment, so 0 cancels the first call. The default of -1
      // never matches, as counting starts at 0.
      return b->cancel_calls++ == b->cancel_on_call;
    };
    o.reserve_staging = [](void* u, uint64_t n) {
      auto* b = static_cast<Budget*>(u);
      // A refused reservation is not added to the balance, so the reader must not release it
      // either.
      if (n > b->refuse_staging_above) return false;
      b->staging += static_cast<int64_t>(n);
      return true;
    };
    o.release_staging = [](void* u, uint64_t n) { static_cast<Budget*>(u)->staging -= static_cast<int64_t>(n); };
    o.reserve_output = [](void* u, uint64_t n) {
      auto* b = static_cast<Budget*>(u);
      if (n > b->refuse_output_above) return false;
      b->output += static_cast<int64_t>(n);
      return true;
    };
    o.release_output = [](void* u, uint64_t n) { static_cast<Budget*>(u)->output -= static_cast<int64_t>(n); };
    return o;
  }
};

const std::string kText = "<!doctype html><p>hello from the embedded files</p>\n";

TEST(Vfs, ExistsUsesTheNormalisedPath) {
  register_entry("t/exists/.yelt/runtime.json", "{}");
  auto* fs = vfs::Vfs::GetInstance();
  EXPECT_TRUE(fs->exists("t/exists/.yelt/runtime.json"));
  EXPECT_TRUE(fs->exists("/t/exists/.yelt/runtime.json"));
  EXPECT_TRUE(fs->exists("t\\exists\\.yelt\\runtime.json"));
  // A folder that merely appears in an entry's path does not exist by itself.
  EXPECT_FALSE(fs->exists("t/exists/.yelt"));
  EXPECT_FALSE(fs->exists("T/exists/.yelt/runtime.json"));
  EXPECT_FALSE(fs->exists(""));
  // Registering entries adds no roots.
  EXPECT_TRUE(fs->roots().empty());
  EXPECT_TRUE(vfs::get_roots().empty());
}

TEST(Vfs, ReadDecodesOnceAndReturnsTheCachedView) {
  register_entry("t/read/declared", vfsz(kText, kText.size()));
  register_entry("t/read/undeclared", vfsz(kText, kText.size(), false));
  // The header promises one byte more than the content has, while the frame states the true size.
  // The next entry omits the size from the frame, so there the difference can show only in the
  // decoded length.
  register_entry("t/read/mismatch", vfsz(kText, kText.size() + 1));
  register_entry("t/read/undeclared-short", vfsz(kText, kText.size() + 1, false));
  // Shorter than the four-byte magic, so it has to be served as raw bytes.
  register_entry("t/read/raw3", "VFS");
  register_entry("t/read/raw", "plain bytes");
  // A complete header with nothing after it: even for a declared size of 0 a frame is required.
  register_entry("t/read/header-only", "VFSZ" + le64(0));
  register_entry("t/read/garbage-frame", "VFSZ" + le64(4) + "not a zstd frame");
  register_entry("t/read/empty-file", vfsz("", 0));
  const std::string dict = "shared dictionary text: hello from the embedded files, the embedded files";
  // The dictionary is used for compressing and is registered with the entry; decoding needs the
  // same bytes.
  register_entry("t/read/dict", vfsz(kText, kText.size(), true, dict), dict);
  auto* fs = vfs::Vfs::GetInstance();

  for (const char* path : {"t/read/declared", "t/read/undeclared", "t/read/dict"}) {
    const vfs::View first = fs->read(path);
    EXPECT_EQ(first.text(), kText) << path;
    // The added slash normalises to the same entry. An equal data pointer shows that the second
    // read returned the stored result and did not decode again.
    const vfs::View second = fs->read(std::string("/") + path);
    EXPECT_EQ(second.data, first.data) << path;
    EXPECT_EQ(second.size, first.size) << path;
  }
  // read() has no status, so a damaged entry, an unknown path and an empty path look alike: an
  // empty view.
  for (const char* path : {"t/read/mismatch", "t/read/undeclared-short", "t/read/header-only",
                           "t/read/garbage-frame", "t/read/missing", ""})
    EXPECT_TRUE(fs->read(path).empty()) << path;
  EXPECT_EQ(fs->read("t/read/raw3").text(), "VFS");
  EXPECT_EQ(fs->read("t/read/raw").text(), "plain bytes");
  const vfs::View empty_file = fs->read("t/read/empty-file");
  EXPECT_EQ(empty_file.size, 0u);
}

TEST(Vfs, RegisteringAgainBumpsTheGenerationAndDropsTheCache) {
  auto* fs = vfs::Vfs::GetInstance();
  register_entry("t/gen/file", vfsz("one", 3));
  // This read puts the decoded "one" in the cache, so the later "two" proves that registering
  // again discarded it.
  EXPECT_EQ(fs->read("t/gen/file").text(), "one");
  Budget b;
  EXPECT_EQ(fs->read_shared("t/gen/file", b.options()).generation, 1u);
  register_entry("t/gen/file", vfsz("two", 3));
  EXPECT_EQ(fs->read("t/gen/file").text(), "two");
  EXPECT_EQ(fs->read_shared("t/gen/file", b.options()).generation, 2u);
}

TEST(Vfs, ReadSharedStatusesAndBudgets) {
  // Repeated letters compress to far fewer than 5000 bytes, so the stored and decoded sizes differ
  // and the two caps can be tested apart.
  const std::string big(5000, 'x');
  const std::string js = vfsz(big, big.size());
  register_entry("t/shared/js", js);
  register_entry("t/shared/mismatch", vfsz(kText, kText.size() + 1));
  register_entry("t/shared/raw", "plain bytes");
  register_entry("t/shared/raw3", "VFS");
  register_entry("t/shared/garbage", "VFSZ" + le64(4) + "not a zstd frame");
  // The magic is complete but just four of the eight size bytes follow, so the entry counts as
  // damaged and not as raw.
  register_entry("t/shared/short", "VFSZ1234");
  auto* fs = vfs::Vfs::GetInstance();
  // Includes the 12 header bytes, as the stored cap applies to the whole stored entry.
  const uint64_t stored_js = js.size();

  struct Case {
    const char* name;
    const char* path;
    uint64_t max_stored, max_output;
    uint64_t refuse_staging_above, refuse_output_above;
    int cancel_on_call;
    ReadStatus status;
    std::string bytes;
  };
  // The cancel rows fix the order of the questions: call 0 comes before the lookup, call 1 after
  // the stored bytes are copied, call 2 after decoding. The raw row capped at 10 fails because
  // "plain bytes" has 11 bytes. "/./" normalises to nothing and is therefore an invalid path, not
  // a missing one.
  const Case cases[] = {
      {"decoded", "t/shared/js", UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, -1, ReadStatus::ok, big},
      {"output cap exact", "t/shared/js", UINT64_MAX, big.size(), UINT64_MAX, UINT64_MAX, -1, ReadStatus::ok, big},
      {"output cap + 1", "t/shared/js", 268435456, big.size() - 1, UINT64_MAX, UINT64_MAX, -1,
       ReadStatus::too_large, ""},
      {"stored cap exact", "t/shared/js", stored_js, UINT64_MAX, UINT64_MAX, UINT64_MAX, -1, ReadStatus::ok, big},
      {"stored cap + 1", "t/shared/js", stored_js - 1, UINT64_MAX, UINT64_MAX, UINT64_MAX, -1,
       ReadStatus::too_large, ""},
      {"staging refused", "t/shared/js", UINT64_MAX, UINT64_MAX, 0, UINT64_MAX, -1, ReadStatus::budget_refused, ""},
      {"output refused", "t/shared/js", UINT64_MAX, UINT64_MAX, UINT64_MAX, 0, -1, ReadStatus::budget_refused, ""},
      {"cancelled first", "t/shared/js", UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, 0, ReadStatus::cancelled,
       ""},
      {"cancelled after copy", "t/shared/js", UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, 1,
       ReadStatus::cancelled, ""},
      {"cancelled after decode", "t/shared/js", UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, 2,
       ReadStatus::cancelled, ""},
      {"size mismatch", "t/shared/mismatch", UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, -1,
       ReadStatus::corrupt, ""},
      {"bad frame", "t/shared/garbage", UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, -1, ReadStatus::corrupt, ""},
      {"short header", "t/shared/short", UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, -1, ReadStatus::corrupt,
       ""},
      {"raw", "t/shared/raw", UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, -1, ReadStatus::ok, "plain bytes"},
      {"raw magic prefix", "t/shared/raw3", UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, -1, ReadStatus::ok,
       "VFS"},
      {"raw output cap", "t/shared/raw", UINT64_MAX, 10, UINT64_MAX, UINT64_MAX, -1, ReadStatus::too_large, ""},
      {"not found", "t/shared/none", UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, -1, ReadStatus::not_found, ""},
      {"invalid path", "/./", UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, -1, ReadStatus::invalid_path, ""},
  };
  for (const auto& c : cases) {
    // A fresh Budget per case starts the balances and the cancel count at zero.
    Budget b;
    b.refuse_staging_above = c.refuse_staging_above;
    b.refuse_output_above = c.refuse_output_above;
    b.cancel_on_call = c.cancel_on_call;
    const auto r = fs->read_shared(c.path, b.options(c.max_stored, c.max_output));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(b.staging, 0) << c.name << ": staging must always be released";
    if (c.status == ReadStatus::ok) {
      ASSERT_TRUE(r.bytes) << c.name;
      EXPECT_EQ(std::string(r.bytes->begin(), r.bytes->end()), c.bytes) << c.name;
      EXPECT_EQ(b.output, static_cast<int64_t>(c.bytes.size())) << c.name << ": output stays with the caller";
    } else {
      EXPECT_FALSE(r.bytes) << c.name;
      // On failure the output reservation must have been given back too, even when the read was
      // cancelled after decoding.
      EXPECT_EQ(b.output, 0) << c.name;
    }
    // The generation is known once the entry has been looked up, so failures after that still
    // report 1. A missing entry, an invalid path and a cancel at the first question end earlier
    // and report 0.
    const bool known = c.status != ReadStatus::not_found && c.status != ReadStatus::invalid_path &&
                       !(c.status == ReadStatus::cancelled && c.cancel_on_call == 0);
    EXPECT_EQ(r.generation, known ? 1u : 0u) << c.name;
  }
}

TEST(Vfs, ReadSharedCopiesFromTheCacheWithoutFillingIt) {
  register_entry("t/cache/a", vfsz(kText, kText.size()));
  register_entry("t/cache/b", vfsz(kText, kText.size()));
  auto* fs = vfs::Vfs::GetInstance();

  Budget b;
  const auto uncached = fs->read_shared("t/cache/b", b.options());
  ASSERT_EQ(uncached.status, ReadStatus::ok);
  const vfs::View first = fs->read("t/cache/b");
  // The shared result is still held here, so its address cannot have been reused; a different
  // pointer means read() made its own buffer and did not take over the shared one.
  EXPECT_NE(first.data, uncached.bytes->data());

  // Reading first puts the decoded bytes in the cache, which the shared read below is meant to
  // find.
  const vfs::View cached = fs->read("t/cache/a");
  Budget c;
  // Served from the decoded cache: the staging is the decoded size, the stored size
  // cap no longer applies, and the copy is private.
  const auto r = fs->read_shared("t/cache/a", c.options(/*max_stored=*/1));
  // The stored entry has a 12-byte header alone, so a cap of 1 would have given too_large if the
  // stored bytes had been used.
  ASSERT_EQ(r.status, ReadStatus::ok);
  EXPECT_EQ(std::string(r.bytes->begin(), r.bytes->end()), kText);
  EXPECT_NE(r.bytes->data(), cached.data);
  // The cached view keeps its address, so the shared read neither moved nor replaced it.
  EXPECT_EQ(fs->read("t/cache/a").data, cached.data);
}

}  // namespace
