/*
 * Runs the updater sync on real files in temporary folders and checks the root copy, the log text
 * and what is left beside the target. Most tests go through run_sync, which finds the application
 * from the working directory, so ScopedCwd must be in force before the call. The failure test
 * calls replace_file_atomically directly with replaced file operations, since a full disk or a
 * busy target is hard to produce for real. The last test covers files_equal, the byte comparison,
 * on its own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/updater_sync.h"
#include "app_test_helpers.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testing_support::read_file;

namespace {

// Switches the process-wide working directory for one scope. Declare it after the TempDir it
// points into: locals are destroyed in reverse order, so the old directory is restored before the
// temporary one goes away.
class ScopedCwd {
 public:
  // old_ is read in the initializer list, before the body changes the directory; read any later,
  // it would hold the new one.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Puts an unrelated argument ahead of the flag, so the sync has to look past argv[1] to find
// --after-update.
void run_sync(bool after_update) {
  std::vector<const char*> argv = {"plim", "--other"};
  if (after_update) argv.push_back("--after-update");
  updater_sync(static_cast<int>(argv.size()), argv.data());
}

TEST(UpdaterSync, Outcomes) {
  struct Case {
    const char* name;
    bool after_update;
    bool cwd_in_current;
    std::map<std::string, std::string> files;  // below the application root
    const char* line;                          // "<level> <text>"; "@" stands for the root
    const char* root_updater;                  // expected content; null: absent
  };
  const Case cases[] = {
      {"no flag", false, true, {{"current/updater.exe", "new"}, {"updater.exe", "old"}}, "", "old"},
      {"differs, cwd at current", true, true, {{"current/updater.exe", "new"}, {"updater.exe", "old"}},
       "info [updater-sync] root updater synced from @/current/updater.exe", "new"},
      {"differs, cwd at root", true, false, {{"current/updater.exe", "new"}, {"updater.exe", "old"}},
       "info [updater-sync] root updater synced from @/current/updater.exe", "new"},
      {"equal", true, true, {{"current/updater.exe", "same"}, {"updater.exe", "same"}},
       "info [updater-sync] root updater already up to date, skip", "same"},
      {"no root updater", true, true, {{"current/updater.exe", "new"}},
       "info [updater-sync] root updater synced from @/current/updater.exe", "new"},
      {"no source", true, true, {{"current/other.txt", ""}, {"updater.exe", "old"}},
       "info [updater-sync] no source updater at @/current/updater.exe, skip", "old"},
      {"stale copy removed", true, true,
       {{"current/updater.exe", "same"}, {"updater.exe", "same"}, {"updater.exe.old", "stale"}},
       "info [updater-sync] root updater already up to date, skip", "same"},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    const fs::path root = dir / "app";
    for (const auto& [path, content] : c.files) dir.write("app/" + path, content);
    // Capture starts after the files are written and before the sync, so the text compared below
    // comes from this row alone.
    app_testing::LogLines log;
    {
      // The same root must be found from both places: from "current", where it is the parent, and
      // from the root itself, where it is the working directory. Both "differs" rows therefore
      // expect the same log line.
      ScopedCwd cwd(c.cwd_in_current ? root / "current" : root);
      run_sync(c.after_update);
    }
    std::string line = c.line;
    // The root differs on each run, so it is filled in here. Just the first "@" is replaced, which
    // is enough because no row has two.
    if (const size_t at = line.find('@'); at != std::string::npos) line.replace(at, 1, root.string());
    EXPECT_EQ(log.text(), line.empty() ? "" : line + "\n") << c.name;
    if (c.root_updater) EXPECT_EQ(read_file(root / "updater.exe"), c.root_updater) << c.name;
    else EXPECT_FALSE(fs::exists(root / "updater.exe")) << c.name;
    // Catches leftovers of every kind, temporary copies as well as updater.exe.old. The "stale
    // copy removed" row depends on it: the contents are equal and nothing is copied, yet the old
    // file must still be gone.
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "current" || name == "updater.exe") << c.name << ": left " << name;
    }
  }
}

// No root updater exists beforehand, so the mode checked at the end cannot have been kept from an
// earlier copy.
TEST(UpdaterSync, CopyKeepsTheExecuteBit) {
  testing_support::TempDir dir;
  const fs::path source = dir.write("app/current/updater.exe", "new");
  fs::permissions(source, fs::perms(0755));
  ScopedCwd cwd(dir / "app");
  run_sync(true);
  EXPECT_EQ(fs::status(dir / "app/updater.exe").permissions(), fs::perms(0755));
}

// Drives the replacement through its fallback by failing chosen renames. With {1, 3}, rename 1
// fails, rename 2 moves the target to updater.exe.old, rename 3 fails, and a fourth call, which is
// not in the set, moves the old file back. The target then reads "old" again and no stale copy
// remains. With {1} alone, rename 3 succeeds and updater.exe.old stays behind, the kind of file a
// later sync clears away in Outcomes.
TEST(UpdaterSync, ReplaceFailuresKeepTheTargetAndRemoveTheTemporaryCopy) {
  const std::error_code copy_error = std::make_error_code(std::errc::no_space_on_device);
  const std::error_code rename_error = std::make_error_code(std::errc::text_file_busy);
  struct Case {
    const char* name;
    bool copy_fails;
    std::set<int> failing_renames;  // 1: temp over target, 2: target aside, 3: temp over target again
    bool ok;
    std::error_code error;
    const char* target;
    const char* stale;  // null: no stale copy left
  };
  const Case cases[] = {
      {"copy fails after writing part", true, {}, false, copy_error, "old", nullptr},
      {"rename over target works", false, {}, true, {}, "new", nullptr},
      {"target moved aside, then renamed", false, {1}, true, {}, "new", "old"},
      {"target cannot be moved aside", false, {1, 2}, false, rename_error, "old", nullptr},
      {"final rename fails: target moved back", false, {1, 3}, false, rename_error, "old", nullptr},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    const fs::path source = dir.write("current/updater.exe", "new");
    const fs::path target = dir.write("updater.exe", "old");
    ReplaceFileOps ops = ReplaceFileOps::system();
    if (c.copy_fails) {
      // Writes two of the three bytes of "new" to the descriptor before reporting a full disk, so
      // there is a partial temporary file to clean up and a partial target would be noticed.
      ops.copy_file = [&](const fs::path&, int to, std::error_code& ec) {
        EXPECT_EQ(::write(to, "ne", 2), 2);
        ec = copy_error;
        return false;
      };
    }
    // Declared inside the loop, so the rename numbers in failing_renames start at 1 again for each
    // row.
    int calls = 0;
    // A separate set of system operations: calling ops.rename from inside its own replacement
    // would recurse without end.
    const ReplaceFileOps real = ReplaceFileOps::system();
    ops.rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
      // A failing call reports the error without touching the disk; the others really move files,
      // so the checks below see the true result.
      if (c.failing_renames.count(++calls)) ec = rename_error;
      else real.rename(from, to, ec);
    };
    std::error_code ec;
    EXPECT_EQ(replace_file_atomically(source, target, ec, ops), c.ok) << c.name;
    // On success the error must be clear even if rename 1 failed on the way. After {1, 3} it must
    // still be the error of rename 3, although the move back that follows succeeds.
    EXPECT_EQ(ec, c.error) << c.name;
    EXPECT_EQ(read_file(target), c.target) << c.name;
    if (c.stale) EXPECT_EQ(read_file(dir / "updater.exe.old"), c.stale) << c.name;
    else EXPECT_FALSE(fs::exists(dir / "updater.exe.old")) << c.name;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "current" || name == "updater.exe" || name == "updater.exe.old")
          << c.name << ": left " << name;
    }
  }
}

// Links planted beside the target at the names a temporary copy could once be foreseen
// under reach nothing: the file outside the root keeps its content and mode, no file is
// created through a dangling link, and the links stay links.
TEST(UpdaterSync, PlantedLinksAreNotFollowed) {
  testing_support::TempDir dir;
  const fs::path outside = dir.write("outside/victim", "keep");
  // Differs from the 0755 of the source, so a mode change made through the link would show up on
  // this file.
  fs::permissions(outside, fs::perms(0600));
  const fs::path source = dir.write("app/current/updater.exe", "new");
  fs::permissions(source, fs::perms(0755));
  dir.write("app/updater.exe", "old");
  // run_sync works inside this process, so this is the same process id the sync itself would see.
  const std::string pid = std::to_string(getpid());
  fs::create_symlink(outside, dir / "app" / ("updater.exe." + pid + ".tmp"));
  // The link's destination does not exist; opening the link for writing with creation would make
  // that file, which the check on outside/created would reveal.
  fs::create_symlink(dir / "outside/created", dir / "app" / "updater.exe.tmp");
  {
    ScopedCwd cwd(dir / "app");
    run_sync(true);
  }
  EXPECT_EQ(read_file(dir / "app/updater.exe"), "new");
  // Reading "new" is not enough, since a link to a file with that content would read the same.
  EXPECT_FALSE(fs::is_symlink(dir / "app/updater.exe"));
  EXPECT_EQ(fs::status(dir / "app/updater.exe").permissions(), fs::perms(0755));
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0600));
  EXPECT_FALSE(fs::exists(dir / "outside/created"));
  EXPECT_TRUE(fs::is_symlink(dir / "app" / ("updater.exe." + pid + ".tmp")));
  EXPECT_TRUE(fs::is_symlink(dir / "app" / "updater.exe.tmp"));
}

// Whatever another program leaves as the new updater is refused at once: a FIFO is never
// waited on, a link to a device that never ends writes not one byte, and the root copy
// keeps its content with no temporary file left beside it.
TEST(UpdaterSync, SourceThatIsNoRegularFileIsRefusedWithoutWaiting) {
  for (const auto& [label, kind] : testing_support::odd_files()) {
    SCOPED_TRACE(label);
    testing_support::TempDir dir;
    const fs::path root = dir / "app";
    dir.write("app/updater.exe", "old");
    // Made by hand because no regular file is written below "current" here; the odd file needs its
    // parent folder.
    fs::create_directories(root / "current");
    testing_support::place_odd_file(kind, root / "current/updater.exe");
    app_testing::LogLines log;
    {
      ScopedCwd cwd(root);
      run_sync(true);
    }
    // The warning names the root copy being replaced, not the odd source, and ends with the
    // system's text for an invalid argument.
    EXPECT_EQ(log.text(), "warning [updater-sync] replace failed (" + (root / "updater.exe").string() +
                              "): Invalid argument\n");
    EXPECT_EQ(read_file(root / "updater.exe"), "old");
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "current" || name == "updater.exe") << "left " << name;
    }
  }
}

// A copy killed part-way leaves its temporary file under a name no later run reuses: the
// next sync removes such files, and only those (regular files of that exact name form;
// links are never followed or removed).
TEST(UpdaterSync, TemporaryCopiesOfAKilledRunAreRemoved) {
  testing_support::TempDir dir;
  const fs::path root = dir / "app";
  dir.write("app/current/updater.exe", "new");
  dir.write("app/updater.exe", "old");
  const fs::path outside = dir.write("outside", "keep");
  // The form that gets removed is sixteen lower-case hexadecimal digits between "updater.exe." and
  // ".tmp".
  const std::vector<std::string> left = {"updater.exe.0123456789abcdef.tmp", "updater.exe.fedcba9876543210.tmp"};
  for (const std::string& name : left) dir.write("app/" + name, std::string(65536, 'p'));
  // Each name misses that form in one way: upper-case digits, fifteen digits instead of sixteen,
  // no digits at all, and another base name.
  const std::vector<std::string> kept = {"updater.exe.0123456789ABCDEF.tmp", "updater.exe.0123456789abcde.tmp",
                                         "updater.exe.tmp", "other.exe.0123456789abcdef.tmp"};
  for (const std::string& name : kept) dir.write("app/" + name, "user");
  // This name fits the form exactly, so being a link is all that keeps it from removal.
  fs::create_symlink(outside, root / "updater.exe.00000000000000ff.tmp");
  {
    ScopedCwd cwd(root);
    run_sync(true);
  }
  EXPECT_EQ(read_file(root / "updater.exe"), "new");
  for (const std::string& name : left) EXPECT_FALSE(fs::exists(root / name)) << name;
  for (const std::string& name : kept) EXPECT_EQ(read_file(root / name), "user") << name;
  EXPECT_TRUE(fs::is_symlink(root / "updater.exe.00000000000000ff.tmp"));
  EXPECT_EQ(read_file(outside), "keep");
}

// A folder name holding a line feed stays inside its own log line.
TEST(UpdaterSync, FolderNamesCannotForgeLogLines) {
  testing_support::TempDir dir;
  const std::string folder = "app\n[T:1     ] [engine] [info] forged";
  dir.write(folder + "/current/updater.exe", "new");
  app_testing::LogLines log;
  {
    ScopedCwd cwd(dir / folder / "current");
    run_sync(true);
  }
  // The doubled backslash is deliberate: the log must hold a backslash and the letter n in place
  // of the line feed. The file check after it shows that the real, unescaped name was used on
  // disk.
  EXPECT_EQ(log.text(), "info [updater-sync] root updater synced from " + dir.path().string() +
                            "/app\\n[T:1     ] [engine] [info] forged/current/updater.exe\n");
  EXPECT_EQ(read_file(dir / folder / "updater.exe"), "new");
}

TEST(UpdaterSync, FilesEqual) {
  // 131079 bytes: two blocks of 65536 and a rest of 7. The changed byte is the very last, so a
  // comparison that skips the short rest would call the files equal.
  const std::string big(65536 * 2 + 7, 'x');
  std::string big_changed = big;
  big_changed.back() = 'y';
  struct Case {
    const char* name;
    const char* a;
    std::string b;  // "<missing>" for no file
    bool equal;
  };
  const Case cases[] = {
      {"same", "abc", "abc", true},
      {"both empty", "", "", true},
      {"same size, other bytes", "abc", "abd", false},
      {"other size", "abc", "abcd", false},
      {"missing", "abc", "<missing>", false},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    const fs::path a = dir.write("a", c.a);
    // The folder is shared by the rows, so without this the "missing" row would find the "abcd"
    // left by the row before it.
    fs::remove(dir / "b");
    if (c.b != "<missing>") dir.write("b", c.b);
    EXPECT_EQ(files_equal(a, dir / "b"), c.equal) << c.name;
  }
  EXPECT_TRUE(files_equal(dir.write("c", big), dir.write("d", big)));
  EXPECT_FALSE(files_equal(dir / "c", dir.write("e", big_changed))) << "a difference in the last chunk";
}

}  // namespace
