#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Yelt::Storage {

// A failure of the storage service: a SQLite result code (extended when the connection
// reported one) and, as its message, SQLite's fixed description of that code. The
// connection's detailed message is never used, so no SQL text or file name leaks out.
// A refused call adds, after the description, which argument was wrong and what it must
// be (never the value given).
class SqliteError : public std::runtime_error {
 public:
  explicit SqliteError(int32_t code);
  SqliteError(int32_t code, const std::string& detail);
  int32_t code() const noexcept { return code_; }

 private:
  int32_t code_;
};

}  // namespace Yelt::Storage
