#include "modules/services/storage_service.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <cctype>
#include <cmath>
#include <memory>
#include <new>
#include <system_error>

#include "common/utf.h"
#include "modules/services/sqlite_file_gate.h"

namespace Yelt::Storage {
namespace {

// The largest integer every script number holds exactly: 2^53 - 1.
constexpr int64_t kMaxSafeInteger = 9007199254740991;

// Handles are unique across every service of the process and never reused.
std::atomic<uint64_t> next_handle{1};

bool safe_integer(int64_t v) { return v >= -kMaxSafeInteger && v <= kMaxSafeInteger; }

// Finite and, when whole, exactly representable as a script integer.
bool safe_double(double d) { return std::isfinite(d) && (std::trunc(d) != d || std::fabs(d) <= kMaxSafeInteger); }

void check_sql(std::string_view sql) {
  if (sql.empty() || sql.size() > StorageService::kMaxSqlBytes || sql.find('\0') != std::string_view::npos)
    throw SqliteError(SQLITE_MISUSE, "the SQL text must be 1 byte to 1 MiB long, without NUL characters");
}

// Prepares the first statement of `sql` and makes sure nothing but blanks, comments and
// semicolons follow it, so one call can never run a second statement slipped in.
Statement prepare_single(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const char* end = sql.data() + sql.size();
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Statement stmt(raw);
  if (rc != SQLITE_OK) throw SqliteError(rc);
  if (!stmt) throw SqliteError(SQLITE_MISUSE, "execute: the SQL text holds no statement");
  while (tail && tail < end) {
    sqlite3_stmt* next_raw = nullptr;
    const char* next_tail = nullptr;
    rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next_raw, &next_tail);
    Statement next(next_raw);
    if (rc != SQLITE_OK) throw SqliteError(rc);
    if (next || !next_tail || next_tail <= tail)
      throw SqliteError(SQLITE_MISUSE, "execute runs one statement: give several to exec, or call execute for each");
    tail = next_tail;
  }
  return stmt;
}

// The statement kept for the text, or a new one.
Statement statement_for(StatementCache& statements, sqlite3* db, std::string_view sql) {
  Statement stmt = statements.take(sql);
  return stmt ? std::move(stmt) : prepare_single(db, sql);
}

void bind_parameters(sqlite3_stmt* stmt, std::span<const Parameter> parameters) {
  if (parameters.size() > StorageService::kMaxParameters) throw SqliteError(SQLITE_MISUSE);
  const int placeholders = sqlite3_bind_parameter_count(stmt);
  if (static_cast<int>(parameters.size()) != placeholders)
    throw SqliteError(SQLITE_RANGE, "execute: the statement has " + std::to_string(placeholders) +
                                        " placeholder(s) but parameters holds " + std::to_string(parameters.size()) +
                                        " value(s)");
  size_t text_bytes = 0;
  int index = 0;
  for (const Parameter& p : parameters) {
    ++index;
    int rc;
    if (std::holds_alternative<std::nullptr_t>(p)) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (const auto* text = std::get_if<std::string_view>(&p)) {
      text_bytes += text->size();
      if (text_bytes > static_cast<size_t>(StorageService::kMaxTextBytes)) throw SqliteError(SQLITE_TOOBIG);
      // The text outlives the run, and the bindings are cleared before the statement is kept.
      rc = sqlite3_bind_text(stmt, index, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
    } else if (const auto* v = std::get_if<int64_t>(&p)) {
      if (!safe_integer(*v)) throw SqliteError(SQLITE_RANGE);
      rc = sqlite3_bind_int64(stmt, index, *v);
    } else if (const auto* u = std::get_if<uint64_t>(&p)) {
      if (*u > static_cast<uint64_t>(kMaxSafeInteger)) throw SqliteError(SQLITE_RANGE);
      rc = sqlite3_bind_int64(stmt, index, static_cast<int64_t>(*u));
    } else if (const auto* d = std::get_if<double>(&p)) {
      if (!safe_double(*d)) throw SqliteError(SQLITE_RANGE);
      rc = sqlite3_bind_double(stmt, index, *d);
    } else {
      throw SqliteError(SQLITE_MISMATCH);
    }
    if (rc != SQLITE_OK) throw SqliteError(rc);
  }
}

// The length of a text as a JSON string: quotes, and escapes for the quote, the backslash
// and the control characters (two characters for the five with short forms, six for the
// rest); everything else as it stands.
size_t json_string_size(std::string_view text) {
  size_t size = 2 + text.size();
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      size += 1;
    } else if (c < 0x20) {
      size += 5;
    }
  }
  return size;
}

