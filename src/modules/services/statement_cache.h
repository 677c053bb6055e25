#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3_stmt;

namespace Yelt::Storage {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const;
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The prepared statements of one connection, keyed by their SQL text, so that running the
// same text again skips compiling it. At most kCapacity are kept; the one used longest ago
// goes first. A statement is taken out for one run and given back reset, with its
// bindings cleared, only when that run succeeded; a statement that failed is finalized,
// so one that SQLite could not prepare again after a schema change never returns.
// Statements that SQLite prepares again by itself after a schema change stay valid.
class StatementCache {
 public:
  static constexpr size_t kCapacity = 64;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  StatementCache(StatementCache&&) = default;
  StatementCache& operator=(StatementCache&&) = default;

  // The statement kept for this text, taken out of the cache; null when none is kept.
  Statement take(std::string_view sql);
  // Resets the statement, clears its bindings and keeps it for this text.
  void give_back(std::string_view sql, Statement stmt);
  // Finalizes every statement kept (a connection closes only without them).
  void clear();
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string sql;
    Statement stmt;
  };
  std::list<Entry> entries_;  // most recently given back first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views of entries_' texts
};

}  // namespace Yelt::Storage
