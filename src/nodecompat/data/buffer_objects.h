#pragma once

// Buffers between native code and scripts. A Buffer is an engine Uint8Array whose
// prototype is the context's Buffer.prototype; every context has its own constructor,
// installed as globalThis.Buffer.

#include <quickjs.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/qjs_fwd.h"
#include "engine/value.h"

namespace NodeCompat::Qjs {

// Installs globalThis.Buffer unless it already is a function. The first constructor it
// makes is the context's Buffer class: later installs put that one back, and every new
// Buffer takes its prototype, whatever the global holds by then (until it exists, a new
// Buffer takes the prototype of the global). Throws qjs::exception when the constructor
// cannot be built. An empty pointer does nothing.
void ensure_global_buffer(std::shared_ptr<qjs::Context> context);
// Lets go of the context's Buffer class (the context's own cleanup does so as well).
void teardown_buffer_objects(JSContext* ctx);
// A new Buffer constructor with its prototype and static functions, or the engine's
// exception value.
JSValue create_buffer_constructor(JSContext* ctx);
// A new `buffer` module object (Buffer, which is the context's class, isAscii, isUtf8,
// transcode, atob, btoa, SlowBuffer, constants, kMaxLength, kStringMaxLength,
// INSPECT_MAX_BYTES). Throws qjs::exception on engine failure; undefined for an empty
// pointer.
qjs::Value build_buffer_module(std::shared_ptr<qjs::Context> context);

// The `prototype` of globalThis[name] when that is a function, else undefined.
JSValue get_global_prototype(JSContext* ctx, const char* name);
// A new Buffer (see ensure_global_buffer for its class) holding a copy of the bytes, or
// the engine's exception value.
JSValue new_buffer_object(JSContext* ctx, const std::vector<uint8_t>& bytes);
JSValue new_buffer_object(JSContext* ctx, const uint8_t* data, size_t size);
// A new Buffer over [offset, offset + length) of `array_buffer`, sharing its memory. The
// caller makes sure the range lies inside the ArrayBuffer.
JSValue new_buffer_view(JSContext* ctx, JSValueConst array_buffer, uint64_t offset, uint64_t length);
// A new Buffer holding a copy of the bytes (installing globalThis.Buffer first when it is
// missing). Throws qjs::exception; undefined for an empty pointer.
qjs::Value make_buffer(std::shared_ptr<qjs::Context> context, const std::vector<uint8_t>& bytes);
qjs::Value make_buffer(std::shared_ptr<qjs::Context> context, const uint8_t* data, size_t size);
// A new Buffer that takes the string's memory over instead of copying it (bytes that came
// from another thread, such as a body chunk). Throws qjs::exception; undefined for an empty
// pointer.
qjs::Value make_buffer_adopting(std::shared_ptr<qjs::Context> context, std::string&& bytes);
// True when the value is an instance of the context's Buffer class (before the class
// exists: of globalThis.Buffer, when that is a function).
bool is_buffer(JSContext* ctx, JSValueConst value);

}  // namespace NodeCompat::Qjs
