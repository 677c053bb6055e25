#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace
