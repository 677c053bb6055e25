#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 (the program's text) to UTF-16 (engine strings, ucs2 data) and back.
// Malformed input is never refused: each maximal ill-formed subsequence of UTF-8 and
// each unpaired surrogate of UTF-16 becomes U+FFFD.

// Whether the text is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool utf8_is_valid(std::string_view text);

// The UTF-16 length of well-formed UTF-8 text (two units above U+FFFF), or none when the
// text is not well-formed.
std::optional<size_t> utf8_utf16_length(std::string_view text);

// The UTF-16 length of UTF-8 text read leniently: one unit per lead byte, two for a
// four-byte lead; continuation bytes count nothing.
size_t utf8_utf16_units(std::string_view text);

// Empty input gives an empty result.
std::u16string utf8_to_wide(std::string_view text);

// Empty input, or input longer than 2^31-1 units, gives an empty result.
std::string wide_to_utf8(std::u16string_view text);

// The engine hands out a lone surrogate of its UTF-16 strings in the three-byte form of
// its code unit (ED A0..BF 80..BF), which is not UTF-8 and which no reader takes back.
// Replaces each such sequence in place with U+FFFD (EF BF BD), the same length, as every
// UTF-8 writer does; everything else is left as it is. Call it on engine text before it
// is stored or sent as UTF-8 bytes.
void replace_lone_surrogates(char* text, size_t size);
inline void replace_lone_surrogates(std::string& text) { replace_lone_surrogates(text.data(), text.size()); }