// The rows of one run, read column by column with the checks of the result rules, and the
// length of each row's compact JSON text (the measure of the result bound), counted
// without writing it. Column names, their order and the first repeated one are fixed for
// a run and read at its first row.
class RowReader {
 public:
  explicit RowReader(sqlite3_stmt* stmt) : stmt_(stmt) {}

  // Reads the current row; returns its JSON length.
  size_t read() {
    if (!names_read_) read_names();
    size_t size = names_size_;
    for (size_t i = 0; i < cells_.size(); ++i) {
      if (i == repeated_) throw SqliteError(SQLITE_MISMATCH);
      size += read_cell(static_cast<int>(i), cells_[i]);
    }
    return size;
  }

  std::span<const Cell* const> sorted() const { return sorted_; }

 private:
  // Another program may store bytes that are not UTF-8 as text. Such a text is read as
  // every other text the program decodes: each maximal ill-formed sequence becomes
  // U+FFFD, so one odd cell never keeps the rest of a table from being read.
  std::string_view as_utf8(std::string_view text, size_t i) {
    if (utf8_is_valid(text)) return text;
    repaired_[i] = wide_to_utf8(utf8_to_wide(text));
    return repaired_[i];
  }

  void read_names() {
    names_read_ = true;
    const int columns = sqlite3_column_count(stmt_);
    cells_.resize(static_cast<size_t>(columns));
    repaired_.resize(2 * static_cast<size_t>(columns));
    // Braces, and per column a colon and all but one a comma.
    names_size_ = columns == 0 ? 2 : 1 + 2 * static_cast<size_t>(columns);
    for (int i = 0; i < columns; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      if (!name) throw std::bad_alloc();
      Cell& cell = cells_[static_cast<size_t>(i)];
      cell.name = as_utf8(name, static_cast<size_t>(columns + i));
      names_size_ += json_string_size(cell.name);
      for (int j = 0; j < i && repeated_ == kNone; ++j) {
        if (cells_[static_cast<size_t>(j)].name == cell.name) repeated_ = static_cast<size_t>(i);
      }
    }
    for (const Cell& cell : cells_) sorted_.push_back(&cell);
    std::sort(sorted_.begin(), sorted_.end(), [](const Cell* a, const Cell* b) { return a->name < b->name; });
  }

  size_t read_cell(int i, Cell& cell) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER: {
        cell.type = Cell::Type::Integer;
        cell.integer = sqlite3_column_int64(stmt_, i);
        if (!safe_integer(cell.integer)) throw SqliteError(SQLITE_RANGE);
        char digits[24];
        return static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, cell.integer).ptr - digits);
      }
      case SQLITE_FLOAT: {
        cell.type = Cell::Type::Real;
        cell.real = sqlite3_column_double(stmt_, i);
        if (!safe_double(cell.real)) throw SqliteError(SQLITE_RANGE);
        char digits[64];
        return static_cast<size_t>(nlohmann::detail::to_chars(digits, digits + sizeof digits, cell.real) - digits);
      }
      case SQLITE_TEXT: {
        cell.type = Cell::Type::Text;
        const int bytes = sqlite3_column_bytes(stmt_, i);
        if (bytes < 0 || bytes > StorageService::kMaxTextBytes) throw SqliteError(SQLITE_TOOBIG);
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        if (!text && bytes > 0) throw std::bad_alloc();
        cell.text = as_utf8(std::string_view(text ? text : "", static_cast<size_t>(bytes)), static_cast<size_t>(i));
        return json_string_size(cell.text);
      }
      case SQLITE_NULL:
        cell.type = Cell::Type::Null;
        return 4;
      default:
        throw SqliteError(SQLITE_MISMATCH);
    }
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);
  sqlite3_stmt* stmt_;
  std::vector<Cell> cells_;  // column order
  std::vector<const Cell*> sorted_;
  size_t repeated_ = kNone;
  std::vector<std::string> repaired_;  // the decoded texts of the current row, then the names
  size_t names_size_ = 0;
  bool names_read_ = false;
};

// Rows as the JSON library's objects, for the JSON form of execute.
class JsonRows : public RowSink {
 public:
  explicit JsonRows(bool all) : result(all ? nlohmann::json::array() : nlohmann::json()), all_(all) {}
  void row(std::span<const Cell* const> cells) override {
    nlohmann::json row = nlohmann::json::object();
    for (const Cell* cell : cells) {
      nlohmann::json& value = row[std::string(cell->name)];
      switch (cell->type) {
        case Cell::Type::Integer: value = cell->integer; break;
        case Cell::Type::Real: value = cell->real; break;
        case Cell::Type::Text: value = std::string(cell->text); break;
        case Cell::Type::Null: value = nullptr; break;
      }
    }
    if (all_) {
      result.push_back(std::move(row));
    } else {
      result = std::move(row);
    }
  }
  nlohmann::json result;

