#pragma once

// Reading the kernel's text tables: lines, white-space separated fields, unsigned counters
// and "Key:   value kB" records.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace monitor {

// The lines of `text`, without their line ends.
std::vector<std::string_view> text_lines(std::string_view text);
// The fields of one line, split at runs of spaces and tabs.
std::vector<std::string_view> text_fields(std::string_view line);
// A whole field as a decimal number; nothing when it is not one or does not fit.
std::optional<uint64_t> parse_counter(std::string_view field);
std::optional<int64_t> parse_signed(std::string_view field);
// The first number after "key:" on the line that starts so (/proc/meminfo, status files).
std::optional<uint64_t> keyed_number(std::string_view text, std::string_view key);

// Clock ticks of /proc (per `ticks_per_second`, 100 when that is not positive) in
// 100-nanosecond units.
uint64_t ticks_to_units(uint64_t ticks, long ticks_per_second);

}  // namespace monitor
