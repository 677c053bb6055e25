#pragma once

#include <string>

#include "engine/value.h"

namespace NodeCompat::Qjs {

// The value's string conversion (the engine's ToString) as UTF-8. Empty when the value
// carries no context, when the conversion throws (the script exception stays pending in
// the context) or when the engine cannot hand out the text. Never throws.
std::string value_to_string(const qjs::Value& value) noexcept;

}  // namespace NodeCompat::Qjs
