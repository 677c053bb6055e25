#pragma once

#include <string>

#include "engine/value.h"

namespace NodeCompat::Qjs {

// The value's string conversion (the engine's ToString) as UTF-8. Empty when the value
// carries no context, when the conversion throws (the script exception stays pending in
// the context) or when the engine cannot hand out the text. Never throws.
std::string value_to_string(const qjs::Value& value) noexcept;

// The value as text, or the empty text when the conversion throws (the engine's exception
// is dropped, not left pending).
std::string text_or_empty(JSContext* ctx, JSValueConst value);

}  // namespace NodeCompat::Qjs
