#pragma once

#include <quickjs.h>

#include <string>
#include <string_view>

namespace qjs {
class Value;
}

namespace NodeCompat::Qjs {

// How Node names a value it did not expect after "Received " in an argument error:
// "undefined", "function f", "an instance of Map", "type string ('abc')"; a string
// longer than 28 characters is cut to 25 and "..." before it is quoted.
std::string received_value(const qjs::Value& value);

// A refused string value as Node's argument errors show it after "Received " (the
// inspector's quoting and escapes, cut after 128 characters). With `received_value`, the
// one place that renders a received value: Node renders a string differently in the two
// tails, and both renderings share one quoting routine here.
std::string inspected_string(std::string_view text);

// How Node shows a number after "Received " in a range error: as the script prints it,
// with "_" between groups of three characters (from the right, exponent and all) once an
// integer is above 2^32 in size.
std::string received_number(JSContext* ctx, double value);

}  // namespace NodeCompat::Qjs
