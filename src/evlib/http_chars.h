#pragma once

// Byte classes of HTTP/1 framing, shared by every reader of a message's lines.

#include <string_view>

namespace http_chars {

// A token byte: what a method, a field name or a coding is made of.
inline bool is_token(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible characters, space, tab and bytes past ASCII: what a field value or an extension
// may hold. Other control characters (CR and LF among them) may not.
inline bool is_text(unsigned char c) { return c == '\t' || (c >= ' ' && c != 0x7f); }

}  // namespace http_chars
