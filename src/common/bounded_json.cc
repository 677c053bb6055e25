/*
 * Walks the text once, keeping only a count of open brackets outside strings, so the check itself
 * needs neither recursion nor allocation however deep the input nests.
 */
#include "common/bounded_json.h"

size_t json_depth_exceeded_at(std::string_view text, size_t limit) noexcept {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character, a quote included, never ends the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With limit 2, "[[[" returns index 2.
        if (++depth > limit) return i;
        break;
      case ']':
      case '}':
        // A stray closer must not wrap the unsigned count, which would trip the limit at once.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}
