#pragma once

#include <string>
#include <utility>

// The validating operations of this layer return false and describe why in an optional
// text, whose content the new message replaces.
inline bool fail_with(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}
