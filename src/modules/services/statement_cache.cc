/*
 * Lends prepared statements out by SQL text: a list owns them in order of return, and a map of
 * views into its texts finds them.
 */
#include "modules/services/statement_cache.h"

#include <sqlite3.h>

namespace Yelt::Storage {

void StatementFinalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Statement StatementCache::take(std::string_view sql) {
  const auto it = index_.find(sql);
  if (it == index_.end()) return nullptr;
  const auto entry = it->second;
  Statement stmt = std::move(entry->stmt);
  // The key views the entry's own text, so it must go before the entry does.
  index_.erase(it);
  entries_.erase(entry);
  return stmt;
}

void StatementCache::give_back(std::string_view sql, Statement stmt) {
  sqlite3_reset(stmt.get());
  sqlite3_clear_bindings(stmt.get());
  if (index_.count(sql)) return;  // a second copy of a kept text is finalized
  entries_.push_front(Entry{std::string(sql), std::move(stmt)});
  // Keyed by the list's copy, since the caller's text may not outlive this call.
  index_.emplace(entries_.front().sql, entries_.begin());
  if (entries_.size() > kCapacity) {
    // A 65th entry drops the back one, given back longest ago.
    index_.erase(entries_.back().sql);
    entries_.pop_back();
  }
}

void StatementCache::clear() {
  index_.clear();
  entries_.clear();
}

}  // namespace Yelt::Storage
