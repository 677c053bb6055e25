#pragma once

#include <quickjs.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// The `util` builtin, a new object on every call: noop, format, formatWithOptions,
// inspect, promisify, callbackify and types. Throws qjs::exception when an engine step
// fails.
qjs::Value build_util_module(const std::shared_ptr<qjs::Context>& context);

// The inspect text of a value: "Buffer [1, 2]" for a Buffer, the URL and
// URLSearchParams forms, else the string conversion (empty when it throws). Throws
// qjs::exception when a URL property read throws.
std::string inspect_value(JSContext* ctx, JSValueConst value);
// util.format of the values: a string first value is the format, whose %s %d %i %f %j
// %o %O %c each take the next value and %% gives "%" (any other "%" is text); the values
// left over follow, each after one space, as their inspect text.
std::string format_values(JSContext* ctx, const std::vector<qjs::Value>& values);
// %d/%i (integer = true) or %f of an argument text; "NaN" when it is not a number.
std::string format_number_text(const std::string& text, bool integer);

}  // namespace NodeCompat::Qjs
