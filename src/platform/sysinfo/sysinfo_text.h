#pragma once

// The text and number rules every hardware collector shares: numbers read from the
// system's texts are parsed like the standard library's stoll and stod (leading white
// space and a sign accepted, parsing stops at the first character that does not belong to
// the number) but with the same messages on every platform, and never depend on the C
// locale.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sysinfo {

// A base-10 signed 64-bit integer. Throws std::invalid_argument "invalid stoll argument"
// when the text starts with no number and std::out_of_range "stoll argument out of range"
// when the number does not fit.
int64_t parse_int64(std::string_view text);

// A decimal floating-point number (also "inf" and "nan"). Throws std::invalid_argument
// "invalid stod argument" and std::out_of_range "stod argument out of range".
double parse_double(std::string_view text);

// An integer property: -1 when the source gave no text, else the text by parse_int64.
int64_t sysinfo_read_int64(const std::optional<std::string>& text);

// UTF-8 of UTF-16 text up to its first NUL; empty when any character is rejected (an
// unpaired surrogate), never a shortened text.
std::string to_utf8(std::u16string_view text);

bool is_valid_utf8(std::string_view text);

// Text from a system file as the collectors hand it on: up to its first NUL, without
// surrounding white space (sysfs pads and ends its values); empty when it is not valid
// UTF-8, as a rejected character empties the whole text.
std::string clean_text(std::string_view raw);

// The text of the fields no source supplies, spelled so.
const std::string& unknown_placeholder();

}  // namespace sysinfo
