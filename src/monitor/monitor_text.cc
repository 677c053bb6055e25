/*
 * Cuts kernel text tables into lines and fields and turns fields into numbers. keyed_number chains
 * the others: it walks text_lines, splits the matching line with text_fields and gives the first
 * field to parse_counter. The line and field views point into the caller's text, which must
 * outlive them.
 */
#include "monitor/monitor_text.h"

#include <charconv>

namespace monitor {

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Steps over the newline, so a final one adds no empty line: "a\n\nb\n" gives "a", "" and "b".
    start = end + 1;
  }
  return lines;
}

std::vector<std::string_view> text_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t", pos);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

std::optional<uint64_t> parse_counter(std::string_view field) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // from_chars stops at the first non-digit, so the end check is what rejects "12kB".
  if (error != std::errc() || end != field.data() + field.size() || field.empty()) return std::nullopt;
  return value;
}

std::optional<int64_t> parse_signed(std::string_view field) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size() || field.empty()) return std::nullopt;
  return value;
}

std::optional<uint64_t> keyed_number(std::string_view text, std::string_view key) {
  for (std::string_view line : text_lines(text)) {
    // The colon must follow the key directly, so a longer name with the same beginning does not
    // match.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    const auto fields = text_fields(line.substr(key.size() + 1));
    if (fields.empty()) return std::nullopt;
    return parse_counter(fields[0]);
  }
  return std::nullopt;
}

uint64_t ticks_to_units(uint64_t ticks, long ticks_per_second) {
  const auto per_second = static_cast<unsigned __int128>(ticks_per_second > 0 ? ticks_per_second : 100);
  // The 128-bit product cannot overflow before the division: 250 ticks at 100 per second give
  // 25,000,000.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 10000000u / per_second);
}

}  // namespace monitor
