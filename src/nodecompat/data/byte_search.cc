/*
 * Finds a byte sequence inside a range, from either end, and orders two ranges. Both searches
 * clamp the start and settle the empty needle before they compare lengths, so the code after that
 * has a needle of at least one byte. The backward search and the comparison choose their routine
 * by whether the CPU has AVX2, and equality rests on the comparison.
 */
#include "nodecompat/data/byte_search.h"

#include <algorithm>
#include <cstring>

#include "nodecompat/data/vector_paths.h"

namespace NodeCompat {

std::optional<size_t> find_bytes_forward(ByteSpan haystack, ByteSpan needle, size_t start) {
  start = std::min(start, haystack.size());
  if (needle.empty()) return start;
  if (needle.size() > haystack.size() - start) return std::nullopt;
  const uint8_t* hay = haystack.data();
  const size_t last = haystack.size() - needle.size();  // highest candidate
  size_t at = start;
  while (at <= last) {
    // Stopping at `last` keeps the memcmp below inside the haystack: with 10 bytes and a 3-byte
    // needle, last is 7, and from 5 memchr looks at positions 5 to 7.
    const void* hit = std::memchr(hay + at, needle[0], last - at + 1);
    if (!hit) return std::nullopt;
    at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - hay);
    if (needle.size() == 1 || std::memcmp(hay + at + 1, needle.data() + 1, needle.size() - 1) == 0) return at;
    ++at;
  }
  return std::nullopt;
}

std::optional<size_t> find_bytes_backward(ByteSpan haystack, ByteSpan needle, size_t start) {
  start = std::min(start, haystack.size());
  if (needle.empty()) return start;
  if (needle.size() > haystack.size()) return std::nullopt;
  if (cpu_has_avx2())
    return paths::find_backward_avx2(haystack.data(), haystack.size(), needle.data(), needle.size(), start);
  return paths::find_backward_scalar(haystack.data(), haystack.size(), needle.data(), needle.size(), start);
}

int compare_bytes(ByteSpan a, ByteSpan b) {
  const size_t n = std::min(a.size(), b.size());
  const size_t at = cpu_has_avx2() ? paths::mismatch_avx2(a.data(), b.data(), n)
                                   : paths::mismatch_sse2(a.data(), b.data(), n);
  // A result of n means the common part holds no difference, so the lengths decide.
  if (at < n) return a[at] < b[at] ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool bytes_equal(ByteSpan a, ByteSpan b) { return a.size() == b.size() && compare_bytes(a, b) == 0; }

}  // namespace NodeCompat
