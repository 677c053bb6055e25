#pragma once

// Search and comparison over plain byte ranges. The vector paths give exactly the
// byte-by-byte results.

#include <cstddef>
#include <optional>

#include "nodecompat/data/buffer_encoding.h"

namespace NodeCompat {

// The lowest position p >= min(start, haystack size) where the needle occurs; an empty
// needle is found at the clamped start.
std::optional<size_t> find_bytes_forward(ByteSpan haystack, ByteSpan needle, size_t start);
// The highest position p <= min(start, haystack size) where the needle occurs; an empty
// needle is found at the clamped start.
std::optional<size_t> find_bytes_backward(ByteSpan haystack, ByteSpan needle, size_t start);
// -1, 0 or 1 by unsigned bytes, the shorter range first when one is a prefix of the other.
int compare_bytes(ByteSpan a, ByteSpan b);
bool bytes_equal(ByteSpan a, ByteSpan b);

}  // namespace NodeCompat
