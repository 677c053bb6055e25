#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "modules/services/sqlite_error.h"

struct sqlite3;

namespace Yelt::Storage {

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
  // Closes the database; on failure it stays open and the handle stays valid.
  void close(uint64_t handle);

 private:
  void check_owner() const;
  sqlite3* connection(uint64_t handle) const;

  std::thread::id owner_;
  std::map<uint64_t, sqlite3*> databases_;
};

}  // namespace Yelt::Storage
