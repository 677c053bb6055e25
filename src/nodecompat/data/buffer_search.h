#pragma once

// The common body of Buffer.prototype.indexOf, lastIndexOf and includes.

#include <quickjs.h>

#include <cstdint>
#include <string>
#include <vector>

namespace NodeCompat::Qjs {

// The bytes sought for a search value: a number's low byte, a string in the named
// encoding, or the bytes of a typed array, ArrayBuffer or Array. False when the value or
// its encoding gives none.
bool search_needle_bytes(JSContext* ctx, JSValueConst value, const std::string& encoding, std::vector<uint8_t>* out);

// The found position (or -1) as a script number. Throws qjs::exception.
JSValue buffer_search(JSContext* ctx, JSValueConst receiver, int argc, JSValueConst* argv, bool last);

}  // namespace NodeCompat::Qjs
