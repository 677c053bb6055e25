/*
 * Exercises WorkspaceService directly against real folders: path rules, root handles, listing,
 * bounded reads, and atomic writes guarded by the digest of the content they replace. Failures are
 * compared as text codes, with "ok" for a call that succeeds. Simple cases share a fixture with
 * one open root. Cases that need a mount, a refused system call, a concurrent process or a killed
 * writer do that work in a forked child or a separate program, because those conditions cannot be
 * undone in, or would end, the test process itself. The write cases together pin down one
 * sequence: fill a marked temporary file, flush it, rename it into place, flush the folder.
 */
#include "modules/services/workspace_service.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/services/workspace_paths.h"
#include "support/eventually.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "workspace_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;
using workspace_testing::code_of;
using Yelt::Workspace::WorkspaceService;

// The digest expected for content of no bytes. The link cases also pass it as a digest of valid
// form that does not match their files.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// ASSERT_EQ returns only from this helper, so a failed script marks the test as failed but the
// caller still runs on.
void shell(const std::string& script) {
  const auto result = testing_support::run_process({"/bin/sh", "-c", script});
  ASSERT_EQ(result.exit_code, 0) << script << "\n" << result.err;
}

// Looks only at the folder itself, not below it, and gives the names in the order the file system
// returns them, so compare lists of more than one name with care.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".plim-write-", 0) == 0) names.push_back(name);
  }
  return names;
}

// The service is declared after dir and so is destroyed first, closing its root before the folder
// is removed.
class Workspace : public ::testing::Test {
 protected:
  Workspace() { root = service.openRoot(dir.path().string()).at("handle").get<uint64_t>(); }

  // The cap of 1 << 20 bytes applies here and in digest_of: a larger file throws WORKSPACE_LIMIT
  // and is not cut.
  std::string read_text(const std::string& path) { return service.read(root, path, 1 << 20).bytes; }
  // Pass nullptr as expected to create a file that must not exist yet, or the digest of the
  // present content to replace it. The nested braces form a JSON object with the single key
  // expectedDigest.
  json write(const std::string& path, const std::string& data, const json& expected) {
    return service.writeAtomic(root, path, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                               {{"expectedDigest", expected}});
  }
  std::string digest_of(const std::string& path) { return service.read(root, path, 1 << 20).info.at("digest"); }

  TempDir dir;
  WorkspaceService service;
  uint64_t root = 0;
};

TEST(WorkspacePaths, NamesAndPathsKeepTheirLimits) {
  const std::string n255(255, 'n');
  // 16 names of 254 bytes, 16 separators, then a last name of 16 bytes: 4096 bytes.
  std::string long_path;
  // Each round adds 254 + 1 = 255 bytes, so 16 rounds give 4080 and the last name of 16 brings the
  // path to 4096. No single name passes 255 bytes, so the refusal of one more "q" comes from the
  // total length alone.
  for (int i = 0; i < 16; ++i) long_path += std::string(254, 'p') + "/";
  const std::string path4096 = long_path + std::string(16, 'q');
  std::string names128 = "a";
  for (int i = 1; i < 128; ++i) names128 += "/a";
  // The limits appear as pairs, the largest accepted value and the same with one more: 255 bytes
  // in a name, 128 names, 4096 bytes in a path. The path with a zero byte needs its explicit
  // length of 3, as a plain literal would end at "a". "caf\xc3" stops in the middle of a two-byte
  // UTF-8 sequence.
  struct Case {
    std::string path;
    const char* code;
  } cases[] = {
      {n255, "ok"},
      {n255 + "n", "WORKSPACE_INVALID_PATH"},
      {".hidden", "ok"},
      {"...", "WORKSPACE_INVALID_PATH"},
      {"a.", "WORKSPACE_INVALID_PATH"},
      {"a ", "WORKSPACE_INVALID_PATH"},
      {"a:b", "WORKSPACE_INVALID_PATH"},
      {"a\\b", "WORKSPACE_INVALID_PATH"},
      {"..", "WORKSPACE_INVALID_PATH"},
      {"a/./b", "WORKSPACE_INVALID_PATH"},
      {"/a", "WORKSPACE_INVALID_PATH"},
      {"a/", "WORKSPACE_INVALID_PATH"},
      {"a//b", "WORKSPACE_INVALID_PATH"},
      {"", "WORKSPACE_INVALID_PATH"},
      {std::string("a\0b", 3), "WORKSPACE_INVALID_PATH"},
      {"caf\xc3\xa9", "ok"},
      {"caf\xc3", "WORKSPACE_INVALID_PATH"},
      {"\xed\xa0\x80", "WORKSPACE_INVALID_PATH"},  // a surrogate written as UTF-8
      {names128, "ok"},
      {names128 + "/a", "WORKSPACE_INVALID_PATH"},
      {path4096, "ok"},
      {path4096 + "q", "WORKSPACE_INVALID_PATH"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of([&] { Yelt::Workspace::split_relative_path(c.path, false); }), c.code) << c.path.size();
  }
  // The second argument decides whether an empty path is allowed. It then means the folder itself
  // and gives no names.
  EXPECT_TRUE(Yelt::Workspace::split_relative_path("", true).empty());
  EXPECT_EQ(Yelt::Workspace::split_relative_path("a/b.txt", false), (std::vector<std::string>{"a", "b.txt"}));
}

