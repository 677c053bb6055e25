#pragma once

// Access to the bytes of script values for native code: typed-array windows,
// ArrayBuffers and arrays of numbers.
//
// A pointer taken from a script value is good only until script code runs again: a
// getter or valueOf can detach or resize the ArrayBuffer. Code that converts arguments
// after taking bytes takes them again before touching memory.

#include <quickjs.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/value.h"

namespace NodeCompat::Qjs {

// Borrowed bytes of a typed array. Holds one reference to the view's ArrayBuffer, which
// keeps that object alive; move-only; reset (also on destruction) releases it.
class ByteView {
 public:
  ByteView() = default;
  ByteView(JSContext* ctx_, uint8_t* data_, size_t size_, JSValue holder_) noexcept
      : ctx(ctx_), data(data_), size(size_), holder(holder_) {}
  ByteView(ByteView&& other) noexcept;
  ByteView& operator=(ByteView&& other) noexcept;
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;
  ~ByteView() { reset(); }

  void reset() noexcept;
  bool valid() const noexcept { return ctx != nullptr; }

  JSContext* ctx = nullptr;  // not owned; null when the view is empty
  uint8_t* data = nullptr;
  size_t size = 0;
  JSValue holder = JS_UNDEFINED;  // the view's ArrayBuffer, one reference owned
};

// The byte range a Buffer method works on: a typed array's window or a whole
// ArrayBuffer. The holder is released when the record goes.
struct BufferBytes {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t offset = 0;  // of the range within its ArrayBuffer
  qjs::Value holder;  // the ArrayBuffer
};

// A typed array of any element type (over an ArrayBuffer or a SharedArrayBuffer) whose
// window lies inside its live ArrayBuffer, else a whole ArrayBuffer that is not shared
// and not detached. Raises no script exception.
std::optional<BufferBytes> acquire_buffer_bytes(JSContext* ctx, JSValueConst value);
// The typed-array case of acquire_buffer_bytes alone.
std::optional<ByteView> acquire_byte_view(JSContext* ctx, JSValueConst value);

// The viewed bytes of a DataView whose window lies inside its live ArrayBuffer; empty for
// any other value. Raises no script exception.
std::optional<BufferBytes> acquire_data_view_bytes(JSContext* ctx, JSValueConst value);

// The engine's array test, also seeing through a Proxy of an Array.
bool is_array_value(JSContext* ctx, JSValueConst value);

// Replaces *out with the value's bytes: a typed-array window, a whole ArrayBuffer, or an
// Array (also behind a Proxy) whose elements give their low eight bits after ToInt32.
// False for any other value, or when reading an element throws (that exception stays
// pending).
bool append_js_bytes(JSContext* ctx, JSValueConst value, std::vector<uint8_t>* out);

// What readers of "any ArrayBuffer view" take: append_js_bytes, and the viewed bytes of a
// DataView as well.
bool append_view_bytes(JSContext* ctx, JSValueConst value, std::vector<uint8_t>* out);

// ToInt64 (integer part modulo 2^64, NaN giving 0) that keeps the infinities at the ends:
// +Infinity gives INT64_MAX, past any end, and -Infinity INT64_MIN, before any start. False
// when the conversion throws (its exception stays pending).
bool to_offset_integer(JSContext* ctx, JSValueConst value, int64_t* out);

// An index argument within [0, length]: undefined and null give `fallback`, negative
// values count from the end, larger values are clamped; a throwing conversion gives
// `fallback` and its exception is dropped.
size_t resolve_relative_index(JSContext* ctx, JSValueConst value, size_t length, size_t fallback);

// The engine's ToIndex; empty (exception dropped) when it fails.
std::optional<uint64_t> to_index_or_none(JSContext* ctx, JSValueConst value);

// The value's text as UTF-8; empty when it cannot be converted (exception dropped).
std::string value_text(JSContext* ctx, JSValueConst value);

}  // namespace NodeCompat::Qjs
