/*
 * Drives the plim:sqlite module from script code and compares what comes back as text: a result as
 * JSON, a failure as its code and message. The fixture gives each test its own engine and an open
 * in-memory database, the script global h, so no table or handle passes from one test to the next.
 * Test bodies hand script expressions to probe(), which runs them inside a try block in the
 * engine. Installing has to come before the import, and teardown before the engine member is
 * destroyed.
 */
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
    // Goes first because the import on the next line can only resolve 'plim:sqlite' once the
    // context knows the module.
    install_sqlite_module(e.context);
    ASSERT_EQ(e.run_module("import * as s from 'plim:sqlite'; globalThis.sqlite = s;"), "ok");
    // The constructor check keeps subclasses apart: a RangeError thrown by a script's own getter
    // is reported as "throws RangeError: mine", even if it carried a numeric code. The last
    // expression, typeof h, is the value compared, so a failed open stops the test here.
    ASSERT_EQ(e.run("globalThis.probe = (f) => { try { return JSON.stringify(f()); } catch (err) {"
                    "  return err instanceof Error && err.constructor === Error && typeof err.code === 'number'"
                    "    ? `code ${err.code}: ${err.message}` : `throws ${err}`; } };"
                    "globalThis.h = sqlite.open(':memory:'); typeof h"),
              "number");
  }
  // Runs while e still holds a live context. ClosingTwiceAndAfterTeardownIsMisuse has already torn
  // the module down by this point, so a second call on the same context must be accepted.
  void TearDown() override { teardown_sqlite_module(e.context->ctx); }

  // The body must be a single expression, since it becomes that of an arrow function. Its
  // arguments are evaluated inside the try as well, so whatever they throw is reported too.
  std::string probe(const std::string& body) { return e.run("probe(() => " + body + ")"); }

  engine_testing::Engine e;
};

const std::string kMisuse = "code 21: bad parameter or other API misuse";

// A refused call names the argument and what it must be, after SQLite's own description.
std::string misuse(const std::string& detail) { return kMisuse + ": " + detail; }
// Both ends are accepted: 0 and 5000 open, 5001 and 1.5 do not. The string '10' is refused, not
// converted.
const char* const kBusy = "open: options.busyTimeoutMs must be a whole number of milliseconds from 0 to 5000";
// A file: URI gets this message as well, because it does not start with a slash.
const char* const kAbsolute = "open: the path must be absolute (starting with /) or ':memory:'";
// For values that are numbers but cannot be a handle: 0, 1.5 and 2 ** 53, which is one past the
// largest safe integer. A string or a BigInt gets a message naming its type instead.
const char* const kWhole = "close: the handle (1st argument) must be the number that open() returned, a whole number from 1";
// For a well-formed number that matches no open database, such as h + 1000 or a handle closed
// before.
const char* const kNoHandle = "no open database has this handle (closed already, or opened by another context)";