TEST(WorkspaceRoots, RootPathsAreWalkedFromTheTopOneNameAtATime) {
  TempDir dir;
  dir.write("data/file.txt", "x");
  fs::create_directory(dir / "other");
  fs::create_directory_symlink(dir / "data", dir / "link");
  WorkspaceService service;
  const std::string base = dir.path().string();
  const std::string same = service.openRoot(base + "/data").at("identity");
  // The order of the walk shows in two cases. In data/../other the walk gets past data and refuses
  // the "..", while in missing/../other it already fails at missing and never reaches the "..".
  // Doubled slashes are accepted, but a slash at the end is not.
  struct Case {
    std::string path;
    const char* code;
  } cases[] = {
      {"/", "ok"},
      {"//", "ok"},
      {base + "//data", "ok"},
      {base + "/data/", "WORKSPACE_INVALID_PATH"},
      {"", "WORKSPACE_INVALID_PATH"},
      {"data", "WORKSPACE_INVALID_PATH"},
      {base + "/data/../other", "WORKSPACE_INVALID_PATH"},
      {base + "/missing/../other", "WORKSPACE_NOT_FOUND"},
      {base + "/data/file.txt", "WORKSPACE_DENIED"},
      {base + "/link", "WORKSPACE_DENIED"},
      {base + "/st*r", "WORKSPACE_DENIED"},
      {base + "/dat\xff", "WORKSPACE_INVALID_PATH"},
  };
  for (const Case& c : cases) {
    std::string identity;
    EXPECT_EQ(code_of([&] {
                const json opened = service.openRoot(c.path);
                identity = opened.at("identity");
                // Each root opened by the table is closed again, so that the table does not use up
                // the limited number of roots.
                service.closeRoot(opened.at("handle"));
              }),
              c.code)
        << c.path;
    // The doubled slash must lead to the very folder opened at the start, not merely to some
    // folder that opens.
    if (c.path == base + "//data") {
      EXPECT_EQ(identity, same);
    }
  }
  const json root = service.openRoot(base + "///data");
  EXPECT_EQ(root.at("canonicalPath"), fs::canonical(dir / "data").string());
}

TEST(WorkspaceRoots, SixteenRootsAtMostAndHandlesNeverReused) {
  TempDir dir;
  WorkspaceService service, other;
  std::vector<uint64_t> handles;
  // Fills the service to its limit with roots on the same folder. Each open counts and gets the
  // next number, even though the path is the same.
  for (size_t i = 0; i < WorkspaceService::kMaxRoots; ++i) {
    handles.push_back(service.openRoot(dir.path().string()).at("handle"));
    if (i > 0) {
      EXPECT_EQ(handles[i], handles[i - 1] + 1);
    }
  }
  // The path is invalid too, yet the answer is WORKSPACE_LIMIT: a full service refuses before it
  // looks at the path.
  EXPECT_EQ(code_of([&] { service.openRoot("not absolute"); }), "WORKSPACE_LIMIT");
  EXPECT_EQ(code_of([&] { other.find_root(handles[0]); }), "WORKSPACE_NOT_FOUND");
  // Closing one root frees a place, so the open of a missing folder below gets as far as the path
  // and reports WORKSPACE_NOT_FOUND, no longer the limit.
  service.closeRoot(handles[3]);
  EXPECT_EQ(code_of([&] { service.closeRoot(handles[3]); }), "WORKSPACE_NOT_FOUND");
  EXPECT_EQ(code_of([&] { service.openRoot(dir.path().string() + "/missing"); }), "WORKSPACE_NOT_FOUND");
  // Across services, and a failed open takes no number.
  EXPECT_EQ(other.openRoot(dir.path().string()).at("handle"), handles.back() + 1);
  // If the first handle was n, the sixteen roots took n to n + 15, the other service got n + 16,
  // and this one gets n + 17. The freed number n + 3 does not come back.
  EXPECT_EQ(service.openRoot(dir.path().string()).at("handle"), handles.back() + 2);
}

TEST(WorkspaceRoots, OnlyTheOwnerThreadIsServed) {
  TempDir dir;
  WorkspaceService service;
  const uint64_t root = service.openRoot(dir.path().string()).at("handle");
  std::string codes;
  // The codes are collected in the thread and compared after join(), so nothing reads the string
  // while it is being written.
  std::thread([&] {
    codes = code_of([&] { service.list(root, "", 10); }) + " " +
            code_of([&] { service.openRoot(dir.path().string()); }) + " " + code_of([&] { service.closeRoot(root); });
  }).join();
  EXPECT_EQ(codes, "WORKSPACE_WRONG_OWNER WORKSPACE_WRONG_OWNER WORKSPACE_WRONG_OWNER");
  // The root must still work here, which shows that the other thread's closeRoot was refused
  // without closing anything.
  EXPECT_EQ(service.list(root, "", 10), json::array());
}

