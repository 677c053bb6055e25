#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/services/sqlite_error.h"
#include "modules/services/statement_cache.h"

struct sqlite3;

namespace Yelt::Storage {

// A statement parameter. std::monostate stands for a value of a type that cannot be bound
// (code 20 at its place); the texts must outlive the run.
using Parameter = std::variant<std::monostate, std::nullptr_t, int64_t, uint64_t, double, std::string_view>;

// One column of a result row, valid only during the RowSink call that shows it.
struct Cell {
  enum class Type { Integer, Real, Text, Null };
  std::string_view name;
  Type type = Type::Null;
  int64_t integer = 0;
  double real = 0;
  std::string_view text;  // valid UTF-8
};

// Receives the rows of a result, each with its columns in ascending byte order of their
// names.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void row(std::span<const Cell* const> cells) = 0;
};

struct RunResult {
  int64_t changes = 0;
  int64_t lastInsertRowid = 0;
};

// The SQLite connections of one script context. Not locked: every operation runs on the
// thread that built the service and refuses any other with code 21 (SQLITE_MISUSE).
// Every failure is a SqliteError, except invalid UTF-8 (in a path, or in a text column
// on its way into JSON) and allocation failures, which keep their own types.
class StorageService {
 public:
  static constexpr size_t kMaxDatabases = 16;
  static constexpr size_t kMaxPathBytes = 32768;
  static constexpr size_t kMaxSqlBytes = 1048576;
  static constexpr int64_t kMaxTextBytes = 8388608;
  static constexpr size_t kMaxRowJsonBytes = 8388608;
  static constexpr size_t kMaxRows = 10000;
  static constexpr size_t kMaxParameters = 4096;
  static constexpr int kDefaultBusyTimeoutMs = 1000;
  static constexpr int kMaxBusyTimeoutMs = 5000;

  // Initialises SQLite; throws SqliteError with its code when that fails.
  StorageService();
  // Closes every database still open.
  ~StorageService();
  StorageService(const StorageService&) = delete;
  StorageService& operator=(const StorageService&) = delete;

  // Opens an absolute path or ":memory:". Options: {"readonly": bool, "busyTimeoutMs":
  // integer 0..5000}. Returns a handle unique in the process.
  uint64_t open(const std::string& path, const nlohmann::json& options);
  // Runs every statement of `sql`; those before a failing one stay executed.
  void exec(uint64_t handle, const std::string& sql);
  // Runs exactly one statement with positional parameters. Mode "run" gives
  // {changes, lastInsertRowid}, "get" the first row or null, "all" an array of rows.
  nlohmann::json execute(uint64_t handle, const std::string& sql, const nlohmann::json& parameters,
                         const std::string& mode);
  // The same run with the parameters as they are and the rows handed to `sink` as they
  // come ("get": the first row only; "run": none). The result counts in "run" mode only.
  // The statement of a text run before is reused.
  RunResult execute(uint64_t handle, std::string_view sql, std::span<const Parameter> parameters,
                    std::string_view mode, RowSink& sink);
  // Closes the database; on failure it stays open and the handle stays valid.
  void close(uint64_t handle);

 private:
  struct Connection {
    sqlite3* db = nullptr;
    StatementCache statements;
    // SAVEPOINT, RELEASE, ROLLBACK TO and ROLLBACK of the savepoint every writing
    // statement runs in, prepared at the first write and kept: each write runs two of
    // them, and compiling them for every write cost more than the insert itself.
    std::array<Statement, 4> savepoint;

    // Finalizes every statement kept, then closes: SQLite refuses (SQLITE_BUSY) to close
    // a connection that still has statements. Returns sqlite3_close's code.
    int close();
  };

  void check_owner() const;
  Connection& connection(uint64_t handle);

  std::thread::id owner_;
  std::map<uint64_t, Connection> databases_;
};

}  // namespace Yelt::Storage
