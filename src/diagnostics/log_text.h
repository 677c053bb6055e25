#pragma once

// Outside text in a log record: paths, names, and texts from pages, scripts, peers and
// files. Every such argument of a log call goes through log_text (or log_lines), so that
// no name can end the record's line and write a line of its own, or drive the terminal.
#include <fmt/format.h>

#include <string>
#include <string_view>

struct LogText {
  std::string_view text;
  bool keep_indented_lines = false;
};

// Control characters are written as escapes: "\n", "\r", "\t", "\x1b" for the others
// below 0x20 and DEL, "\u0085" for the C1 controls.
inline LogText log_text(std::string_view text) { return {text, false}; }

// A text of several lines, such as a stack: a line feed followed by a blank stays, since
// the line it starts cannot pass for a record of its own (every record starts "[T:");
// every other control character, other line feeds included, is escaped.
inline LogText log_lines(std::string_view text) { return {text, true}; }

std::string escape_log_text(std::string_view text, bool keep_indented_lines = false);

template <>
struct fmt::formatter<LogText> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const LogText& value, Context& context) const {
    return fmt::formatter<std::string_view>::format(escape_log_text(value.text, value.keep_indented_lines), context);
  }
};
