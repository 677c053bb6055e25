#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "engine/qjs.h"

namespace plim::services {

// A script value as JSON, through the engine's own stringify; none when the value has no
// JSON form, its text is longer than `max_text` or it nests deeper than kMaxJsonDepth. A script exception thrown while
// stringifying leaves as qjs::exception.
inline std::optional<nlohmann::json> json_from_script(JSContext* ctx, const qjs::Value& value, size_t max_text) {
  qjs::Value text = qjs::Value::checked(ctx, JS_JSONStringify(ctx, value.get(), JS_UNDEFINED, JS_UNDEFINED));
  if (!text.isString()) return std::nullopt;
  size_t length = 0;
  const char* chars = JS_ToCStringLen(ctx, &length, text.get());
  if (!chars) throw qjs::exception(ctx);
  std::string owned(chars, length);
  JS_FreeCString(ctx, chars);
  if (owned.size() > max_text) return std::nullopt;
  nlohmann::json parsed = parse_bounded_json(owned, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// A service result as a script value: compact JSON text parsed by the engine, so objects
// keep the result's member order and every number becomes a script number. `source`
// names the text in engine errors.
inline qjs::Value script_from_json(JSContext* ctx, const nlohmann::json& value, const char* source) {
  const std::string text = value.dump();
  return qjs::Value::checked(ctx, JS_ParseJSON(ctx, text.c_str(), text.size(), source));
}

}  // namespace plim::services
