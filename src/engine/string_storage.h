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
}
