#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quickjs_mgr_fixture.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

// Whether another process can take the database's exclusive lock without waiting.
std::string try_exclusive(const std::filesystem::path& db) {
  const auto r = testing_support::run_process(
      {"/usr/bin/python3", "-c",
       "import sqlite3,sys\n"
       "c=sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)\n"
       "try:\n  c.execute('BEGIN EXCLUSIVE'); print('ok')\n"
       "except sqlite3.OperationalError as e: print(e)",
       db.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(SqliteInHost, TeardownClosesWhatTheScriptLeftOpen) {
  testing_support::TempDir dir;
  const auto db = dir / "app.db";
  setenv("PLIM_SQLITE_TEST_DB", db.c_str(), 1);
  script_testing::World w("sqlite_entry.js",
                          {.cli = true, .root = testing_support::source_path("tests/modules/services/js")});
  ASSERT_TRUE(w.ready) << w.log.text();
  EXPECT_EQ(w.eval("rows"), "kept,pending");
  EXPECT_EQ(try_exclusive(db), "database is locked\n");

  w.mgr.shutdown();
  w.mgr.post_shutdown();  // the module teardown
  EXPECT_EQ(try_exclusive(db), "ok\n");
  const auto cli = testing_support::run_process({"/usr/bin/sqlite3", db.string(), "SELECT group_concat(x) FROM t"});
  EXPECT_EQ(cli.out, "kept\n");  // the open transaction was rolled back
  unsetenv("PLIM_SQLITE_TEST_DB");
}

// The repros of a script: ATTACH of a FIFO answers at once (code 14) where it held the
// script thread for good, a device is neither read nor written, a URI name is refused (23);
// a statement that throws past the row bound leaves the database as it was, also for
// another program that opens it afterwards, and "get" gives the first of 20,000 rows.
TEST(SqliteInHost, AttachedFilesAndFailedStatementsChangeNothing) {
  testing_support::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.db").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.db");
  setenv("PLIM_SQLITE_TEST_DIR", dir.path().c_str(), 1);
  script_testing::World w("sqlite_files_entry.js",
                          {.cli = true, .root = testing_support::source_path("tests/modules/services/js")});
  ASSERT_TRUE(w.ready) << w.log.text();
  EXPECT_EQ(w.eval("attached"), "14,14,14,14,23");
  EXPECT_EQ(w.eval("failed"), R"(18,18,{"n":20000,"s":0},{"r":1})");
  const auto cli = testing_support::run_process(
      {"/usr/bin/sqlite3", (dir / "rows.db").string(), "SELECT count(*), sum(x) FROM t"});
  EXPECT_EQ(cli.out, "20000|0\n");
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo.db"));
  unsetenv("PLIM_SQLITE_TEST_DIR");
}

}  // namespace
