#include "modules/services/storage_service.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <memory>
#include <new>
#include <system_error>

namespace Yelt::Storage {
namespace {

// The largest integer every script number holds exactly: 2^53 - 1.
constexpr int64_t kMaxSafeInteger = 9007199254740991;

// Handles are unique across every service of the process and never reused.
std::atomic<uint64_t> next_handle{1};

bool safe_integer(int64_t v) { return v >= -kMaxSafeInteger && v <= kMaxSafeInteger; }

// Finite and, when whole, exactly representable as a script integer.
bool safe_double(double d) { return std::isfinite(d) && (std::trunc(d) != d || std::fabs(d) <= kMaxSafeInteger); }

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    int extra;
    uint32_t cp;
    if (c < 0x80) {
      ++p;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += extra + 1;
  }
  return true;
}

void check_sql(const std::string& sql) {
  if (sql.empty() || sql.size() > StorageService::kMaxSqlBytes || sql.find('\0') != std::string::npos)
    throw SqliteError(SQLITE_MISUSE);
}

// Counts the bytes of compact JSON text without keeping them, so measuring a row costs
// no string of its own. Invalid UTF-8 still throws, as in dump().
class ByteCounter : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
  size_t count = 0;
};

size_t compact_json_size(const nlohmann::json& value) {
  auto counter = std::make_shared<ByteCounter>();
  nlohmann::detail::serializer<nlohmann::json> serializer(counter, ' ',
                                                           nlohmann::detail::error_handler_t::strict);
  serializer.dump(value, false, false, 0);
  return counter->count;
}

struct StatementCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Prepares the first statement of `sql` and makes sure nothing but blanks, comments and
// semicolons follow it, so one call can never run a second statement slipped in.
Statement prepare_single(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, &tail);
  Statement stmt(raw);
  if (rc != SQLITE_OK) throw SqliteError(rc);
  if (!stmt) throw SqliteError(SQLITE_MISUSE);
  const char* end = sql.c_str() + sql.size();
  while (tail && tail < end) {
    sqlite3_stmt* next_raw = nullptr;
    const char* next_tail = nullptr;
    rc = sqlite3_prepare_v2(db, tail, -1, &next_raw, &next_tail);
    Statement next(next_raw);
    if (rc != SQLITE_OK) throw SqliteError(rc);
    if (next || !next_tail || next_tail <= tail) throw SqliteError(SQLITE_MISUSE);
    tail = next_tail;
  }
  return stmt;
}

void bind_parameters(sqlite3_stmt* stmt, const nlohmann::json& parameters) {
  if (!parameters.is_array() || parameters.size() > StorageService::kMaxParameters) throw SqliteError(SQLITE_MISUSE);
  if (static_cast<int>(parameters.size()) != sqlite3_bind_parameter_count(stmt)) throw SqliteError(SQLITE_RANGE);
  size_t text_bytes = 0;
  int index = 0;
  for (const nlohmann::json& p : parameters) {
    ++index;
    int rc;
    switch (p.type()) {
      case nlohmann::json::value_t::null:
        rc = sqlite3_bind_null(stmt, index);
        break;
      case nlohmann::json::value_t::string: {
        const auto& text = p.get_ref<const std::string&>();
        text_bytes += text.size();
        if (text_bytes > static_cast<size_t>(StorageService::kMaxTextBytes)) throw SqliteError(SQLITE_TOOBIG);
        rc = sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        break;
      }
      case nlohmann::json::value_t::number_integer: {
        const auto v = p.get<int64_t>();
        if (!safe_integer(v)) throw SqliteError(SQLITE_RANGE);
        rc = sqlite3_bind_int64(stmt, index, v);
        break;
      }
      case nlohmann::json::value_t::number_unsigned: {
        const auto v = p.get<uint64_t>();
        if (v > static_cast<uint64_t>(kMaxSafeInteger)) throw SqliteError(SQLITE_RANGE);
        rc = sqlite3_bind_int64(stmt, index, static_cast<int64_t>(v));
        break;
      }
      case nlohmann::json::value_t::number_float: {
        const auto d = p.get<double>();
        if (!safe_double(d)) throw SqliteError(SQLITE_RANGE);
        rc = sqlite3_bind_double(stmt, index, d);
        break;
      }
      default:
        throw SqliteError(SQLITE_MISMATCH);
    }
    if (rc != SQLITE_OK) throw SqliteError(rc);
  }
}

// The current row as an object keyed by column name (the object sorts the names).
nlohmann::json row_json(sqlite3_stmt* stmt) {
  nlohmann::json row = nlohmann::json::object();
  const int columns = sqlite3_column_count(stmt);
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    if (!name) throw std::bad_alloc();
    if (row.contains(name)) throw SqliteError(SQLITE_MISMATCH);
    nlohmann::json& cell = row[name];
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER: {
        const int64_t v = sqlite3_column_int64(stmt, i);
        if (!safe_integer(v)) throw SqliteError(SQLITE_RANGE);
        cell = v;
        break;
      }
      case SQLITE_FLOAT: {
        const double d = sqlite3_column_double(stmt, i);
        if (!safe_double(d)) throw SqliteError(SQLITE_RANGE);
        cell = d;
        break;
      }
      case SQLITE_TEXT: {
        const int bytes = sqlite3_column_bytes(stmt, i);
        if (bytes < 0 || bytes > StorageService::kMaxTextBytes) throw SqliteError(SQLITE_TOOBIG);
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        if (!text && bytes > 0) throw std::bad_alloc();
        cell = std::string(text ? text : "", static_cast<size_t>(bytes));
        break;
      }
      case SQLITE_NULL:
        cell = nullptr;
        break;
      default:
        throw SqliteError(SQLITE_MISMATCH);
    }
  }
  return row;
}

}  // namespace

