#pragma once

#include <quickjs.h>

#include <string>

namespace qjs {
class Value;
}

namespace NodeCompat::Qjs {

// How Node names a value it did not expect after "Received " in an argument error:
// "undefined", "function f", "an instance of Map", "type string ('abc')"; a string
// longer than 28 characters is cut to 25 and "..." before it is quoted.
std::string received_value(const qjs::Value& value);

// How Node shows a number after "Received " in a range error: as the script prints it,
// with "_" between groups of three characters (from the right, exponent and all) once an
// integer is above 2^32 in size.
std::string received_number(JSContext* ctx, double value);

}  // namespace NodeCompat::Qjs
