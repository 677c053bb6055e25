#include "modules/services/storage_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/special_files.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using Yelt::Storage::SqliteError;
using Yelt::Storage::StorageService;
using json = nlohmann::json;

// The SQLite code a call throws, or 0 when it returns.
int code_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const SqliteError& e) {
    return e.code();
  }
  return 0;
}

std::string cli(const std::filesystem::path& db, const std::string& sql) {
  const auto r = testing_support::run_process({"/usr/bin/sqlite3", db.string(), sql});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Debian's python3, linked to the same SQLite, as another process on the database.
std::string python_sqlite(const std::string& code, const std::filesystem::path& db) {
  const auto r = testing_support::run_process({"/usr/bin/python3", "-c", code, db.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Another process takes the database's exclusive lock at once or prints why it cannot.
const std::string kTryLock =
    "import sqlite3,sys\n"
    "c=sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)\n"
    "try:\n  c.execute('BEGIN EXCLUSIVE'); c.execute('COMMIT'); print('ok')\n"
    "except sqlite3.OperationalError as e: print(e)";

const std::string kTenThousandAndOne =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10001) SELECT x FROM c";

TEST(StorageService, SeventeenthOpenIsFullUntilOneCloses) {
  StorageService s;
  std::vector<uint64_t> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(s.open(":memory:", json::object()));
  for (size_t i = 1; i < handles.size(); ++i) EXPECT_GT(handles[i], handles[i - 1]);
  EXPECT_EQ(code_of([&] { s.open(":memory:", json::object()); }), 13);
  s.close(handles[3]);
  const uint64_t again = s.open(":memory:", json::object());
  EXPECT_GT(again, handles.back());  // numbers are never reused
}

TEST(StorageService, OpenChecksPathAndOptions) {
  struct Case {
    std::string path;
    json options;
    int code;
  };
  const std::vector<Case> cases = {
      {"data.db", json::object(), 21},
      {"./data.db", json::object(), 21},
      {"file:/tmp/x.db?mode=rwc", json::object(), 21},
      {"", json::object(), 21},
      {std::string("/tmp/a\0b", 8), json::object(), 21},
      {"/" + std::string(32768, 'a'), json::object(), 21},
      {":memory:", {{"readonly", 1}}, 21},
      {":memory:", {{"busyTimeoutMs", 5001}}, 21},
      {":memory:", {{"busyTimeoutMs", -1}}, 21},
      {":memory:", {{"busyTimeoutMs", 1.0}}, 21},
      {":memory:", {{"timeout", 10}}, 21},
      {":memory:", {{"busyTimeoutMs", 0}}, 0},
      {":memory:", {{"busyTimeoutMs", 5000u}, {"readonly", false}}, 0},
  };
  StorageService s;
  for (const Case& c : cases) {
    EXPECT_EQ(code_of([&] { s.close(s.open(c.path, c.options)); }), c.code) << c.path << " " << c.options;
  }
  // Invalid UTF-8 is not a SQLite failure: it leaves with its own type.
  EXPECT_THROW(s.open("/tmp/\xff.db", json::object()), std::system_error);
}

// SQLite would wait on a FIFO for good (opened read-only, or at its first read) and read a
// device without end: such names cannot be opened, either way.
TEST(StorageService, OpenRefusesWhatIsNotARegularFile) {
  testing_support::TempDir dir;
  const testing_support::SpecialFiles special(dir, ".db");
  StorageService s;
  for (const auto& [label, path] : special.cases())
    for (const bool readonly : {true, false})
      EXPECT_EQ(code_of([&] { s.close(s.open(path, {{"readonly", readonly}})); }), 14) << label << " " << readonly;
  EXPECT_EQ(code_of([&] { s.close(s.open((dir / "new.db").string(), json::object())); }), 0);
}

// Every file SQLite opens passes the check open() makes, also those that SQL text names:
// ATTACH and VACUUM INTO of a FIFO, socket or device fail at once (code 14) and touch
// nothing, and a name SQLite would read as a URI, which could choose another file layer,
// or one given as a parameter is refused (code 23).
TEST(StorageService, AttachOpensOnlyRegularFiles) {
  testing_support::TempDir dir;
  const testing_support::SpecialFiles special(dir, ".db");
  std::vector<std::pair<std::string, std::string>> refused = special.cases();
  refused.push_back({"null device", "/dev/null"});
  StorageService s;
  const uint64_t h = s.open(":memory:", json::object());
  for (const auto& [label, path] : refused) {
    SCOPED_TRACE(label);
    EXPECT_EQ(code_of([&] { s.exec(h, "ATTACH DATABASE '" + path + "' AS x; CREATE TABLE x.q(a)"); }), 14);
    EXPECT_EQ(code_of([&] { s.execute(h, "ATTACH DATABASE '" + path + "' AS x", json::array(), "run"); }), 14);
    EXPECT_EQ(code_of([&] { s.exec(h, "VACUUM INTO '" + path + "'"); }), 14);
  }
  EXPECT_EQ(code_of([&] { s.exec(h, "ATTACH DATABASE 'file:" + refused[0].second + "?mode=ro&vfs=unix' AS x"); }), 23);
  EXPECT_EQ(code_of([&] { s.execute(h, "ATTACH DATABASE ? AS x", {"file:/dev/zero?vfs=unix"}, "run"); }), 23);
  EXPECT_EQ(code_of([&] { s.exec(h, "VACUUM INTO 'file:" + (dir / "copy.db").string() + "?vfs=unix'"); }), 23);
  EXPECT_EQ(s.execute(h, "SELECT count(*) AS n FROM pragma_database_list", json::array(), "get").dump(),
            R"({"n":1})");
  // A regular file, new or existing, attaches and is written as ever.
  const std::string added = (dir / "added.db").string();
  s.exec(h, "ATTACH DATABASE '" + added + "' AS a; CREATE TABLE a.t(x); INSERT INTO a.t VALUES (7)");
  s.exec(h, "DETACH DATABASE a");
  EXPECT_EQ(cli(added, "SELECT x FROM t"), "7\n");
  s.exec(h, "VACUUM INTO '" + (dir / "copy.db").string() + "'");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "copy.db"));
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo.db"));
}

// A statement that throws changes nothing, also where SQLite applied its changes before the
// throw (a result past the row bound, a value with no script form); statements that end
// well keep theirs, and transactions the script runs itself work as before.
TEST(StorageService, AStatementThatThrowsChangesNothing) {
  testing_support::TempDir dir;
  const std::string db = (dir / "t.db").string();
  StorageService s;
  uint64_t h = s.open(db, json::object());
  s.exec(h, "CREATE TABLE t(id INTEGER PRIMARY KEY, x INTEGER, s TEXT)");
  s.execute(h, "INSERT INTO t(x) WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT 20000) "
               "SELECT 0 FROM c", json::array(), "run");
  const auto state = [&] { return s.execute(h, "SELECT count(*) AS n, sum(x) AS s FROM t", json::array(), "get").dump(); };
  const std::string before = state();
  EXPECT_EQ(before, R"({"n":20000,"s":0})");
  struct Case {
    std::string sql;
    std::string mode;
    int code;
  };
  const Case cases[] = {
      {"UPDATE t SET x = x + 1 RETURNING id", "run", 18},
      {"UPDATE t SET x = x + 1 RETURNING id", "all", 18},
      {"DELETE FROM t RETURNING id", "all", 18},
      {"UPDATE t SET x = 1 RETURNING 9007199254740992 AS big", "get", 25},
      {"INSERT INTO t(x) VALUES (5) RETURNING x'00' AS blob", "get", 20},
      {"INSERT INTO t(id, x) VALUES (9007199254740992, 1)", "run", 25},  // its rowid has no script form
      {"INSERT OR FAIL INTO t(id, x) VALUES (30000, 1), (1, 1)", "run", 1555},  // FAIL keeps the first row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql + " " + c.mode);
    int code = 0;
    try {
      s.execute(h, c.sql, json::array(), c.mode);
    } catch (const SqliteError& e) {
      code = e.code();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(state(), before);
  }
  // Inside the script's own transaction only the failing statement is undone.
  s.execute(h, "BEGIN", json::array(), "run");
  s.execute(h, "UPDATE t SET x = 1 WHERE id <= 10", json::array(), "run");
  EXPECT_EQ(code_of([&] { s.execute(h, "UPDATE t SET x = x + 1 RETURNING id", json::array(), "run"); }), 18);
  s.execute(h, "COMMIT", json::array(), "run");
  EXPECT_EQ(state(), R"({"n":20000,"s":10})");
  // "get" gives the first row without stepping the rest; a write with RETURNING has done
  // all of its work by then, as SQLite defines it.
  EXPECT_EQ(s.execute(h, "SELECT id FROM t ORDER BY id", json::array(), "get").dump(), R"({"id":1})");
  EXPECT_EQ(s.execute(h, "DELETE FROM t WHERE id > 2 RETURNING id", json::array(), "get").dump(), R"({"id":3})");
  s.execute(h, "PRAGMA journal_mode = WAL", json::array(), "get");
  s.execute(h, "VACUUM", json::array(), "run");
  s.close(h);
  h = s.open(db, json::object());
  EXPECT_EQ(state(), R"({"n":2,"s":2})");
  EXPECT_EQ(s.execute(h, "PRAGMA journal_mode", json::array(), "get").dump(), R"({"journal_mode":"wal"})");
}

// A write whose commit is refused (another connection is reading inside its own
// transaction) throws and changes nothing, and leaves no transaction open behind it: the
// next write commits where a stale transaction would have kept it until the close threw
// it away.
TEST(StorageService, AWriteWhoseCommitIsRefusedLeavesNoTransaction) {
  testing_support::TempDir dir;
  const std::string db = (dir / "t.db").string();
  StorageService s;
  const uint64_t writer = s.open(db, {{"busyTimeoutMs", 0}});
  const uint64_t reader = s.open(db, json::object());
  s.exec(writer, "CREATE TABLE t(x)");
  const auto rows = [&] { return s.execute(reader, "SELECT group_concat(x) AS x FROM t", json::array(), "get").dump(); };
  s.exec(reader, "BEGIN");
  EXPECT_EQ(rows(), R"({"x":null})");  // the reader now holds its lock until COMMIT
  EXPECT_EQ(code_of([&] { s.execute(writer, "INSERT INTO t VALUES (1)", json::array(), "run"); }), 5);
  s.exec(reader, "COMMIT");
  EXPECT_EQ(rows(), R"({"x":null})");
  EXPECT_EQ(s.execute(writer, "INSERT INTO t VALUES (2)", json::array(), "run").dump(),
            R"({"changes":1,"lastInsertRowid":1})");
  EXPECT_EQ(rows(), R"({"x":"2"})");
  EXPECT_EQ(code_of([&] { s.close(writer); }), 0);
  EXPECT_EQ(code_of([&] { s.close(reader); }), 0);
}

TEST(StorageService, EveryOperationRefusesAnotherThread) {
  StorageService s;
  const uint64_t h = s.open(":memory:", json::object());
  std::vector<int> codes;
  std::thread([&] {
    codes.push_back(code_of([&] { s.open(":memory:", json::object()); }));
    codes.push_back(code_of([&] { s.exec(h, "SELECT 1"); }));
    codes.push_back(code_of([&] { s.execute(h, "SELECT 1", json::array(), "get"); }));
    codes.push_back(code_of([&] { s.close(h); }));
  }).join();
  EXPECT_EQ(codes, std::vector<int>({21, 21, 21, 21}));
  s.close(h);
  EXPECT_EQ(code_of([&] { s.close(h); }), 21);
  EXPECT_EQ(code_of([&] { s.exec(h + 1000, "SELECT 1"); }), 21);
}

TEST(StorageService, ExecuteResultsAndCodes) {
  struct Case {
    std::string sql;
    json params;
    std::string mode;
    std::string expected;  // the result as compact JSON, or "code N"
  };
  const std::string big_text(4194305, 'x');
  const std::vector<Case> cases = {
      {"SELECT 1 AS x; -- done\n;", json::array(), "get", R"({"x":1})"},
      {"SELECT 1; SELECT 2", json::array(), "get", "code 21"},
      {"  /* nothing */ ;", json::array(), "get", "code 21"},
      {"SELEC 1", json::array(), "get", "code 1"},
      {"SELECT 1", json::array(), "first", "code 21"},
      {"SELECT 1", {1}, "get", "code 25"},
      {"SELECT ?, ?", {1.5}, "get", "code 25"},
      {"SELECT ?", {true}, "get", "code 20"},
      {"SELECT ?", {json::object()}, "get", "code 20"},
      {"SELECT ?", {9007199254740992u}, "get", "code 25"},
      {"SELECT ?", {-9007199254740992}, "get", "code 25"},
      {"SELECT ?", {9007199254740992.0}, "get", "code 25"},
      {"SELECT ?", {std::numeric_limits<double>::infinity()}, "get", "code 25"},
      {"SELECT ? AS n, typeof(?) AS t", {9007199254740991, 2.5}, "get", R"({"n":9007199254740991,"t":"real"})"},
      {"SELECT :a AS a, ?9 AS b", {"x", nullptr}, "get", "code 25"},
      {"SELECT :a AS a, :b AS b", {"x", nullptr}, "get", R"({"a":"x","b":null})"},
      {"SELECT ?, ?", {big_text, big_text}, "run", "code 18"},
      {"SELECT 2 AS b, 1 AS a, 'é' AS c", json::array(), "get", R"({"a":1,"b":2,"c":"é"})"},
      {"SELECT 1 AS a, 2 AS a", json::array(), "get", "code 20"},
      {"SELECT x'00' AS b", json::array(), "all", "code 20"},
      {"SELECT 9007199254740992", json::array(), "get", "code 25"},
      {"SELECT -9007199254740991 AS n, 0.5 AS f", json::array(), "get", R"({"f":0.5,"n":-9007199254740991})"},
      {"SELECT 1e300 * 1e300", json::array(), "get", "code 25"},
      {"SELECT 1 WHERE 0", json::array(), "get", "null"},
      {"SELECT 1 WHERE 0", json::array(), "all", "[]"},
      {"SELECT 1", json::array(), "run", R"({"changes":0,"lastInsertRowid":0})"},
      {kTenThousandAndOne, json::array(), "run", "code 18"},
      {kTenThousandAndOne, json::array(), "get", R"({"x":1})"},
      {kTenThousandAndOne, json::array(), "all", "code 18"},
      {kTenThousandAndOne + " LIMIT 1", json::array(), "get", R"({"x":1})"},
      {"SELECT hex(zeroblob(2500000)) AS t FROM (VALUES (1), (2))", json::array(), "all", "code 18"},
      // The 8 MiB bound counts the rows' compact JSON: {"t":"<text>"} is the text plus 8
      // bytes, a line feed in it two.
      {"SELECT hex(zeroblob(2097148)) AS t FROM (VALUES (1), (2))", json::array(), "run",
       R"({"changes":0,"lastInsertRowid":0})"},
      {"SELECT length(t) AS n FROM (SELECT hex(zeroblob(2097148)) AS t FROM (VALUES (1), (2)))", json::array(),
       "all", R"([{"n":4194296},{"n":4194296}])"},
      {"SELECT hex(zeroblob(2097148)) || 'x' AS t FROM (VALUES (1), (2))", json::array(), "all", "code 18"},
      {"SELECT replace(hex(zeroblob(1048574)), '0', char(10)) AS t FROM (VALUES (1), (2))", json::array(), "get",
       "size 2097148"},
      {"SELECT replace(hex(zeroblob(1048574)), '0', char(10)) || char(10) AS t FROM (VALUES (1), (2))", json::array(),
       "all", "code 18"},
      // "get" reads the first row only: what follows is neither counted nor measured.
      {"SELECT replace(hex(zeroblob(1048574)), '0', char(10)) || char(10) AS t FROM (VALUES (1), (2))", json::array(),
       "get", "size 2097149"},
      // Text that is not UTF-8, as another program may store it: one U+FFFD per maximal
      // ill-formed sequence, in cells and column names alike.
      {"SELECT CAST(x'61ff62' AS TEXT) AS t", json::array(), "get", "{\"t\":\"a\uFFFDb\"}"},
      {"SELECT CAST(x'e28241' AS TEXT) AS t, CAST(x'f09f98' AS TEXT) AS u", json::array(), "get",
       "{\"t\":\"\uFFFDA\",\"u\":\"\uFFFD\"}"},
      {"SELECT CAST(x'eda080' AS TEXT) AS t", json::array(), "get", "{\"t\":\"\uFFFD\uFFFD\uFFFD\"}"},
      {"SELECT 1 AS \"\xff\"", json::array(), "get", "{\"\uFFFD\":1}"},
  };
  StorageService s;
  const uint64_t h = s.open(":memory:", json::object());
  for (const Case& c : cases) {
    std::string got;
    try {
      const json result = s.execute(h, c.sql, c.params, c.mode);
      got = c.expected.starts_with("size ") ? "size " + std::to_string(result["t"].get<std::string>().size())
                                            : result.dump();
    } catch (const SqliteError& e) {
      got = "code " + std::to_string(e.code());
    }
    EXPECT_EQ(got, c.expected) << c.sql.substr(0, 80) << " " << c.mode;
  }
  EXPECT_EQ(s.execute(h, kTenThousandAndOne.substr(0, kTenThousandAndOne.find("10001")) + "10000) SELECT x FROM c",
                      json::array(), "all")
                .size(),
            10000u);
  EXPECT_EQ(code_of([&] { s.execute(h, "SELECT 1" + std::string(1048576, ' '), json::array(), "get"); }), 21);
  EXPECT_EQ(code_of([&] { s.execute(h, "SELECT ?", json(std::vector<int>(4097, 1)), "get"); }), 21);
}

TEST(StorageService, RunReportsChangesAndKeepsWhatAlreadyRan) {
  StorageService s;
  const uint64_t h = s.open(":memory:", json::object());
  s.exec(h, "CREATE TABLE t(a, b)");
  EXPECT_EQ(s.execute(h, "INSERT INTO t VALUES (?, ?), (?, ?)", {"a", 1.0, nullptr, 2.5}, "run").dump(),
            R"({"changes":2,"lastInsertRowid":2})");
  EXPECT_EQ(s.execute(h, "UPDATE t SET b = 0", json::array(), "run")["changes"], 2);
  EXPECT_EQ(s.execute(h, "SELECT count(*) AS n FROM t", json::array(), "run")["changes"], 0);

  // The statements before the failing one stay executed.
  EXPECT_EQ(code_of([&] { s.exec(h, "CREATE TABLE u(x); INSERT INTO missing VALUES (1)"); }), 1);
  EXPECT_EQ(s.execute(h, "SELECT count(*) AS n FROM u", json::array(), "get").dump(), R"({"n":0})");
  EXPECT_EQ(code_of([&] { s.exec(h, ""); }), 21);
}

TEST(StorageService, StatementsRunAgainWithNewParametersAndAfterSchemaChanges) {
  StorageService s;
  const uint64_t h = s.open(":memory:", json::object());
  s.exec(h, "CREATE TABLE t(k TEXT UNIQUE, v)");
  const std::string insert = "INSERT INTO t VALUES (?, ?)";
  for (int i = 0; i < 3; ++i) s.execute(h, insert, {"k" + std::to_string(i), i * 1.5}, "run");
  // A failing run of a statement run before, then the same statement again.
  EXPECT_EQ(code_of([&] { s.execute(h, insert, {"k1", 9.0}, "run"); }), 2067);
  EXPECT_EQ(code_of([&] { s.execute(h, insert, {"k3"}, "run"); }), 25);
  EXPECT_EQ(s.execute(h, insert, {"k3", nullptr}, "run").dump(), R"({"changes":1,"lastInsertRowid":4})");
  const std::string select = "SELECT * FROM t WHERE k >= ? ORDER BY k";
  EXPECT_EQ(s.execute(h, select, {"k2"}, "all").dump(), R"([{"k":"k2","v":3.0},{"k":"k3","v":null}])");
  EXPECT_EQ(s.execute(h, select, {"k3"}, "all").dump(), R"([{"k":"k3","v":null}])");

  // A column added, then the table replaced by one of other columns, then gone.
  s.exec(h, "ALTER TABLE t ADD COLUMN w DEFAULT 7");
  EXPECT_EQ(s.execute(h, select, {"k3"}, "all").dump(), R"([{"k":"k3","v":null,"w":7}])");
  s.exec(h, "DROP TABLE t; CREATE TABLE t(k, z)");
  s.execute(h, "INSERT INTO t VALUES ('k9', 'new')", json::array(), "run");
  EXPECT_EQ(s.execute(h, select, {"k"}, "all").dump(), R"([{"k":"k9","z":"new"}])");
  s.exec(h, "DROP TABLE t");
  EXPECT_EQ(code_of([&] { s.execute(h, select, {"k"}, "all"); }), 1);
  s.exec(h, "CREATE TABLE t(k)");
  EXPECT_EQ(s.execute(h, select, {"k"}, "all").dump(), "[]");

  // Kept statements end with their connection: closing is not refused as busy.
  EXPECT_EQ(code_of([&] { s.close(h); }), 0);
  EXPECT_EQ(code_of([&] { s.execute(h, select, {"k"}, "all"); }), 21);
}

TEST(StorageServiceWithPeers, AKeptStatementHoldsNoLock) {
  testing_support::TempDir dir;
  const auto db = dir / "kept.db";
  StorageService s;
  const uint64_t h = s.open(db.string(), json::object());
  s.exec(h, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);");
  // "get" keeps the first row only; the statement is left reset, its read ended.
  EXPECT_EQ(s.execute(h, "SELECT x FROM t ORDER BY x", json::array(), "get").dump(), R"({"x":1})");
  EXPECT_EQ(python_sqlite(kTryLock, db), "ok\n");
  EXPECT_EQ(code_of([&] { s.execute(h, "SELECT x, ? FROM t", {"bound"}, "all"); }), 0);
  EXPECT_EQ(python_sqlite(kTryLock, db), "ok\n");
}

TEST(StorageServiceWithPeers, FilesWrittenOnEitherSideReadBackOnTheOther) {
  testing_support::TempDir dir;
  StorageService s;
  const auto ours = dir / "ours.db";
  const uint64_t h = s.open(ours.string(), json::object());
  s.exec(h, "CREATE TABLE t(i INTEGER, r, s TEXT, n)");
  s.execute(h, "INSERT INTO t VALUES (7, ?, ?, ?)", {5.0, "grüße", nullptr}, "run");
  s.close(h);
  EXPECT_EQ(cli(ours, "SELECT i, typeof(i), r, typeof(r), s, typeof(s), typeof(n) FROM t"),
            "7|integer|5.0|real|grüße|text|null\n");

  const auto theirs = dir / "theirs.db";
  cli(theirs, "CREATE TABLE t(i, r, s, n); INSERT INTO t VALUES (-3, 0.25, 'ü', NULL), (9007199254740991, 1e10, '', NULL);");
  const uint64_t h2 = s.open(theirs.string(), {{"readonly", true}});
  EXPECT_EQ(s.execute(h2, "SELECT * FROM t ORDER BY rowid", json::array(), "all").dump(),
            R"([{"i":-3,"n":null,"r":0.25,"s":"ü"},{"i":9007199254740991,"n":null,"r":10000000000.0,"s":""}])");
  EXPECT_EQ(code_of([&] { s.exec(h2, "DELETE FROM t"); }), 8);  // SQLITE_READONLY

  EXPECT_EQ(code_of([&] { s.open((dir / "missing.db").string(), {{"readonly", true}}); }), 14);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

TEST(StorageServiceWithPeers, ConstraintFailuresCarryTheExtendedCodeAndGenericText) {
  StorageService s;
  const uint64_t h = s.open(":memory:", json::object());
  s.exec(h, "CREATE TABLE t(k TEXT UNIQUE NOT NULL)");
  s.execute(h, "INSERT INTO t VALUES (?)", {"a"}, "run");
  try {
    s.execute(h, "INSERT INTO t VALUES (?)", {"a"}, "run");
    FAIL() << "no unique violation";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), 2067);
    EXPECT_STREQ(e.what(), "constraint failed");
  }
  EXPECT_EQ(code_of([&] { s.execute(h, "INSERT INTO t VALUES (?)", {nullptr}, "run"); }), 1299);
}

TEST(StorageServiceWithPeers, AWriteWaitsOutTheBusyTimeoutThenFails) {
  testing_support::TempDir dir;
  const auto db = dir / "busy.db";
  cli(db, "CREATE TABLE t(x);");
  // The holder prints once it has the lock, keeps it for two seconds, then exits.
  const std::string holder = "/usr/bin/python3 -c \"import sqlite3,sys,time\n"
                             "c=sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                             "c.execute('BEGIN EXCLUSIVE'); print('locked', flush=True); time.sleep(2)\" " +
                             db.string();
  FILE* p = popen(holder.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[32] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  EXPECT_STREQ(line, "locked\n");

  StorageService s;
  const uint64_t h = s.open(db.string(), {{"busyTimeoutMs", 300}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] { s.exec(h, "INSERT INTO t VALUES (1)"); }), 5);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(waited.count(), 250);
  EXPECT_LT(waited.count(), 1900);
  pclose(p);
  s.exec(h, "INSERT INTO t VALUES (1)");  // the lock is gone with its holder
}

TEST(StorageServiceWithPeers, FullTextRtreeAndJsonWork) {
  StorageService s;
  const uint64_t h = s.open(":memory:", json::object());
  s.exec(h,
         "CREATE VIRTUAL TABLE docs USING fts5(body);"
         "INSERT INTO docs VALUES ('the quick brown fox'), ('lazy dogs sleep');"
         "CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1);"
         "INSERT INTO boxes VALUES (1, 0, 10), (2, 20, 30);");
  EXPECT_EQ(s.execute(h, "SELECT body FROM docs WHERE docs MATCH ?", {"fox"}, "all").dump(),
            R"([{"body":"the quick brown fox"}])");
  EXPECT_EQ(s.execute(h, "SELECT id FROM boxes WHERE x0 >= ? AND x1 <= ?", {15, 35}, "all").dump(), R"([{"id":2}])");
  EXPECT_EQ(s.execute(h, "SELECT json_extract(?, '$.a[1]') AS v", {R"({"a":[1,"two"]})"}, "get").dump(),
            R"({"v":"two"})");
}

// A second connection to a database the first one is using must leave the first one's
// locks alone: in rollback mode another process stays out of the open transaction, in WAL
// mode another process that closes its own connection does not take itself for the last
// one and delete the WAL this process still writes to.
TEST(StorageServiceWithPeers, ASecondOpenKeepsTheFirstConnectionsLocks) {
  testing_support::TempDir dir;
  const auto db = dir / "shared.db";
  StorageService s;
  const uint64_t a = s.open(db.string(), json::object());
  s.exec(a, "CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES ('ours');");
  EXPECT_EQ(python_sqlite(kTryLock, db), "database is locked\n");
  const uint64_t b = s.open(db.string(), json::object());
  EXPECT_EQ(python_sqlite(kTryLock, db), "database is locked\n");
  EXPECT_EQ(code_of([&] { s.exec(a, "COMMIT"); }), 0);
  s.close(b);
  s.close(a);
  EXPECT_EQ(cli(db, "SELECT group_concat(x) FROM t; PRAGMA integrity_check;"), "ours\nok\n");

  const auto wal = dir / "wal.db";
  const uint64_t w = s.open(wal.string(), json::object());
  s.exec(w, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES ('A1');");
  const uint64_t w2 = s.open(wal.string(), json::object());
  // Another process reads and closes: the WAL stays, since this process still has it open.
  EXPECT_EQ(python_sqlite("import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\n"
                          "print(c.execute('SELECT count(*) FROM t').fetchone()[0]); c.close()",
                          wal),
            "1\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "wal.db-wal"));
  s.exec(w, "INSERT INTO t VALUES ('A2')");
  python_sqlite("import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\nc.execute(\"INSERT INTO t VALUES ('B1')\"); c.commit()",
                wal);
  s.exec(w, "INSERT INTO t VALUES ('A3')");
  s.close(w2);
  s.close(w);
  EXPECT_EQ(cli(wal, "SELECT group_concat(x) FROM t; PRAGMA integrity_check;"), "A1,A2,B1,A3\nok\n");
}

TEST(StorageServiceWithPeers, DestructionClosesEveryDatabase) {
  testing_support::TempDir dir;
  const auto db = dir / "left.db";
  {
    StorageService s;
    const uint64_t h = s.open(db.string(), json::object());
    s.exec(h, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);");
    EXPECT_EQ(python_sqlite(kTryLock, db), "database is locked\n");
  }
  EXPECT_EQ(python_sqlite(kTryLock, db), "ok\n");
  EXPECT_EQ(cli(db, "SELECT count(*) FROM t"), "0\n");
}

}  // namespace