StorageService::StorageService() : owner_(std::this_thread::get_id()) {
  const int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) throw SqliteError(rc);
}

StorageService::~StorageService() {
  for (auto& [handle, db] : databases_) sqlite3_close(db);
}

void StorageService::check_owner() const {
  if (std::this_thread::get_id() != owner_) throw SqliteError(SQLITE_MISUSE);
}

sqlite3* StorageService::connection(uint64_t handle) const {
  check_owner();
  const auto it = databases_.find(handle);
  if (it == databases_.end()) throw SqliteError(SQLITE_MISUSE);
  return it->second;
}

uint64_t StorageService::open(const std::string& path, const nlohmann::json& options) {
  check_owner();
  if (databases_.size() >= kMaxDatabases) throw SqliteError(SQLITE_FULL);
  if (path.empty() || path.size() > kMaxPathBytes || path.find('\0') != std::string::npos)
    throw SqliteError(SQLITE_MISUSE);
  if (path != ":memory:") {
    if (!valid_utf8(path)) throw std::system_error(EILSEQ, std::generic_category(), "Invalid UTF-8 path");
    // Only a leading "/" counts as absolute; this also keeps "file:" URIs away from
    // SQLite, which would otherwise read open flags and a VFS name out of them.
    if (path.front() != '/') throw SqliteError(SQLITE_MISUSE);
  }
  bool readonly = false;
  int busy_timeout = kDefaultBusyTimeoutMs;
  if (options.is_object()) {
    for (const auto& [name, value] : options.items()) {
      if (name == "readonly") {
        if (!value.is_boolean()) throw SqliteError(SQLITE_MISUSE);
        readonly = value.get<bool>();
      } else if (name == "busyTimeoutMs") {
        if (!value.is_number_integer()) throw SqliteError(SQLITE_MISUSE);
        // A negative value read as unsigned is far above the bound.
        const auto ms = value.is_number_unsigned() ? value.get<uint64_t>() : static_cast<uint64_t>(value.get<int64_t>());
        if (ms > static_cast<uint64_t>(kMaxBusyTimeoutMs)) throw SqliteError(SQLITE_MISUSE);
        busy_timeout = static_cast<int>(ms);
      } else {
        throw SqliteError(SQLITE_MISUSE);
      }
    }
  }

  const int flags = (readonly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_FULLMUTEX;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    throw SqliteError(rc);
  }
  rc = sqlite3_extended_result_codes(db, 1);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, busy_timeout);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    throw SqliteError(rc);
  }
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(kMaxSqlBytes));
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxTextBytes));
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, static_cast<int>(kMaxParameters));

  const uint64_t handle = next_handle.fetch_add(1);
  if (handle < 1 || handle > static_cast<uint64_t>(kMaxSafeInteger)) {
    sqlite3_close(db);
    throw SqliteError(SQLITE_FULL);
  }
  try {
    databases_.emplace(handle, db);
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  return handle;
}

void StorageService::exec(uint64_t handle, const std::string& sql) {
  sqlite3* db = connection(handle);
  check_sql(sql);
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw SqliteError(rc);
}

nlohmann::json StorageService::execute(uint64_t handle, const std::string& sql, const nlohmann::json& parameters,
                                       const std::string& mode) {
  sqlite3* db = connection(handle);
  check_sql(sql);
  const bool all = mode == "all", get = mode == "get";
  if (!all && !get && mode != "run") throw SqliteError(SQLITE_MISUSE);

  Statement stmt = prepare_single(db, sql);
  bind_parameters(stmt.get(), parameters);

  nlohmann::json result = all ? nlohmann::json::array() : nlohmann::json();
  size_t rows = 0, json_bytes = 0;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    if (++rows > kMaxRows) throw SqliteError(SQLITE_TOOBIG);
    if (!all && !get) continue;
    nlohmann::json row = row_json(stmt.get());
    json_bytes += compact_json_size(row);  // invalid UTF-8 throws here
    if (json_bytes > kMaxRowJsonBytes) throw SqliteError(SQLITE_TOOBIG);
    if (all)
      result.push_back(std::move(row));
    else if (rows == 1)
      result = std::move(row);
  }
  if (rc != SQLITE_DONE) throw SqliteError(rc);
  if (all || get) return result;

  const int64_t changes = sqlite3_stmt_readonly(stmt.get()) ? 0 : sqlite3_changes64(db);
  const int64_t last_rowid = sqlite3_last_insert_rowid(db);
  if (!safe_integer(changes) || !safe_integer(last_rowid)) throw SqliteError(SQLITE_RANGE);
  return {{"changes", changes}, {"lastInsertRowid", last_rowid}};
}

void StorageService::close(uint64_t handle) {
  sqlite3* db = connection(handle);
  const int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) throw SqliteError(rc);
  databases_.erase(handle);
}

}  // namespace Yelt::Storage
