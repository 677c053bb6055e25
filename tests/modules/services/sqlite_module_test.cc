#include "modules/services/sqlite_module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

// A bare context with the module installed and imported as the global `sqlite`, plus
// `probe(f)`: f's result as JSON, "code N: message" for a coded Error, else "throws ...".
class SqliteModule : public ::testing::Test {
 protected:
  void SetUp() override {
    install_sqlite_module(e.context);
    ASSERT_EQ(e.run_module("import * as s from 'plim:sqlite'; globalThis.sqlite = s;"), "ok");
    ASSERT_EQ(e.run("globalThis.probe = (f) => { try { return JSON.stringify(f()); } catch (err) {"
                    "  return err instanceof Error && err.constructor === Error && typeof err.code === 'number'"
                    "    ? `code ${err.code}: ${err.message}` : `throws ${err}`; } };"
                    "globalThis.h = sqlite.open(':memory:'); typeof h"),
              "number");
  }
  void TearDown() override { teardown_sqlite_module(e.context->ctx); }

  std::string probe(const std::string& body) { return e.run("probe(() => " + body + ")"); }

  engine_testing::Engine e;
};

const std::string kMisuse = "code 21: bad parameter or other API misuse";

TEST_F(SqliteModule, ArgumentsAreCheckedAndConverted) {
  struct Case {
    const char* call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sqlite.open()", kMisuse},
      {"sqlite.open(':memory:', {}, 1)", kMisuse},
      {"sqlite.open(42)", kMisuse},
      {"sqlite.open(':memory:', null)", kMisuse},
      {"sqlite.open(':memory:', [])", kMisuse},
      {"sqlite.open(':memory:', {readonly: 1})", kMisuse},
      {"sqlite.open(':memory:', {busyTimeoutMs: 1.5})", kMisuse},
      {"sqlite.open(':memory:', {busyTimeoutMs: 5001})", kMisuse},
      {"sqlite.open(':memory:', {busyTimeoutMs: '10'})", kMisuse},
      {"sqlite.open(':memory:', {cache: 'shared'})", kMisuse},
      {"sqlite.open('relative.db')", kMisuse},
      {"sqlite.open('file:/tmp/x.db')", kMisuse},
      {"sqlite.open('/tmp/\\udc00.db')", "code 1: SQLite operation failed"},  // no UTF-8 form
      {"sqlite.close(sqlite.open(':memory:', undefined))", "null"},
      {"sqlite.close(sqlite.open(':memory:', {busyTimeoutMs: 5000, readonly: false}))", "null"},
      {"sqlite.close(sqlite.open(':memory:', {busyTimeoutMs: 0}))", "null"},
      {"sqlite.open(':memory:', { get readonly() { throw new RangeError('mine'); } })", "throws RangeError: mine"},
      {"sqlite.close('1')", kMisuse},
      {"sqlite.close(0)", kMisuse},
      {"sqlite.close(1.5)", kMisuse},
      {"sqlite.close(2 ** 53)", kMisuse},
      {"sqlite.close(1n)", kMisuse},
      {"sqlite.close(h + 1000)", kMisuse},
      {"sqlite.close()", kMisuse},
      {"sqlite.exec(h)", kMisuse},
      {"sqlite.exec(h, 1)", kMisuse},
      {"sqlite.exec(h, 'CREATE TABLE t(k UNIQUE)')", "null"},
      {"sqlite.execute(h, 'SELECT 1', [], 'get', 1)", kMisuse},
      {"sqlite.execute(h, 'SELECT 1', [], 5)", kMisuse},
      {"sqlite.execute(h, 'SELECT 1', [], 'first')", kMisuse},
      {"sqlite.execute(h, 'SELECT ?', {0: 1, length: 1}, 'get')", kMisuse},
      {"sqlite.execute(h, 'SELECT ?', [true], 'get')", "code 20: datatype mismatch"},
      {"sqlite.execute(h, 'SELECT ?', [undefined], 'get')", "code 20: datatype mismatch"},
      {"sqlite.execute(h, 'SELECT ?', new Array(4097).fill(1), 'get')", "code 25: column index out of range"},
      {"sqlite.execute(h, 'SELECT ?, ?', [1.5], 'get')", "code 25: column index out of range"},
      {"sqlite.execute(h, 'SELECT ?', [2 ** 53], 'get')", "code 25: column index out of range"},
      {"sqlite.execute(h, 'SELECT ?', [5], 'get')", R"({"?":5})"},
      {"sqlite.execute(h, 'SELECT typeof(?) AS t, ? AS s, ? AS n', [5, 'ä', null], 'get')",
       R"({"n":null,"s":"ä","t":"real"})"},
      {"Object.keys(sqlite.execute(h, 'SELECT 2 AS b, 1 AS a', [], 'get'))", R"(["a","b"])"},
      {"sqlite.execute(h, 'SELECT 9007199254740991 AS n', [], 'get')", R"({"n":9007199254740991})"},
      {"Object.keys(sqlite.execute(h, 'SELECT 1 AS b, 2 AS \"10\", 3 AS \"9\", 4 AS \"\u00e9\"', [], 'get'))",
       R"(["9","10","b","é"])"},
      {"Object.getOwnPropertyNames(sqlite.execute(h, 'SELECT 1 AS __proto__', [], 'get'))", R"(["__proto__"])"},
      {"sqlite.execute(h, \"SELECT 'a' || char(0) || 'b' AS t, '' AS e, -2.5 AS r\", [], 'get')",
       R"({"e":"","r":-2.5,"t":"a\u0000b"})"},
      {"sqlite.execute(h, 'SELECT ? AS a, ? AS b', ['x', 'y'], 'all').concat("
       "sqlite.execute(h, 'SELECT ? AS a, ? AS b', ['z', null], 'all'))",
       R"([{"a":"x","b":"y"},{"a":"z","b":null}])"},
      {"sqlite.execute(h, 'SELECT 1 WHERE 0', [], 'get')", "null"},
      {"sqlite.execute(h, 'SELECT 1 WHERE 0', [], 'all')", "[]"},
      {"sqlite.execute(h, 'INSERT INTO t VALUES (?)', ['x'], 'run')", R"({"changes":1,"lastInsertRowid":1})"},
      {"sqlite.execute(h, 'INSERT INTO t VALUES (?)', ['x'], 'run')", "code 2067: constraint failed"},
      {"sqlite.execute(h, 'SELECT 1; SELECT 2', [], 'get')", kMisuse},
      {"sqlite.execute(h, \"SELECT CAST(x'61ff62' AS TEXT) AS t\", [], 'get')", "{\"t\":\"a\uFFFDb\"}"},
      {"sqlite.execute(h, \"SELECT x'00' AS b\", [], 'get')", "code 20: datatype mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(probe(c.call), c.expected) << c.call;
}

TEST_F(SqliteModule, ErrorsAreOrdinaryErrorsWithOwnMessageAndCode) {
  EXPECT_EQ(e.run("try { sqlite.close(0) } catch (err) {"
                  "  JSON.stringify([Object.getPrototypeOf(err) === Error.prototype, Object.keys(err).sort(),"
                  "                  typeof err.stack]) }"),
            R"([true,["code","message"],"string"])");
}

TEST_F(SqliteModule, ClosingTwiceAndAfterTeardownIsMisuse) {
  EXPECT_EQ(probe("sqlite.close(h)"), "null");
  EXPECT_EQ(probe("sqlite.close(h)"), kMisuse);
  teardown_sqlite_module(e.context->ctx);
  EXPECT_EQ(probe("sqlite.open(':memory:')"), kMisuse);
}

}  // namespace