TEST_F(SqliteModule, ArgumentsAreCheckedAndConverted) {
  struct Case {
    const char* call;
    // Compared whole, so a change of wording in a message fails the row.
    std::string expected;
  };
  // Rows run in order on the same h, and some depend on earlier ones: exec creates t, the first
  // INSERT of 'x' gets rowid 1, and the second breaks UNIQUE with 2067, which is 19 (constraint) +
  // 8 * 256. Column keys are expected sorted, except that script objects list integer-like names
  // first in numeric order, hence "9", "10", "b", "é". The number 5 is bound as a real, yet prints
  // as 5.
  const std::vector<Case> cases = {
      {"sqlite.open()", misuse("open(path, options?) was given 0 arguments")},
      {"sqlite.open(':memory:', {}, 1)", misuse("open(path, options?) was given 3 arguments")},
      {"sqlite.open(42)", misuse("open: the path (1st argument), an absolute file path or ':memory:', must be a string")},
      {"sqlite.open(':memory:', null)", misuse("open: options (2nd argument) must be an object such as { readonly: true, busyTimeoutMs: 1000 }, got null")},
      {"sqlite.open(':memory:', [])", misuse("open: options (2nd argument) must be an object such as { readonly: true, busyTimeoutMs: 1000 }, got an array")},
      {"sqlite.open(':memory:', {readonly: 1})", misuse("open: options.readonly must be true or false")},
      {"sqlite.open(':memory:', {busyTimeoutMs: 1.5})", misuse(kBusy)},
      {"sqlite.open(':memory:', {busyTimeoutMs: 5001})", misuse(kBusy)},
      {"sqlite.open(':memory:', {busyTimeoutMs: '10'})", misuse(kBusy)},
      {"sqlite.open(':memory:', {cache: 'shared'})", misuse("open: an option named 'cache' does not exist (the options are readonly and busyTimeoutMs)")},
      {"sqlite.open('relative.db')", misuse(kAbsolute)},
      {"sqlite.open('file:/tmp/x.db')", misuse(kAbsolute)},
      {"sqlite.open('/tmp/\\udc00.db')", "code 1: SQLite operation failed"},  // no UTF-8 form
      {"sqlite.close(sqlite.open(':memory:', undefined))", "null"},
      {"sqlite.close(sqlite.open(':memory:', {busyTimeoutMs: 5000, readonly: false}))", "null"},
      {"sqlite.close(sqlite.open(':memory:', {busyTimeoutMs: 0}))", "null"},
      {"sqlite.open(':memory:', { get readonly() { throw new RangeError('mine'); } })", "throws RangeError: mine"},
      {"sqlite.close('1')", misuse("close: the handle (1st argument) must be the number that open() returned, got a string")},
      {"sqlite.close(0)", misuse(kWhole)},
      {"sqlite.close(1.5)", misuse(kWhole)},
      {"sqlite.close(2 ** 53)", misuse(kWhole)},
      {"sqlite.close(1n)", misuse("close: the handle (1st argument) must be the number that open() returned, got a BigInt")},
      {"sqlite.close(h + 1000)", misuse(kNoHandle)},
      {"sqlite.close()", misuse("close(handle) was given 0 arguments")},
      {"sqlite.exec(h)", misuse("exec(handle, sql) was given 1 argument")},
      {"sqlite.exec(h, 1)", misuse("exec: the SQL text (2nd argument) must be a string")},
      {"sqlite.exec(h, 'CREATE TABLE t(k UNIQUE)')", "null"},
      {"sqlite.execute(h, 'SELECT 1', [], 'get', 1)", misuse("execute(handle, sql, parameters, mode), as in execute(db, 'SELECT * FROM t WHERE id = ?', [1], 'get'), was given 5 arguments")},
      {"sqlite.execute(h, 'SELECT 1', [], 5)", misuse("execute: the mode (4th argument), 'run', 'get' or 'all', must be a string")},
      {"sqlite.execute(h, 'SELECT 1', [], 'first')", misuse("execute: the mode (4th argument) must be 'run', 'get' or 'all'")},
      {"sqlite.execute(h, 'SELECT ?', {0: 1, length: 1}, 'get')", misuse("execute: parameters (3rd argument) must be an array of the values for the statement's ? placeholders, [] when it has none, got an object")},
      {"sqlite.execute(h, 'SELECT ?', [true], 'get')",
       "code 20: datatype mismatch: execute: parameters[0] is a boolean; a parameter must be a number, a string or "
       "null"},
      {"sqlite.execute(h, 'SELECT ?, ?', [1, undefined], 'get')",
       "code 20: datatype mismatch: execute: parameters[1] is undefined; a parameter must be a number, a string or "
       "null"},
      {"sqlite.execute(h, 'SELECT ?', new Array(4097).fill(1), 'get')",
       "code 25: column index out of range: execute: parameters holds 4097 values, at most 4096"},
      {"sqlite.execute(h, 'SELECT ?, ?', [1.5], 'get')",
       "code 25: column index out of range: execute: the statement has 2 placeholder(s) but parameters holds 1 "
       "value(s)"},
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
      {"sqlite.execute(h, 'SELECT 1; SELECT 2', [], 'get')", misuse("execute runs one statement: give several to exec, or call execute for each")},
      {"sqlite.execute(h, \"SELECT CAST(x'61ff62' AS TEXT) AS t\", [], 'get')", "{\"t\":\"a\uFFFDb\"}"},
      {"sqlite.execute(h, \"SELECT x'00' AS b\", [], 'get')", "code 20: datatype mismatch"},
      // A lone surrogate is written as U+FFFD (EF BF BD), in a parameter and in the SQL text;
      // a pair is the one character it stands for, and the syllable U+D55C keeps its ED lead.
      {"sqlite.execute(h, 'SELECT hex(?) AS p, hex(?) AS q', ['a\\ud83d', '\\ud83d\\ude00\\ud55c'], 'get')",
       R"({"p":"61EFBFBD","q":"F09F9880ED959C"})"},
      {"sqlite.execute(h, \"SELECT hex('\\udc00b') AS s\", [], 'get')", R"({"s":"EFBFBD62"})"},
  };
  // EXPECT lets the remaining rows run after a mismatch, so a failed CREATE or INSERT row can
  // bring down later ones that use t.
  for (const Case& c : cases) EXPECT_EQ(probe(c.call), c.expected) << c.call;
}

// Object.keys lists only enumerable own properties, so code and message must both be such, unlike
// the message of an Error built by its constructor, and stack must not. If close(0) returned, the
// catch block would yield no array and the comparison would fail.
TEST_F(SqliteModule, ErrorsAreOrdinaryErrorsWithOwnMessageAndCode) {
  EXPECT_EQ(e.run("try { sqlite.close(0) } catch (err) {"
                  "  JSON.stringify([Object.getPrototypeOf(err) === Error.prototype, Object.keys(err).sort(),"
                  "                  typeof err.stack]) }"),
            R"([true,["code","message"],"string"])");
}

TEST_F(SqliteModule, ClosingTwiceAndAfterTeardownIsMisuse) {
  EXPECT_EQ(probe("sqlite.close(h)"), "null");
  // The same number again: a closed handle stays invalid and is reported as misuse, not ignored.
  EXPECT_EQ(probe("sqlite.close(h)"), misuse(kNoHandle));
  // The script still holds the sqlite global after this, so its functions remain callable and have
  // to refuse by themselves.
  teardown_sqlite_module(e.context->ctx);
  // The arguments are valid, as SetUp made the same call, so the refusal can only come from the
  // teardown.
  EXPECT_EQ(probe("sqlite.open(':memory:')"), misuse("plim:sqlite is not available in this context"));
}

}  // namespace
