// `plim:sqlite` against Debian's python3 sqlite3 module (the same SQLite library) running
// the same SQL in the same run: rows per second for 100,000 inserts in one transaction
// and for a 10,000-row select of every row, each side in an in-memory database. The two
// sides take turns three times and the best figure of each counts, which keeps the
// ratio steady on a busy machine.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <quickjs.h>

#include "engine/qjs.h"
#include "modules/services/sqlite_module.h"

using Clock = std::chrono::steady_clock;

namespace {

// Both sides get this count: it is pasted into the script's loop and passed to Python as its first
// argument.
constexpr int kInserts = 100000;
constexpr int kSelectRows = 10000;
// Repeats the select to lengthen the timed part: 20 rounds of 10,000 rows make 200,000 rows.
constexpr int kSelectRounds = 20;

// The three statements are pasted into single-quoted JavaScript strings and single-quoted shell
// arguments, so none of them may contain a single quote.
const char* const kCreate = "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL)";
const char* const kInsert = "INSERT INTO t(name, score) VALUES (?, ?)";
// The LIMIT repeats kSelectRows as text, so the two must be changed together. It takes 10,000 of
// the 100,000 inserted rows.
const char* const kSelect = "SELECT id, name, score FROM t LIMIT 10000";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Ends the whole process with status 1 on failure, so callers can go on without checking again.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sqlite_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Rates, where higher is better; starting from 0 lets main keep the best turn with std::max.
struct ModuleSide {
  double insert_rows_per_s = 0;
  double select_rows_per_s = 0;
};

// Each call has its own runtime, context and in-memory database, so every turn inserts into an
// empty table.
ModuleSide run_module_side() {
  auto runtime = std::make_shared<qjs::Runtime>();
  auto context = std::make_shared<qjs::Context>(runtime);
  install_sqlite_module(context);
  ModuleSide out;
  try {
    // Evaluating a module yields a promise. The import and the open handle are stored on
    // globalThis because the later evals are plain scripts, which cannot use a static import.
    qjs::Value promise = context->eval(
        "import * as s from 'plim:sqlite'; globalThis.sqlite = s; globalThis.db = s.open(':memory:');", "<bench>",
        JS_EVAL_TYPE_MODULE);
    JSContext* pctx = nullptr;
    while (JS_IsJobPending(runtime->rt)) must(JS_ExecutePendingJob(runtime->rt, &pctx) >= 0, "module import");
    // Once the job queue is empty the promise must be fulfilled; a rejected import and one still
    // pending both stop the benchmark here.
    must(JS_PromiseState(context->ctx, promise.get()) == JS_PROMISE_FULFILLED, "module import");
    context->eval(std::string("sqlite.exec(db, '") + kCreate + "')", "<bench>");

    // The loop runs inside one eval, so the timer sees a single entry from C++ and 100,000 calls
    // from script into the module. BEGIN and COMMIT are timed too, as they are in the Python
    // program.
    const std::string inserts = std::string("sqlite.exec(db, 'BEGIN');") + "for (let i = 0; i < " +
                                std::to_string(kInserts) + "; ++i) sqlite.execute(db, '" + kInsert +
                                "', ['name' + i, i * 0.5], 'run');" + "sqlite.exec(db, 'COMMIT');";
    auto start = Clock::now();
    context->eval(inserts, "<bench>");
    out.insert_rows_per_s = kInserts / seconds_since(start);

    // The closing n is the script's last expression and so becomes the value of eval: the number
    // of rows actually returned.
    const std::string selects = "let n = 0; for (let r = 0; r < " + std::to_string(kSelectRounds) +
                                "; ++r) n += sqlite.execute(db, '" + kSelect + "', [], 'all').length; n";
    start = Clock::now();
    const qjs::Value rows = context->eval(selects, "<bench>");
    // Divides the counted rows, not an assumed total, by the time, just as the Python side does.
    out.select_rows_per_s = rows.as<double>() / seconds_since(start);
  } catch (const qjs::exception&) {
    // The C++ exception only signals the failure; the script's error is fetched from the context,
    // which must still be alive.
    qjs::Value error = context->getException();
    std::fprintf(stderr, "sqlite_bench: script failed: %s\n", error.toString().c_str());
    std::exit(1);
  }
  // Runs while the context still exists, after the try block has released the values it held.
  teardown_sqlite_module(context->ctx);
  return out;
}

// Prints "<insert rows/s> <select rows/s>".
const char* const kPython = R"PY(
import sqlite3, sys, time
inserts, rows, rounds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
c = sqlite3.connect(':memory:', isolation_level=None)
c.execute(sys.argv[4])
start = time.perf_counter()
c.execute('BEGIN')
for i in range(inserts):
    c.execute(sys.argv[5], ('name' + str(i), i * 0.5))
c.execute('COMMIT')
insert_rate = inserts / (time.perf_counter() - start)
start = time.perf_counter()
n = 0
for r in range(rounds):
    n += len(c.execute(sys.argv[6]).fetchall())
print(insert_rate, n / (time.perf_counter() - start))
)PY";

}  // namespace

int main() {
  // The host's allocator policy, as its main sets it.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Free memory at the top of the heap goes back to the system only beyond 64 MiB, so repeated
  // large results do not keep shrinking and growing the heap.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // The program travels in an environment variable because the shell does not parse quotes again
  // in an expanded value: its newlines and single quotes reach python3 unchanged. The command must
  // keep the double quotes around the variable.
  setenv("PLIM_BENCH_PY", kPython, 1);
  // The order must match sys.argv in the script: 1 to 3 are the counts, 4 to 6 the create, insert
  // and select statements.
  const std::string command = std::string("/usr/bin/python3 -c \"$PLIM_BENCH_PY\" ") + std::to_string(kInserts) +
                              " " + std::to_string(kSelectRows) + " " + std::to_string(kSelectRounds) + " '" +
                              kCreate + "' '" + kInsert + "' '" + kSelect + "'";
  ModuleSide ours;
  double py_insert = 0, py_select = 0;
  for (int turn = 0; turn < 3; ++turn) {
    const ModuleSide m = run_module_side();
    // Insert and select keep their best separately, so the two figures may come from different
    // turns.
    ours.insert_rows_per_s = std::max(ours.insert_rows_per_s, m.insert_rows_per_s);
    ours.select_rows_per_s = std::max(ours.select_rows_per_s, m.select_rows_per_s);

    FILE* p = popen(command.c_str(), "r");
    must(p != nullptr, "starting python3");
    double insert = 0, select = 0;
    const int got = std::fscanf(p, "%lf %lf", &insert, &select);
    // pclose stands first so that the child is waited for even when the scan failed. A non-zero
    // exit or fewer than two numbers stops the benchmark.
    must(pclose(p) == 0 && got == 2, "python3 side");
    py_insert = std::max(py_insert, insert);
    py_select = std::max(py_select, select);
  }

  // These are rates, so a ratio above 1 means the module is faster: 600,000 against 500,000 rows/s
  // prints 1.20x.
  std::printf("sqlite inserts (100000 in one transaction): plim:sqlite %.0f rows/s, python3 sqlite3 %.0f rows/s, ratio %.2fx\n",
              ours.insert_rows_per_s, py_insert, ours.insert_rows_per_s / py_insert);
  std::printf("sqlite select \"all\" (10000 rows x %d): plim:sqlite %.0f rows/s, python3 sqlite3 %.0f rows/s, ratio %.2fx\n",
              kSelectRounds, ours.select_rows_per_s, py_select, ours.select_rows_per_s / py_select);
  return 0;
}