// Links, second hard links and FIFOs are refused wherever they are met, and nothing
// blocks on the FIFO (a blocking open would hang the test).
TEST_F(Workspace, LinksHardLinksAndFifosAreDeniedEverywhere) {
  dir.write("plain.txt", "plain");
  dir.write("real/inner.txt", "inner");
  const std::string d = dir.path().string();
  // A hard link has no original: after ln, plain.txt has two links as well and is itself a file
  // the service refuses to list.
  shell("cd '" + d + "' && ln -s plain.txt soft && ln -s real softdir && ln plain.txt hard1 && mkfifo fifo");
  const std::string links[] = {"soft", "softdir", "hard1", "fifo"};
  for (const std::string& name : links) {
    EXPECT_EQ(code_of([&] { service.openRoot(d + "/" + name); }), "WORKSPACE_DENIED") << name;
    EXPECT_EQ(code_of([&] { service.read(root, name, 100); }), "WORKSPACE_DENIED") << name;
    // The name exists and the digest below does not match, so either write could have ended in
    // WORKSPACE_CONFLICT. WORKSPACE_DENIED shows that the kind of file is judged before the
    // expected state.
    EXPECT_EQ(code_of([&] { write(name, "new", nullptr); }), "WORKSPACE_DENIED") << name;
    EXPECT_EQ(code_of([&] { write(name, "new", kEmptyDigest); }), "WORKSPACE_DENIED") << name;
  }
  EXPECT_EQ(code_of([&] { service.read(root, "softdir/inner.txt", 100); }), "WORKSPACE_DENIED");
  EXPECT_EQ(code_of([&] { service.list(root, "softdir", 100); }), "WORKSPACE_DENIED");
  EXPECT_EQ(code_of([&] { service.list(root, "", 100); }), "WORKSPACE_DENIED");
  // The names go one at a time, in the order of the array. One refused entry is enough to refuse
  // the whole listing, so it works only after fifo, the last, is gone. By then removing hard1 has
  // brought plain.txt back to a single link.
  for (const std::string& name : links) {
    fs::remove(dir / name);
    const std::string listed = code_of([&] { service.list(root, "", 100); });
    EXPECT_EQ(listed, name == "fifo" ? "ok" : "WORKSPACE_DENIED") << "left: after " << name;
  }
  EXPECT_EQ(testing_support::read_file(dir / "plain.txt"), "plain");
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST_F(Workspace, FilesAndFoldersAreNotTakenForEachOther) {
  dir.write("sub/file.txt", "abc");
  // Something of the wrong kind on the path is WORKSPACE_DENIED, as with the file used as a folder
  // in sub/file.txt/x, while a name that does not exist is WORKSPACE_NOT_FOUND. An unknown handle,
  // here root + 1000, is also WORKSPACE_NOT_FOUND.
  struct Case {
    std::function<void()> work;
    const char* code;
  } cases[] = {
      {[&] { service.list(root, "sub/file.txt", 10); }, "WORKSPACE_DENIED"},
      {[&] { service.read(root, "sub", 10); }, "WORKSPACE_DENIED"},
      {[&] { service.read(root, "sub/file.txt/x", 10); }, "WORKSPACE_DENIED"},
      {[&] { write("sub", "x", nullptr); }, "WORKSPACE_DENIED"},
      {[&] { service.list(root, "/", 10); }, "WORKSPACE_INVALID_PATH"},
      {[&] { service.read(root, "missing.txt", 10); }, "WORKSPACE_NOT_FOUND"},
      {[&] { service.read(root, "missing/file.txt", 10); }, "WORKSPACE_NOT_FOUND"},
      {[&] { write("missing/file.txt", "x", nullptr); }, "WORKSPACE_NOT_FOUND"},
      {[&] { service.read(root + 1000, "sub/file.txt", 10); }, "WORKSPACE_NOT_FOUND"},
      {[&] { write("st*r.txt", "x", nullptr); }, "WORKSPACE_DENIED"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(c.work), c.code);
  // A write does not create the folders missing from its path.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(Workspace, ListingIsSortedByBytesAndNeverCutShort) {
  // Each file holds its own name, so its size is the length of the name: 4 for Zeta.
  for (const char* name : {"beta", "Zeta", "alpha", "\xc3\xa9", "alphabet"}) dir.write(name, name);
  fs::create_directory(dir / "folder");
  dir.write("empty/.keep-out", "");
  fs::remove(dir / "empty/.keep-out");
  // There are five files and two folders, so 7 is the smallest maximum that works. With 6 the call
  // below fails; it does not return the first six.
  const json listed = service.list(root, "", 7);
  std::vector<std::string> names;
  for (const json& entry : listed) names.push_back(entry.at("name"));
  // Bytes are compared, not letters: "Z" is 0x5a and sorts before "a" at 0x61, and the first byte
  // of the accented name, 0xc3, puts it last.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "alphabet", "beta", "empty", "folder", "\xc3\xa9"}));
  EXPECT_EQ(listed[0], (json{{"kind", "file"}, {"name", "Zeta"}, {"size", 4}}));
  EXPECT_EQ(listed[5], (json{{"kind", "directory"}, {"name", "folder"}, {"size", 0}}));
  EXPECT_EQ(code_of([&] { service.list(root, "", 6); }), "WORKSPACE_LIMIT");
  EXPECT_EQ(service.list(root, "empty", 1), json::array());
  // The service itself reports a maximum outside 1 to 10000 as WORKSPACE_LIMIT. Through the script
  // module the same values are WORKSPACE_INVALID_ARGUMENT.
  for (uint64_t max : {0ull, 10001ull}) EXPECT_EQ(code_of([&] { service.list(root, "", max); }), "WORKSPACE_LIMIT");
  // An entry whose name breaks the path rules makes the whole listing fail, so the caller never
  // gets a list that silently lacks it.
  dir.write("bad.", "");
  EXPECT_EQ(code_of([&] { service.list(root, "", 100); }), "WORKSPACE_INVALID_PATH");
}

TEST_F(Workspace, TenThousandEntriesListWithTheLargestMaximum) {
  fs::create_directory(dir / "many");
  // Makes f00001 to f10000. xargs spreads the names over as many touch commands as the length of a
  // command line requires.
  shell("cd '" + (dir / "many").string() + "' && seq -f 'f%05g' 10000 | xargs touch");
  EXPECT_EQ(service.list(root, "many", 10000).size(), 10000u);
  EXPECT_EQ(code_of([&] { service.list(root, "many", 9999); }), "WORKSPACE_LIMIT");
}

TEST_F(Workspace, ReadsWholeFilesWithinTheirMaximum) {
  dir.write("ten.txt", "0123456789");
  dir.write("empty.txt", "");
  EXPECT_EQ(code_of([&] { service.read(root, "ten.txt", 9); }), "WORKSPACE_LIMIT");
  const auto ten = service.read(root, "ten.txt", 10);
  EXPECT_EQ(ten.bytes, "0123456789");
  EXPECT_EQ(ten.info.at("digest"), "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
  EXPECT_EQ(ten.info, service.read(root, "ten.txt", 10).info);  // unchanged file, same identity
  const json& id = ten.info.at("identity");
  struct stat st {};
  ASSERT_EQ(stat((dir / "ten.txt").c_str(), &st), 0);
  EXPECT_EQ(id.at("dev"), std::to_string(st.st_dev));
  char ino[17];
  // The inode number is expected as its bytes from the lowest up, in hex, followed by 16 zeros.
  // Inode 0x1234 swaps to 0x3412000000000000 and so reads "3412000000000000" plus the zeros. The
  // buffer holds 16 digits and the closing zero byte.
  std::snprintf(ino, sizeof ino, "%016llx", static_cast<unsigned long long>(__builtin_bswap64(st.st_ino)));
  EXPECT_EQ(id.at("ino"), std::string(ino) + std::string(16, '0'));
  // Nanoseconds since 1970 are beyond 2^53, where a script's number no longer holds every integer,
  // so the text form keeps the last digits.
  EXPECT_EQ(id.at("mtimeNs"), std::to_string(st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec));
  EXPECT_EQ(id.at("size"), 10);
  const auto empty = service.read(root, "empty.txt", 0);
  EXPECT_EQ(empty.bytes, "");
  EXPECT_EQ(empty.info.at("digest"), kEmptyDigest);
  // The maximum itself is out of range here: the call is refused even though the file has only ten
  // bytes.
  EXPECT_EQ(code_of([&] { service.read(root, "ten.txt", Yelt::Workspace::kMaxContentBytes + 1); }),
            "WORKSPACE_LIMIT");
  EXPECT_EQ(code_of([&] { service.read(root, "", 10); }), "WORKSPACE_INVALID_PATH");
}

TEST_F(Workspace, RootFollowsItsFolderWhenItIsMoved) {
  fs::create_directory(dir / "inner");
  dir.write("inner/a.txt", "a");
  const uint64_t inner = service.openRoot((dir / "inner").string()).at("handle");
  // The move happens behind the service's back. Reads, writes and listings must go on in the same
  // folder under its new name, so the handle cannot depend on the path it was opened with.
  shell("mv '" + (dir / "inner").string() + "' '" + (dir / "moved").string() + "'");
  EXPECT_EQ(service.read(inner, "a.txt", 10).bytes, "a");
  service.writeAtomic(inner, "b.txt", reinterpret_cast<const uint8_t*>("b"), 1,
                                           {{"expectedDigest", nullptr}});
  EXPECT_EQ(testing_support::read_file(dir / "moved/b.txt"), "b");
  EXPECT_EQ(service.list(inner, "", 10).size(), 2u);
}

TEST_F(Workspace, WriteReplacesOnlyTheStateTheCallerSaw) {
  const json created = write("f.txt", "one", nullptr);
  EXPECT_EQ(created.at("digest"), digest_of("f.txt"));
  const auto before = service.read(root, "f.txt", 100);
  const json replaced = write("f.txt", "two", before.info.at("digest"));
  const auto after = service.read(root, "f.txt", 100);
  EXPECT_EQ(after.bytes, "two");
  EXPECT_EQ(after.info.at("digest"), replaced.at("digest"));
  EXPECT_EQ(after.info.at("identity"), replaced.at("identity"));
  // A replacement is a new file renamed over the old one. Both exist until the rename, so their
  // inode numbers must differ; writing into the old file would keep the number.
  EXPECT_NE(after.info.at("identity").at("ino"), before.info.at("identity").at("ino"));
  // The owner mark of a write's temporary file is gone once the file is published.
  char attributes[256];
  // listxattr returns the size of the list of names, so 0 means that no attribute is left, and an
  // error would show as -1.
  EXPECT_EQ(::listxattr((dir / "f.txt").c_str(), attributes, sizeof attributes), 0);

  struct Case {
    json expected;
    const char* code;
  } cases[] = {
      {nullptr, "WORKSPACE_CONFLICT"},                    // it exists
      {before.info.at("digest"), "WORKSPACE_CONFLICT"},  // stale
  };
  for (const Case& c : cases) EXPECT_EQ(code_of([&] { write("f.txt", "three", c.expected); }), c.code);
  // A digest given for a file that does not exist is a conflict with the state the caller saw, not
  // WORKSPACE_NOT_FOUND.
  EXPECT_EQ(code_of([&] { write("absent.txt", "x", before.info.at("digest")); }), "WORKSPACE_CONFLICT");
  EXPECT_EQ(read_text("f.txt"), "two");
  EXPECT_FALSE(fs::exists(dir / "absent.txt"));
  EXPECT_TRUE(temporaries(dir.path()).empty());

  EXPECT_EQ(write("zero", "", nullptr).at("digest"), kEmptyDigest);
  EXPECT_EQ(fs::file_size(dir / "zero"), 0u);
}

TEST_F(Workspace, OptionsAndSizesAreCheckedBeforeAnythingIsCreated) {
  const std::string data = "x";
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // A digest must be text of exactly 64 lowercase hex digits, hence the uppercase, 63 and 65
  // character cases. Options that lack the key, have a second key, or are not an object at all are
  // refused as well.
  const json options[] = {
      json::object(),
      {{"expectedDigest", nullptr}, {"more", 1}},
      {{"expectedDigest", std::string(64, 'A')}},
      {{"expectedDigest", std::string(63, 'a')}},
      {{"expectedDigest", std::string(65, 'a')}},
      {{"expectedDigest", 1}},
      nullptr,
      json::array({nullptr}),
  };
  for (const json& o : options) {
    EXPECT_EQ(code_of([&] { service.writeAtomic(root, "n.txt", bytes, 1, o); }), "WORKSPACE_INVALID_ARGUMENT") << o;
  }
  const json null_digest = {{"expectedDigest", nullptr}};
  EXPECT_EQ(code_of([&] { service.writeAtomic(root, "n.txt", nullptr, 1, null_digest); }), "WORKSPACE_LIMIT");
  // Only one byte stands behind the pointer, so the size has to be refused before any content is
  // read.
  EXPECT_EQ(code_of([&] { service.writeAtomic(root, "n.txt", bytes, Yelt::Workspace::kMaxContentBytes + 1,
                                              null_digest); }),
            "WORKSPACE_LIMIT");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(Workspace, ReplacementKeepsThePermissionBitsOfTheFileItReplaces) {
  write("private", "secret", nullptr);
  ASSERT_EQ(chmod((dir / "private").c_str(), 0600), 0);
  write("private", "secret 2", digest_of("private"));
  struct stat st {};
  ASSERT_EQ(stat((dir / "private").c_str(), &st), 0);
  // The mask 07777 drops the file type from st_mode and keeps the permission bits together with
  // setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The umask belongs to the whole process, so it is fixed for just this write and then put back.
  // With 022 the expected 0644 is what remains of 0666.
  const mode_t mask = umask(022);
  write("fresh", "new", nullptr);
  umask(mask);
  ASSERT_EQ(stat((dir / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Workspace, TargetsLargerThanTheLimitCannotBeReplaced) {
  const std::string big(Yelt::Workspace::kMaxContentBytes + 1, 'b');
  dir.write("big", big);
  // The digest has valid form but cannot match, yet the size is what gets reported. With nullptr
  // below, the mere existence of the file already decides, so that is a conflict.
  EXPECT_EQ(code_of([&] { write("big", "x", std::string(64, 'a')); }), "WORKSPACE_LIMIT");
  EXPECT_EQ(code_of([&] { write("big", "x", nullptr); }), "WORKSPACE_CONFLICT");
  EXPECT_EQ(fs::file_size(dir / "big"), big.size());
}

// A writer appending while the file is read: every read either sees one whole state or
// reports the change.
TEST_F(Workspace, ReadReportsAFileChangedWhileItWasRead) {
  // Eight MiB make a read long enough for an append to fall inside it. One byte every half
  // millisecond for at most 120 seconds adds about 240,000 bytes, far from the 32 MiB limit, so
  // WORKSPACE_LIMIT should not get in the way.
  dir.write("grow.bin", std::string(8 << 20, 'g'));
  const std::string path = (dir / "grow.bin").string();
  const std::string stop = (dir / "stop").string();
  testing_support::ProcessResult appender;
  std::thread writer([&] {
    appender = testing_support::run_process(
        {"/usr/bin/python3", "-c",
         "import os, sys, time\n"
         "f = open(sys.argv[1], 'ab', buffering=0)\n"
         "end = time.time() + 120\n"
         "while time.time() < end and not os.path.exists(sys.argv[2]):\n"
         "    f.write(b'x'); time.sleep(0.0005)\n",
         path, stop});
  });
  // Until a read overlaps an append: the appender may start late on a busy machine.
  int conflicts = 0;
  testing_support::eventually([&] {
    try {
      const auto result = service.read(root, "grow.bin", Yelt::Workspace::kMaxContentBytes);
      // A read that succeeds must agree with itself: as many bytes as the size in the identity
      // returned with them.
      EXPECT_EQ(result.bytes.size(), result.info.at("identity").at("size").get<size_t>());
    } catch (const Yelt::Workspace::WorkspaceError& e) {
      EXPECT_STREQ(e.what(), "WORKSPACE_CONFLICT");
      ++conflicts;
    }
    return conflicts > 0;
  });
  // The stop file has to exist before join(), or the appender would run until its own 120 seconds
  // are over. Its result is looked at only after the join, as the thread writes it.
  std::FILE* flag = std::fopen(stop.c_str(), "w");
  if (flag) std::fclose(flag);
  writer.join();
  EXPECT_GT(conflicts, 0);
  EXPECT_EQ(appender.exit_code, 0) << appender.err;
}

// A reader looping over the target sees only one whole content or the other.
TEST_F(Workspace, ReadersNeverSeeAMixedContent) {
  const std::string a(1 << 20, 'A'), b(1 << 20, 'B');
  write("t.bin", a, nullptr);
  const std::string path = (dir / "t.bin").string();
  const std::string stop = (dir / "stop").string();
  testing_support::ProcessResult reader;
  std::thread thread([&] {
    // The script counts a read as whole when it has the full length and its first byte fills all
    // of it. A file with some A and some B, or a short one, counts as bad.
    reader = testing_support::run_process(
        {"/usr/bin/python3", "-c",
         "import os, sys, time\n"
         "open(sys.argv[2] + '.ready', 'w').close()\n"
         "whole = bad = 0\n"
         "end = time.time() + 60\n"
         "while time.time() < end and not os.path.exists(sys.argv[2]):\n"
         "    data = open(sys.argv[1], 'rb').read()\n"
         "    if len(data) == 1 << 20 and data.count(data[:1]) == len(data): whole += 1\n"
         "    else: bad += 1\n"
         "print(whole, bad)\n",
         path, stop});
  });
  // Waits until the reader runs, since a hundred writes could otherwise be over before its first
  // read.
  EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(stop + ".ready"); }));
  std::string current = a;
  for (int i = 0; i < 100; ++i) {
    const std::string next = (i % 2 == 0) ? b : a;
    // The expected digest is computed from the content last written, not read back, so a write
    // that did not take effect makes the next one fail with a conflict. Even rounds write B and
    // odd rounds A, so the content changes every time.
    write("t.bin", next, Yelt::Workspace::content_digest(current));
    current = next;
  }
  std::FILE* flag = std::fopen(stop.c_str(), "w");
  if (flag) std::fclose(flag);
  thread.join();
  ASSERT_EQ(reader.exit_code, 0) << reader.err;
  // Starting bad at -1 keeps a line that was not parsed from passing for zero bad reads.
  int whole = 0, bad = -1;
  ASSERT_EQ(std::sscanf(reader.out.c_str(), "%d %d", &whole, &bad), 2);
  EXPECT_GT(whole, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

// Runs `work` in a forked child and answers what it wrote to the pipe it was given.
std::string in_child(const std::function<std::string()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Failed expectations in the child would not reach the parent's test result, so work has to
    // answer everything as text.
    const std::string text = work();
    const ssize_t ignored = ::write(fds[1], text.data(), text.size());
    (void)ignored;
    // _exit skips destructors and exit handlers, so the child neither removes the parent's
    // temporary folder nor runs on into the other tests.
    _exit(0);
  }
  // The parent must give up its own write end, or the read loop would never see the end of the
  // pipe. Reading comes before waitpid so that a child with much to say cannot block on a full
  // pipe. The exit status is not looked at: a child that dies early shows up as missing text.
  close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

// The codes a service gives for a tmpfs mounted at "mnt" below `dir` and a link "soft".
std::string mount_codes(const fs::path& dir) {
  WorkspaceService service;
  const uint64_t root = service.openRoot(dir.string()).at("handle");
  const json options = {{"expectedDigest", nullptr}};
  // In order: list the mount, list the folder that holds it, write into it, read through the link,
  // and open the mount as a root of its own. Only the last is expected to succeed, since there the
  // mount is the root and not something below it.
  return code_of([&] { service.list(root, "mnt", 10); }) + " " + code_of([&] { service.list(root, "", 10); }) + " " +
         code_of([&] { service.writeAtomic(root, "mnt/x", nullptr, 0, options); }) + " " +
         code_of([&] { service.read(root, "soft", 10); }) + " " +
         code_of([&] { service.openRoot((dir / "mnt").string()); });
}

// Makes the system call `nr` fail with `error` for the rest of this process, as a sandbox
// or an older kernel or file system would, so the fallback of the call is taken.
bool refuse_call(int nr, int error) {
  // The filter loads the call's number and compares it with nr. A match falls through to the
  // instruction that returns the error, and any other call skips that one and is allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without privileges, a process may install a filter only after PR_SET_NO_NEW_PRIVS. Neither
  // step can be taken back, so call this in a forked child.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A file system mounted below a root is outside it, with openat2 and without. The mount
// is made in a user and mount namespace of a forked child.
TEST(WorkspaceMounts, AMountBelowARootIsRefusedAndOneAboveItIsNot) {
  TempDir dir;
  fs::create_directory(dir / "mnt");
  fs::create_symlink("mnt", dir / "soft");
  const std::string codes = in_child([&] {
    // Read before unshare, because in the new user namespace the id has no mapping yet and getuid
    // would return the overflow id.
    const uid_t uid = getuid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("skip");
    // Maps id 0 inside to the real user outside, for a range of one. The temporary stream is
    // closed at the end of the statement, so the mapping is written before the mounts below.
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1\n";
    // Making the mounts private first keeps the tmpfs from spreading to the namespace outside. It
    // goes away with the child, so the parent can remove the folder.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", (dir / "mnt").c_str(), "tmpfs", 0, nullptr) != 0) {
      return std::string("skip");
    }
    const std::string with_openat2 = mount_codes(dir.path());
    // The run with openat2 has to come first, as the refusal lasts for the rest of the child. If
    // the filter cannot be installed, "no seccomp" makes the comparison fail; it does not skip the
    // test.
    return with_openat2 + "|" + (refuse_call(SYS_openat2, ENOSYS) ? mount_codes(dir.path()) : "no seccomp");
  });
  if (codes == "skip") GTEST_SKIP() << "user namespaces are off here, so no mount can be made below a root";
  const std::string expected = "WORKSPACE_DENIED WORKSPACE_DENIED WORKSPACE_DENIED WORKSPACE_DENIED ok";
  EXPECT_EQ(codes, expected + "|" + expected);
}

// Where the file system cannot rename without replacing, a link under the new name and
// the removal of the old one keep a new file from replacing anything.
TEST(WorkspaceWriteCalls, NewFilesNeverReplaceWithoutRenameNoReplace) {
  TempDir dir;
  const std::string codes = in_child([&] {
    if (!refuse_call(SYS_renameat2, EINVAL)) return std::string("no seccomp");
    WorkspaceService service;
    const uint64_t root = service.openRoot(dir.path().string()).at("handle");
    const json options = {{"expectedDigest", nullptr}};
    // The length is fixed at 3, so the texts must have three characters, as "one" and "two" do.
    const auto write = [&](const char* text) {
      service.writeAtomic(root, "f.txt", reinterpret_cast<const uint8_t*>(text), 3, options);
    };
    const std::string first = code_of([&] { write("one"); });
    return first + " " + code_of([&] { write("two"); });
  });
  EXPECT_EQ(codes, "ok WORKSPACE_CONFLICT");
  EXPECT_EQ(testing_support::read_file(dir / "f.txt"), "one");
  // A count of 1 shows that the temporary name was removed after the link was made; with both
  // names left it would be 2.
  EXPECT_EQ(fs::hard_link_count(dir / "f.txt"), 1u);
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

// The system calls of two writes, one new file and one replacement, as strace sees them
// in a process of their own.
TEST(WorkspaceWriteCalls, FileIsFlushedThenRenamedThenTheFolderIsFlushed) {
  TempDir dir;
  // The trace lies beside the root folder, not in it, so that the traced program does not find it
  // among its own files.
  const std::string trace = (dir / "trace").string();
  fs::create_directory(dir / "root");
  const auto run = testing_support::run_process(
      {"/usr/bin/strace", "-f", "-qq", "-e", "trace=fsync,renameat,renameat2", "-o", trace,
       testing_support::build_path("tests/modules/services/workspace_write_probe"), (dir / "root").string(),
       "target.txt"},
      // The leak checker stops the world with ptrace, which strace already holds.
      {{"ASAN_OPTIONS", std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                            ":detect_leaks=0"}});
  if (run.exit_code != 0 && run.err.find("ptrace") != std::string::npos) {
    GTEST_SKIP() << "ptrace is not allowed here: " << run.err;
  }
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> calls;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    // With -f and -o, strace starts each line with the process id. Digits and spaces are skipped
    // so that a line begins with the name of the call.
    const size_t start = line.find_first_not_of("0123456789 ");
    calls.push_back(line.substr(start));
  }
  // Per write: the folder's trial flush, the file's flush, the rename, the folder's flush.
  ASSERT_EQ(calls.size(), 8u) << testing_support::read_file(trace);
  // The pid file in the root gives the id of the traced program, which is needed to predict the
  // names of its temporary files. The conversion to a number and back drops any line ending.
  const std::string pid = std::to_string(std::stoi(testing_support::read_file(dir / "root/pid")));
  for (int w = 0; w < 2; ++w) {
    // Four calls belong to each write: the first takes calls 0 to 3, the second 4 to 7.
    const std::vector<std::string> seen(calls.begin() + 4 * w, calls.begin() + 4 * w + 4);
    const std::string folder_flush = seen[0];
    EXPECT_EQ(folder_flush.rfind("fsync(", 0), 0u) << folder_flush;
    EXPECT_EQ(seen[1].rfind("fsync(", 0), 0u) << seen[1];
    // The lines include the descriptor number, so a different line means that another descriptor
    // was flushed: the file's, not the folder's.
    EXPECT_NE(seen[1], folder_flush);
    const std::string temporary = "\".plim-write-" + pid + "-" + std::to_string(w + 1) + "\"";
    // A new file must not replace anything, so it goes through renameat2 with RENAME_NOREPLACE.
    // The replacement uses plain renameat, which may overwrite the target.
    EXPECT_EQ(seen[2].rfind(w == 0 ? "renameat2(" : "renameat(", 0), 0u) << seen[2];
    EXPECT_NE(seen[2].find(temporary), std::string::npos) << seen[2];
    EXPECT_NE(seen[2].find("\"target.txt\""), std::string::npos) << seen[2];
    EXPECT_EQ(seen[2].find("RENAME_NOREPLACE") != std::string::npos, w == 0) << seen[2];
    EXPECT_EQ(seen[3], folder_flush);
  }
  EXPECT_EQ(testing_support::read_file(dir / "root/target.txt"), "two");
}

// Files in a write's temporary name form whose writer is gone are removed only when they
// carry the owner mark a write puts on its file, naming that very file: another program's
// files of that name, and copies of a marked file, stay.
TEST(WorkspaceWriteCalls, OnlyLeftoversMarkedAsTheServicesOwnAreRemoved) {
  TempDir dir;
  fs::create_directories(dir / "root");
  long pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  ASSERT_GT(pid_max, 0);
  // Linux gives out process ids below pid_max, so a name with pid_max + 1 cannot belong to a
  // running writer.
  const std::string dead = ".plim-write-" + std::to_string(pid_max + 1) + "-";
  const auto mark = [](const fs::path& file, const fs::path& named) {
    struct stat st {};
    ASSERT_EQ(::stat(named.c_str(), &st), 0);
    // The mark is the device and inode of the file called named, joined by a colon: device 2049
    // and inode 77 give "2049:77". Passing the same path twice makes a genuine mark, and passing
    // two paths gives what a copied attribute would look like.
    const std::string value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    ASSERT_EQ(::setxattr(file.c_str(), "user.plim.write", value.data(), value.size(), 0), 0) << std::strerror(errno);
  };
  const fs::path user = dir.write("root/" + dead + "1", "the user's own");
  const fs::path own = dir.write("root/" + dead + "2", "left by a killed write");
  mark(own, own);
  const fs::path copy = dir.write("root/" + dead + "3", "a copy of such a file");
  mark(copy, own);

  WorkspaceService service;
  // Opening the root is enough to start the clean-up; no write is needed.
  service.openRoot((dir / "root").string());
  EXPECT_EQ(testing_support::read_file(user), "the user's own");
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(testing_support::read_file(copy), "a copy of such a file");
}

// Writers killed after their temporary file was filled (strace ends each at the file's
// flush, its second fsync): the next service that opens the folder, as a root or to write
// into it, removes what they left; a temporary of a writer that still runs stays.
TEST(WorkspaceWriteCalls, KilledWritersLeaveNothingOnceTheFolderIsOpenedAgain) {
  TempDir dir;
  fs::create_directories(dir / "root/sub");
  // The second writer's own opening of the root would take away what the first left there.
  for (const char* target : {"sub/inner.txt", "top.txt"}) {
    // Each write flushes the folder on trial first and its file second. Killing at the second
    // fsync therefore leaves a filled temporary file that was not yet renamed.
    const auto run = testing_support::run_process(
        {"/usr/bin/strace", "-f", "-qq", "-e", "trace=fsync", "-e", "inject=fsync:signal=SIGKILL:when=2", "-o",
         (dir / "trace").string(), testing_support::build_path("tests/modules/services/workspace_write_probe"),
         (dir / "root").string(), target},
        {{"ASAN_OPTIONS", std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                              ":detect_leaks=0"}});
    if (run.err.find("ptrace") != std::string::npos) GTEST_SKIP() << "ptrace is not allowed here: " << run.err;
  }
  ASSERT_EQ(temporaries(dir / "root").size(), 1u);
  ASSERT_EQ(temporaries(dir / "root/sub").size(), 1u);
  // The parent of the test process is still running and is not this process, so its id stands for
  // another live writer.
  const std::string live = ".plim-write-" + std::to_string(getppid()) + "-7";
  dir.write("root/sub/" + live, "in flight");

  WorkspaceService service;
  const uint64_t root = service.openRoot((dir / "root").string()).at("handle");
  EXPECT_TRUE(temporaries(dir / "root").empty());
  // Opening a root cleans only that folder and not those below it, so sub still holds the killed
  // writer's file and the live one.
  EXPECT_EQ(temporaries(dir / "root/sub").size(), 2u);
  // Writing into sub opens that folder and cleans it. Only the file of the live writer may remain,
  // and the write's own temporary must be gone too.
  service.writeAtomic(root, "sub/other.txt", reinterpret_cast<const uint8_t*>("x"), 1, {{"expectedDigest", nullptr}});
  EXPECT_EQ(temporaries(dir / "root/sub"), std::vector<std::string>{live});
  EXPECT_FALSE(fs::exists(dir / "root/top.txt"));
}

}  // namespace
