#pragma once

// Reads of the engine's own string storage, for bulk work over a string's characters
// without converting them first.

#include <quickjs.h>

#include <cstddef>
#include <cstdint>

extern "C" {
// The characters of a flat string stored one byte each (Latin-1, U+0000 to U+00FF), in
// place, with their count in *length; null for any other value (a string stored in UTF-16
// units, a string still being joined, a non-string). The bytes stay valid while the value
// lives and no script code runs.
const uint8_t* qjs_latin1_storage(JSValueConst value, size_t* length);
// The same for a flat string stored in UTF-16 units (lone surrogates as they stand).
const uint16_t* qjs_utf16_storage(JSValueConst value, size_t* length);

// A new flat string of `length` characters, one byte each (wide 0) or UTF-16 units (wide
// 1), whose storage *storage the caller fills before the string is used or any other
// engine call is made: text made from bytes is written once, in place. The engine's
// exception value (a RangeError past the engine's longest string, or out of memory)
// leaves *storage unset.
JSValue qjs_new_flat_string(JSContext* ctx, size_t length, int wide, void** storage);
}
