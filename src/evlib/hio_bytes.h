#pragma once

// Bytes handed to a write: a string the write takes over, or a block another owner lends
// and `keeper` keeps alive until the write lets go of it (a script's Buffer goes out
// without a copy). Whichever thread drops the last keeper ends the loan.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

struct hio_bytes {
  hio_bytes() = default;
  hio_bytes(std::string bytes) : owned(std::move(bytes)) {}
  hio_bytes(const char* text) : owned(text) {}
  hio_bytes(std::shared_ptr<const void> lender, const char* data, size_t size)
      : keeper(std::move(lender)), base(data), length(size) {}

  const char* data() const { return keeper ? base : owned.data(); }
  size_t size() const { return keeper ? length : owned.size(); }
  bool empty() const { return size() == 0; }

  std::string owned;
  std::shared_ptr<const void> keeper;
  const char* base = nullptr;
  size_t length = 0;
};
