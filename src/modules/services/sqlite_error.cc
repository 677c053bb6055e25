/*
 * Builds the storage exception from a SQLite result code, using SQLite's fixed description with
 * any detail appended.
 */
#include "modules/services/sqlite_error.h"

#include <sqlite3.h>

namespace Yelt::Storage {

SqliteError::SqliteError(int32_t code) : std::runtime_error(sqlite3_errstr(code)), code_(code) {}

SqliteError::SqliteError(int32_t code, const std::string& detail)
    : std::runtime_error(std::string(sqlite3_errstr(code)) + ": " + detail), code_(code) {}

}  // namespace Yelt::Storage
