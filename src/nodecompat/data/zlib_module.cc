/*
 * Builds the script-facing zlib module by wrapping the byte transforms and CRC-32 in native
 * functions and handing them to a builtin script. A native call converts its numeric arguments
 * first, then takes the input bytes, runs the transform and turns a failure into a thrown error.
 * The builtin script receives the native object together with Buffer and the stream Transform, and
 * what it returns is the module.
 */
#include "nodecompat/data/zlib_module.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nodecompat/core/builtin_script.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/data/byte_view.h"
#include "nodecompat/data/zlib_transform.h"
#include "engine/qjs.h"

// Asked before the builtin script is evaluated; a false answer stops the build with an error.
extern "C" bool nodecompat_data_vfs_linked();

namespace NodeCompat::Qjs {

namespace {

constexpr const char* kNotBytes = "input must be a Buffer or ArrayBufferView";

// The input's bytes, taken after every other argument is converted (conversions can run
// script that detaches a buffer). Typed arrays and ArrayBuffers are borrowed; arrays of
// numbers are copied into `copy`.
ZlibBytes input_bytes(JSContext* ctx, JSValueConst value, std::vector<uint8_t>& copy, qjs::Value& holder) {
  // The caller owns `copy` and `holder` and must keep both alive while it uses the returned bytes,
  // since one or the other may back them.
  if (std::optional<BufferBytes> bytes = acquire_buffer_bytes(ctx, value)) {
    holder = std::move(bytes->holder);
    return ZlibBytes(bytes->data, bytes->size);
  }
  if (is_array_value(ctx, value)) {
    // A failed conversion is reported as the engine's own exception, not as a general input error.
    if (!append_js_bytes(ctx, value, &copy)) throw qjs::exception(ctx);
    return copy;
  }
  throw std::runtime_error(kNotBytes);
}

uint32_t to_uint32(JSContext* ctx, JSValueConst value) {
  int32_t number = 0;
  // The conversion wraps modulo 2^32, so the cast back gives the unsigned reading: -1 becomes
  // 4294967295. It may run script, such as a valueOf method, and that script may throw.
  if (JS_ToInt32(ctx, &number, value) < 0) throw qjs::exception(ctx);
  return static_cast<uint32_t>(number);
}

}  // namespace

qjs::Value build_zlib_module(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return {};
  if (!nodecompat_data_vfs_linked()) throw std::runtime_error("builtin scripts are not linked");
  qjs::Context& c = *context;
  JSContext* ctx = c.ctx;
  qjs::Value native = c.newObject();
  native.set("transform",
             c.newFunction(
                 [](qjs::Context& cx, std::string kind_name, qjs::Value input, qjs::Value level, qjs::Value limit) {
                   ZlibOptions options;
                   // The trip through unsigned and back keeps negative levels: -1 returns as -1,
                   // and zlib_transform does the range check.
                   options.level = static_cast<int32_t>(to_uint32(cx.ctx, level.get()));
                   options.maxOutputLength = to_uint32(cx.ctx, limit.get());
                   std::vector<uint8_t> copy;
                   qjs::Value holder;
                   // Comes after both number conversions on purpose; `copy` and `holder` are
                   // locals so that they outlast the transform.
                   const ZlibBytes bytes = input_bytes(cx.ctx, input.get(), copy, holder);
                   const std::optional<ZlibKind> kind = parse_zlib_kind(kind_name);
                   if (!kind) throw std::runtime_error("unknown zlib transform: " + kind_name);
                   std::string message;
                   ZlibResult result = zlib_transform(*kind, bytes, options, &message);
                   // The message was filled in by the failing transform.
                   if (!result.ok) throw std::runtime_error(message);
                   return qjs::Value::checked(cx.ctx, new_buffer_object(cx.ctx, result.output));
                 },
                 "transform", 4));
  native.set("crc32", c.newFunction(
                          [](qjs::Context& cx, qjs::Value data, qjs::Value initial) {
                            // The start value is converted before the data is taken, for the same
                            // reason as in transform.
                            const uint32_t start = to_uint32(cx.ctx, initial.get());
                            std::vector<uint8_t> copy;
                            qjs::Value holder;
                            const ZlibBytes bytes = input_bytes(cx.ctx, data.get(), copy, holder);
                            // A checksum can exceed the signed 32-bit range, and a double holds
                            // any 32-bit value exactly.
                            return static_cast<double>(zlib_crc32(bytes, start));
                          },
                          "crc32", 2));
  qjs::Value buffer = build_buffer_module(context)["Buffer"];
  qjs::Value transform = build_stream_module(context)["Transform"];
  qjs::Value fn = eval_builtin_script(ctx, "zlib");
  // The order is the script's parameter order. The array borrows the values, so the three owners
  // above must live until the call returns.
  JSValueConst args[3] = {native.get(), buffer.get(), transform.get()};
  return qjs::Value::checked(ctx, JS_Call(ctx, fn.get(), JS_UNDEFINED, 3, args));
}

}  // namespace NodeCompat::Qjs
