/*
 * Lower-cases the caller's string in place, returning the same reference for chaining.
 */
#include "nodecompat/core/ascii_case.h"

#include <cctype>

namespace NodeCompat {

std::string& to_lower_ascii(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace NodeCompat
