#pragma once

#include <cstdint>
#include <stdexcept>

namespace Yelt::Storage {

// A failure of the storage service: a SQLite result code (extended when the connection
// reported one) and, as its message, SQLite's fixed description of that code. The
// connection's detailed message is never used, so no SQL text or file name leaks out.
class SqliteError : public std::runtime_error {
 public:
  explicit SqliteError(int32_t code);
  int32_t code() const noexcept { return code_; }

 private:
  int32_t code_;
};

}  // namespace Yelt::Storage
