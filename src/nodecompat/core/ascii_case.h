#pragma once

#include <string>

namespace NodeCompat {

// Lower-cases `text` in place byte by byte with the C tolower and returns it.
std::string& to_lower_ascii(std::string& text);

}  // namespace NodeCompat
