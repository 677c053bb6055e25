#pragma once

#include <string>
#include <string_view>

// UTF-8 (the program's text) to UTF-16 (engine strings, ucs2 data) and back.
// Malformed input is never refused: each maximal ill-formed subsequence of UTF-8 and
// each unpaired surrogate of UTF-16 becomes U+FFFD.

// Empty input gives an empty result.
std::u16string utf8_to_wide(std::string_view text);

// Empty input, or input longer than 2^31-1 units, gives an empty result.
std::string wide_to_utf8(std::u16string_view text);
