/*
 * Rewrites control characters as visible escapes in one pass over the bytes; printable ASCII and
 * other UTF-8 sequences pass through unchanged.
 */
#include "diagnostics/log_text.h"

std::string escape_log_text(std::string_view text, bool keep_indented_lines) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A line feed that ends the text has no blank after it, so it is escaped even when indented
    // lines are kept.
    if (c == '\n' && keep_indented_lines && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
      out += '\n';
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F in UTF-8: terminals take some of them as controls.
      const auto code = static_cast<unsigned char>(text[++i]);
      // A C1 code point equals its second UTF-8 byte, so C2 85 gives 0085.
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
