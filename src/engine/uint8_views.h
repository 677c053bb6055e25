#pragma once

// Uint8Array views made with their final prototype, for byte classes built on Uint8Array.

#include <quickjs.h>

#include <cstdint>

extern "C" {
// A Uint8Array over `length` bytes of `buffer` (a fixed-length ArrayBuffer) from `offset`,
// whose prototype is `proto` from the start. Setting the prototype of a made view instead
// gives each view a shape of its own: one more engine object per view to allocate and
// collect. The engine's exception value for anything but a live fixed-length ArrayBuffer
// or for bytes outside it.
JSValue qjs_new_uint8_view(JSContext* ctx, JSValueConst proto, JSValueConst buffer, uint64_t offset,
                           uint64_t length);
}