 private:
  bool all_;
};

// Statements that SQLite refuses to run inside a transaction, and so never inside the
// savepoint of StatementSavepoint: VACUUM, and pragmas such as journal_mode.
bool runs_outside_transactions(std::string_view sql) {
  size_t i = 0;
  for (;;) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (sql.substr(i, 2) == "--") {
      const size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  size_t end = i;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  std::string word(sql.substr(i, end - i));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word == "VACUUM" || word == "PRAGMA";
}

// The texts of a connection's kept savepoint statements, in the order of
// StorageService::Connection::savepoint.
enum SavepointStatement : size_t { kSavepointBegin, kSavepointRelease, kSavepointRollBackTo, kRollBack };
constexpr const char* kSavepointSql[] = {"SAVEPOINT plim_statement", "RELEASE plim_statement",
                                         "ROLLBACK TO plim_statement", "ROLLBACK"};
using KeptSavepoint = std::array<Statement, std::size(kSavepointSql)>;

// A statement that throws changes nothing: one that writes runs inside a savepoint, which
// is released after the run succeeded and rolled back on every throw, also the throws
// that come after SQLite applied the changes (too many rows, a value with no script
// form). Statements that only read, and those that manage transactions themselves
// (BEGIN, COMMIT, SAVEPOINT, ATTACH and the like count as reading), run as they are.
// The savepoint's own statements are the connection's kept ones, each left reset after
// its run so that it holds nothing.
class StatementSavepoint {
 public:
  StatementSavepoint(sqlite3* db, KeptSavepoint& kept, sqlite3_stmt* stmt, std::string_view sql)
      : kept_(kept), stmt_(stmt), active_(!sqlite3_stmt_readonly(stmt) && !runs_outside_transactions(sql)),
        opens_transaction_(sqlite3_get_autocommit(db) != 0) {
    if (!active_) return;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (!kept[i]) kept[i] = prepare_single(db, kSavepointSql[i]);
    }
    const int rc = run(kSavepointBegin);
    if (rc != SQLITE_OK) throw SqliteError(rc);
  }
  ~StatementSavepoint() {
    if (active_) roll_back();
  }
  StatementSavepoint(const StatementSavepoint&) = delete;
  StatementSavepoint& operator=(const StatementSavepoint&) = delete;

  // Keeps the statement's changes; the statement must be reset first. A release that
  // fails (a commit that found the database busy) rolls back and throws.
  void release() {
    if (!active_) return;
    const int rc = run(kSavepointRelease);
    if (rc == SQLITE_OK) {
      active_ = false;
      return;
    }
    roll_back();
    throw SqliteError(rc);
  }

 private:
  int run(SavepointStatement which) {
    sqlite3_stmt* stmt = kept_[which].get();
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  void roll_back() {
    active_ = false;
    // A statement still stepping would keep the rollback from running.
    sqlite3_reset(stmt_);
    // A savepoint that opened the transaction ends it: releasing it would commit, which
    // can fail as busy and leave the transaction open, and every later write would then
    // run inside it until the close threw them all away.
    if (opens_transaction_) {
      run(kRollBack);
    } else {
      run(kSavepointRollBackTo);
      run(kSavepointRelease);
    }
  }

  KeptSavepoint& kept_;
  sqlite3_stmt* stmt_;
  bool active_;
  bool opens_transaction_;
};

}  // namespace

StorageService::StorageService() : owner_(std::this_thread::get_id()) {
  const int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) throw SqliteError(rc);
}

StorageService::~StorageService() {
  for (auto& [handle, connection] : databases_) connection.close();
}

int StorageService::Connection::close() {
  statements.clear();
  for (Statement& stmt : savepoint) stmt.reset();
  return sqlite3_close(db);
}

void StorageService::check_owner() const {
  if (std::this_thread::get_id() != owner_) throw SqliteError(SQLITE_MISUSE);
}

StorageService::Connection& StorageService::connection(uint64_t handle) {
  check_owner();
  const auto it = databases_.find(handle);
  if (it == databases_.end())
    throw SqliteError(SQLITE_MISUSE, "no open database has this handle (closed already, or opened by another context)");
  return it->second;
}

