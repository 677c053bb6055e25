#pragma once

// Helpers shared by the fuzz targets: they split one input into the few values a parser
// takes besides its bytes, so that every field stays under the fuzzer's control.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace plim_fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : bytes_(data, size) {}

  // One byte from the front, or 0 once the input is used up.
  uint8_t take_byte() {
    if (bytes_.empty()) return 0;
    const uint8_t b = bytes_.front();
    bytes_ = bytes_.subspan(1);
    return b;
  }

  // Up to `count` bytes from the front.
  std::span<const uint8_t> take(size_t count) {
    const size_t n = count < bytes_.size() ? count : bytes_.size();
    const auto part = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return part;
  }

  std::span<const uint8_t> rest() const { return bytes_; }
  std::string_view rest_text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  bool empty() const { return bytes_.empty(); }

 private:
  std::span<const uint8_t> bytes_;
};

inline std::string_view as_text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

}  // namespace plim_fuzz
