/*
 * Turns the script values passed to fs calls into checked native ones: paths, descriptors, modes,
 * positions, encodings, data bytes, options and times. Numbers pass through number_of and is_whole
 * first, so fractions, NaN and infinities are refused before any cast to an integer type. A value
 * that cannot be used ends in a C++ exception, in many cases with an engine error raised first.
 * Reading a property or converting a value can run script, so the path code looks for a pending
 * engine exception after such steps.
 */
#include "nodecompat/fs/fs_arguments.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/received_value.h"
#include "nodecompat/data/buffer_encoding.h"
#include "nodecompat/data/byte_view.h"
#include "nodecompat/data/url_file_path.h"
#include "nodecompat/data/url_module.h"
#include "nodecompat/fs/fs_errors.h"
#include "engine/qjs.h"
#include "engine/value_to_string.h"

namespace NodeCompat::Qjs::fs_internal {

namespace {

// 2^53 - 1, the largest integer up to which a double holds every whole number exactly; beyond it
// neighbouring integers merge.
constexpr double kMaxSafeInteger = 9007199254740991.0;

// A script number as a double; none for any other value.
std::optional<double> number_of(JSContext* ctx, JSValueConst value) {
  if (!JS_IsNumber(value)) return std::nullopt;
  double out = 0;
  if (JS_ToFloat64(ctx, &out, value) < 0) {
    // Left pending, this exception would be mistaken for a later step's failure by the
    // JS_HasException checks.
    discard_pending_exception(ctx);
    return std::nullopt;
  }
  return out;
}

// The finite test is needed because trunc(infinity) equals infinity; NaN fails both tests.
bool is_whole(double v) { return std::isfinite(v) && std::trunc(v) == v; }

qjs::Value property(const qjs::Value& object, const char* name) { return object[name]; }

}  // namespace

// JS_GetException empties the engine's pending slot and passes ownership to the caller, so the
// value must be freed here.
void discard_pending_exception(JSContext* ctx) { JS_FreeValue(ctx, JS_GetException(ctx)); }

// Buffer is a Uint8Array subclass and so matches; other typed arrays, such as Uint16Array, do not.
bool is_byte_path(const qjs::Value& value) { return JS_GetTypedArrayType(value.get()) == JS_TYPED_ARRAY_UINT8; }

// Recognizes a URL by its shape, not its class. The legacy objects from url.parse also have href
// and protocol, but they define auth and path, which a WHATWG URL leaves undefined.
bool is_url_object(const qjs::Value& value) {
  if (!value.isObject() || value.isFunction()) return false;
  return value["href"].toBool() && value["protocol"].toBool() && value["auth"].isUndefined() &&
         value["path"].isUndefined();
}

bool is_path_value(const qjs::Value& value) { return value.isString() || is_byte_path(value) || is_url_object(value); }

// Yields the raw bytes of a Uint8Array, the file path of a file: URL, or the text of any other
// value. NUL bytes are not looked for here; path_text adds that check.
std::string path_string(qjs::Context& context, const qjs::Value& value) {
  // A Buffer names the file by its bytes, so a name read as a Buffer (one that is not
  // UTF-8) reaches the same file again.
  if (is_byte_path(value)) {
    if (auto view = acquire_byte_view(context.ctx, value.get())) {
      return std::string(reinterpret_cast<const char*>(view->data), view->size);
    }
  }
  const bool url = is_url_object(value);
  // The shape test reads properties, and a getter may have thrown; its error must surface before
  // href is read.
  if (JS_HasException(context.ctx)) throw qjs::exception(context.ctx);
  std::string text = value_to_string(url ? value["href"] : value);
  if (JS_HasException(context.ctx)) throw qjs::exception(context.ctx);
  if (!url) return text;
  // Any other scheme is refused by name here, as a path: url.fileURLToPath reports it
  // with its own code.
  const std::string protocol = value_to_string(value["protocol"]);
  if (JS_HasException(context.ctx)) throw qjs::exception(context.ctx);
  if (protocol != "file:") {
    throw_coded_type_error(context.ctx, "ERR_INVALID_URL_SCHEME", "The URL must be of scheme file");
  }
  std::string error;
  std::string code;
  std::optional<std::string> path = file_url_to_path(text, &error, &code);
  if (!path) throw_coded_type_error(context.ctx, code, error);
  return std::move(*path);
}

// The checked form of path_string, with argument_name used in the error text. The UTF-8 test is
// skipped for a Uint8Array, whose bytes are the name as they stand, but the NUL test applies to
// every kind of path.
std::string path_text(qjs::Context& context, const qjs::Value& value, const char* argument_name) {
  std::string text = path_string(context, value);
  if (!is_byte_path(value) && !is_valid_utf8(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) {
    throw std::runtime_error("Invalid UTF-8 path or environment value");
  }
  if (text.find('\0') != std::string::npos) {
    // The system would end the path at the NUL and open another file than the one named.
    Qjs::throw_error_info(context.ctx, make_invalid_arg_value_error(
                                           std::string("The argument '") + argument_name +
                                           "' must be a string, Uint8Array, or URL without null bytes. Received " +
                                           inspected_string(text)));
    throw qjs::exception(context.ctx);
  }
  return text;
}

// A missing value, a non-number, 3.5, -1 and 2147483648 all end in the same EBADF, which carries
// no descriptor number. The upper bound keeps the cast to int32_t defined.
int32_t parse_fd_argument(qjs::Context& context, const OptionalValue& value, const std::string& syscall) {
  if (value) {
    if (auto number = number_of(context.ctx, value->get())) {
      const double v = *number;
      if (is_whole(v) && v >= 0 && v <= 2147483647.0) return static_cast<int32_t>(v);
    }
  }
  throw_fs_error(context, "EBADF", syscall);
}

// A value that is not a number gets a different message from a number that is negative, fractional
// or too large. The limit of 2^53 - 1 also keeps the cast to uint64_t exact.
uint64_t to_non_negative_integer(qjs::Context& context, const qjs::Value& value, const std::string& name) {
  const auto number = number_of(context.ctx, value.get());
  if (!number) throw_fs_range_error(context, name + " must be a non-negative integer");
  const double v = *number;
  if (!is_whole(v) || v < 0 || v > kMaxSafeInteger) throw_fs_range_error(context, name + " is out of range");
  return static_cast<uint64_t>(v);
}

void throw_mode_out_of_range(qjs::Context& context, const std::string& message) {
  Qjs::throw_error_info(context.ctx, make_out_of_range_error(message));
  throw qjs::exception(context.ctx);
}

// Numbers are masked while strings are not. The number 33188 (octal 100644) becomes 0644, but the
// string "100644" is refused, since its running value reaches 4148, above 4095, at the fifth
// digit. The string "755" runs 7, 61, 493, which is 0755.
uint32_t parse_fs_mode(qjs::Context& context, const qjs::Value& value) {
  if (!value.isString()) {
    // A mode read from stat() carries the file-type bits above the permission bits, and
    // copying a file's mode that way is common: any 32-bit mode is taken, for the bits the
    // system applies.
    if (auto number = number_of(context.ctx, value.get()); number && is_whole(*number) &&
                                                          (*number < 0 || *number > 4294967295.0)) {
      throw_mode_out_of_range(context, "mode is out of range");
    }
    // Fractions, NaN and non-numbers were let past the test above and are refused by this call;
    // the mask then keeps the permission, setuid, setgid and sticky bits.
    return static_cast<uint32_t>(to_non_negative_integer(context, value, "mode") & 07777);
  }
  const std::string text = value_to_string(value);
  if (text.empty()) throw_fs_type_error(context, "mode must be an octal string or integer");
  uint32_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') throw_fs_type_error(context, "mode must be an octal string or integer");
    mode = mode * 8 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps the value at or below 32767 before it is refused, so a long
    // string cannot overflow mode.
    if (mode > 07777) throw_fs_range_error(context, "mode is out of range");
  }
  return mode;
}

// An empty result means that no position was given: the value is missing, null, undefined, or -1
// as a number or a BigInt. A number may go up to 2^53 - 1, while a BigInt may use the whole
// non-negative int64_t range.
std::optional<int64_t> parse_fs_position(qjs::Context& context, const OptionalValue& value) {
  if (!value || value->isNullish()) return std::nullopt;
  JSContext* ctx = context.ctx;
  const JSValueConst v = value->get();
  if (JS_IsBigInt(v)) {
    int64_t position = 0;
    bool exact = JS_ToBigInt64(ctx, &position, v) >= 0;
    if (exact) {
      // A BigInt outside the signed 64-bit range converts modulo 2^64: compare back.
      qjs::Value back(ctx, JS_NewBigInt64(ctx, position));
      // For example, 2^64 + 5 converts to 5; 5n is not strictly equal to the original, so it is
      // refused instead of addressing byte 5.
      exact = JS_IsStrictEqual(ctx, back.get(), v);
    } else {
      discard_pending_exception(ctx);
    }
    if (exact && position == -1) return std::nullopt;
    if (exact && position >= 0) return position;
    throw_fs_range_error(context, "position is out of range");
  }
  if (!JS_IsNumber(v)) throw_fs_range_error(context, "position must be an integer or bigint greater than or equal to -1");
  const auto number = number_of(ctx, v);
  if (number && *number == -1) return std::nullopt;
  if (number && is_whole(*number) && *number >= 0 && *number <= kMaxSafeInteger) {
    return static_cast<int64_t>(*number);
  }
  throw_fs_range_error(context, "position is out of range");
}

// Accepts either the encoding itself or an options object holding it. Anything else, including an
// encoding property that is not a string, gives the empty string, which validate_fs_encoding
// accepts as no choice made.
std::string fs_encoding_option(qjs::Context& context, const OptionalValue& value) {
  if (!value || value->isNullish()) return {};
  if (value->isString()) return value_to_string(*value);
  if (value->isObject()) {
    qjs::Value encoding = property(*value, "encoding");
    if (encoding.isString()) return value_to_string(encoding);
  }
  (void)context;
  return {};
}

void validate_fs_encoding(const std::string& name) {
  if (!name.empty() && !parse_encoding(name)) throw std::runtime_error("Unknown encoding: " + name);
}

// "buffer" is returned without validation, as a request for bytes and not the name of a character
// encoding; callers must handle it before using the result as one.
std::string fs_names_encoding(qjs::Context& context, const OptionalValue& value) {
  std::string encoding = fs_encoding_option(context, value);
  if (encoding != "buffer") validate_fs_encoding(encoding);
  return encoding;
}

// An unknown name parses to an empty optional, which compares unequal, so the answer is false and
// no error is raised.
bool is_utf16_encoding(const std::string& name) { return parse_encoding(name) == BufferEncoding::Utf16le; }

// The encoding matters only for strings; views and buffers are copied byte for byte. An empty
// encoding means UTF-8.
std::vector<uint8_t> fs_data_to_bytes(qjs::Context& context, const qjs::Value& value, const std::string& encoding) {
  std::vector<uint8_t> bytes;
  if (!value.isString()) {
    if (!append_view_bytes(context.ctx, value.get(), &bytes)) {
      // An engine error raised while reading the view takes precedence over the general message
      // about accepted types.
      if (JS_HasException(context.ctx)) throw qjs::exception(context.ctx);
      throw std::runtime_error("writeFileSync data must be string, Buffer, ArrayBuffer, or Uint8Array");
    }
    return bytes;
  }
  // Taking the string's own 16-bit units avoids a detour through UTF-8. Each unit is written low
  // byte first whatever the host's byte order: U+20AC becomes AC 20.
  if (is_utf16_encoding(encoding)) {
    size_t units = 0;
    const uint16_t* text = JS_ToCStringLenUTF16(context.ctx, &units, value.get());
    if (!text) throw qjs::exception(context.ctx);
    bytes.reserve(units * 2);
    for (size_t i = 0; i < units; ++i) {
      bytes.push_back(static_cast<uint8_t>(text[i] & 0xFF));
      bytes.push_back(static_cast<uint8_t>(text[i] >> 8));
    }
    JS_FreeCStringUTF16(context.ctx, text);
    return bytes;
  }
  const std::string text = value_to_string(value);
  auto encoded = encode_string_named(text, encoding.empty() ? "utf-8" : encoding);
  if (!encoded) throw std::runtime_error("Unknown encoding: " + encoding);
  return std::move(*encoded);
}

// A bare number or string is the mode itself. In an object, only undefined counts as absent: a
// null recursive or mode is refused, and recursive must be a real boolean, unlike the options read
// by get_bool_option.
MkdirOptions parse_mkdir_options(qjs::Context& context, const OptionalValue& value) {
  MkdirOptions out;
  if (!value || value->isNullish()) return out;
  JSContext* ctx = context.ctx;
  const JSValueConst v = value->get();
  if (JS_IsNumber(v) || value->isString()) {
    out.mode = parse_fs_mode(context, *value);
    return out;
  }
  if (!value->isObject() || JS_IsArray(v)) throw_fs_type_error(context, "mkdir options must be an object or mode");
  qjs::Value recursive = property(*value, "recursive");
  qjs::Value mode = property(*value, "mode");
  if (!recursive.isUndefined()) {
    if (!JS_IsBool(recursive.get())) throw_fs_type_error(context, "mkdir recursive must be a boolean");
    out.recursive = JS_ToBool(ctx, recursive.get()) == 1;
  }
  if (!mode.isUndefined()) out.mode = parse_fs_mode(context, mode);
  return out;
}

// Uses script truthiness: 0 gives false and any non-empty string gives true. The fallback applies
// when the value is not an object or the option is null or undefined.
bool get_bool_option(const qjs::Value& value, const char* name, bool fallback) {
  if (!value.isObject()) return fallback;
  qjs::Value option = property(value, name);
  if (option.isNullish()) return fallback;
  return option.toBool();
}

bool get_bool_option(const OptionalValue& value, const char* name, bool fallback) {
  return value ? get_bool_option(*value, name, fallback) : fallback;
}

// Returns 0 for a file, 1 for a directory and 2 for a junction. An explicit type must be one of
// the three names; without one, the target on disk decides.
int parse_symlink_type(qjs::Context& context, const OptionalValue& value, const std::string& target,
                       const std::string& link) {
  if (value && !value->isNullish()) {
    const std::string type = value->isString() ? value_to_string(*value) : std::string();
    if (value->isString() && type == "file") return 0;
    if (value->isString() && type == "dir") return 1;
    if (value->isString() && type == "junction") return 2;
    NodeErrorInfo info;
    info.message = "The argument 'type' must be one of: 'dir', 'file', 'junction'";
    info.code = "ERR_INVALID_ARG_VALUE";
    Qjs::throw_error_info(context.ctx, info);
    throw qjs::exception(context.ctx);
  }
  std::filesystem::path resolved(target);
  // A link's relative target is resolved from the directory holding the link, not the working
  // directory: target "../c" for link "/a/b/l" is looked up as "/a/b/../c".
  if (!resolved.is_absolute()) resolved = std::filesystem::path(link).parent_path() / resolved;
  struct stat st {};
  // stat follows links, so a target that is itself a link to a directory counts as one. A missing
  // or unreachable target gives 0, since a link may be made before its target exists.
  return ::stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

// A finite number is returned unchanged, as seconds. An object with a getTime method has its
// milliseconds divided by 1000, so 1500 becomes 1.5. The method alone decides, so objects other
// than Date are accepted too.
double to_fs_time(qjs::Context& context, const qjs::Value& value, const std::string& name) {
  JSContext* ctx = context.ctx;
  if (auto number = number_of(ctx, value.get()); number && std::isfinite(*number)) return *number;
  if (value.isObject()) {
    qjs::Value get_time = property(value, "getTime");
    if (get_time.isFunction()) {
      JSValue result = JS_Call(ctx, get_time.get(), value.get(), 0, nullptr);
      if (JS_IsException(result)) {
        // An error thrown by getTime is dropped, and control falls through to the type error at
        // the end, as it does for an invalid Date, whose getTime gives NaN.
        discard_pending_exception(ctx);
      } else {
        qjs::Value owned(ctx, result);
        if (auto ms = number_of(ctx, owned.get()); ms && std::isfinite(*ms)) return *ms / 1000.0;
      }
    }
  }
  throw_fs_type_error(context, name + " must be a number or Date");
}

}  // namespace NodeCompat::Qjs::fs_internal