uint64_t StorageService::open(const std::string& path, const nlohmann::json& options) {
  check_owner();
  if (databases_.size() >= kMaxDatabases) throw SqliteError(SQLITE_FULL);
  if (path.empty() || path.size() > kMaxPathBytes || path.find('\0') != std::string::npos)
    throw SqliteError(SQLITE_MISUSE, "open: the path must be 1 to 32768 bytes long, without NUL characters");
  if (path != ":memory:") {
    if (!utf8_is_valid(path)) throw std::system_error(EILSEQ, std::generic_category(), "Invalid UTF-8 path");
    // Only a leading "/" counts as absolute; this also keeps "file:" URIs away from
    // SQLite, which would otherwise read open flags and a VFS name out of them.
    if (path.front() != '/')
      throw SqliteError(SQLITE_MISUSE, "open: the path must be absolute (starting with /) or ':memory:'");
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
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, regular_file_vfs_name());
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    throw SqliteError(rc);
  }
  keep_attach_on_regular_files(db);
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
    databases_.emplace(handle, Connection{db, {}});
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  return handle;
}

void StorageService::exec(uint64_t handle, const std::string& sql) {
  sqlite3* db = connection(handle).db;
  check_sql(sql);
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw SqliteError(rc);
}

RunResult StorageService::execute(uint64_t handle, std::string_view sql, std::span<const Parameter> parameters,
                                  std::string_view mode, RowSink& sink) {
  Connection& c = connection(handle);
  check_sql(sql);
  const bool all = mode == "all", get = mode == "get";
  if (!all && !get && mode != "run")
    throw SqliteError(SQLITE_MISUSE, "execute: the mode (4th argument) must be 'run', 'get' or 'all'");

  // A failure on the way finalizes the statement instead of keeping it, after the
  // savepoint (destroyed first) undid what it changed.
  Statement stmt = statement_for(c.statements, c.db, sql);
  bind_parameters(stmt.get(), parameters);
  StatementSavepoint savepoint(c.db, c.savepoint, stmt.get(), sql);

  RowReader reader(stmt.get());
  size_t rows = 0, json_bytes = 0;
  int rc;
  // "get" stops at its first row: a write with RETURNING has applied all of its changes
  // by then, and the rest would only be read to be dropped.
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    if (++rows > kMaxRows) throw SqliteError(SQLITE_TOOBIG);
    if (!all && !get) continue;
    json_bytes += reader.read();
    if (json_bytes > kMaxRowJsonBytes) throw SqliteError(SQLITE_TOOBIG);
    sink.row(reader.sorted());
    if (get) {
      rc = SQLITE_DONE;
      break;
    }
  }
  if (rc != SQLITE_DONE) throw SqliteError(rc);

  RunResult result;
  if (!all && !get) {
    result.changes = sqlite3_stmt_readonly(stmt.get()) ? 0 : sqlite3_changes64(c.db);
    result.lastInsertRowid = sqlite3_last_insert_rowid(c.db);
    if (!safe_integer(result.changes) || !safe_integer(result.lastInsertRowid)) throw SqliteError(SQLITE_RANGE);
  }
  rc = sqlite3_reset(stmt.get());
  if (rc != SQLITE_OK) throw SqliteError(rc);
  savepoint.release();
  c.statements.give_back(sql, std::move(stmt));
  return result;
}

nlohmann::json StorageService::execute(uint64_t handle, const std::string& sql, const nlohmann::json& parameters,
                                       const std::string& mode) {
  Connection& c = connection(handle);
  check_sql(sql);
  if (mode != "all" && mode != "get" && mode != "run") throw SqliteError(SQLITE_MISUSE);
  // Parameters that are no array are refused where binding begins, after the text compiled.
  if (!parameters.is_array()) {
    statement_for(c.statements, c.db, sql);
    throw SqliteError(SQLITE_MISUSE);
  }
  std::vector<Parameter> bound;
  bound.reserve(parameters.size());
  for (const nlohmann::json& p : parameters) {
    switch (p.type()) {
      case nlohmann::json::value_t::null: bound.emplace_back(nullptr); break;
      case nlohmann::json::value_t::string: bound.emplace_back(std::string_view(p.get_ref<const std::string&>())); break;
      case nlohmann::json::value_t::number_integer: bound.emplace_back(p.get<int64_t>()); break;
      case nlohmann::json::value_t::number_unsigned: bound.emplace_back(p.get<uint64_t>()); break;
      case nlohmann::json::value_t::number_float: bound.emplace_back(p.get<double>()); break;
      default: bound.emplace_back(std::monostate{}); break;
    }
  }
  JsonRows rows(mode == "all");
  const RunResult run = execute(handle, sql, bound, mode, rows);
  if (mode != "run") return std::move(rows.result);
  return {{"changes", run.changes}, {"lastInsertRowid", run.lastInsertRowid}};
}

void StorageService::close(uint64_t handle) {
  const int rc = connection(handle).close();
  if (rc != SQLITE_OK) throw SqliteError(rc);
  databases_.erase(handle);
}

}  // namespace Yelt::Storage
