#pragma once

// Converters from raw script arguments to native values for every fs function. Each
// returns its value or throws (qjs::exception with the script error pending, or a
// std::runtime_error that the binding layer turns into a plain Error); the messages are
// what scripts see. A missing argument is passed as an empty optional.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs::fs_internal {

using OptionalValue = std::optional<qjs::Value>;

// A path given as a Buffer (a Uint8Array): its bytes are the name, UTF-8 or not.
bool is_byte_path(const qjs::Value& value);
// A URL object as a path argument: an object with `href` and `protocol` and neither
// `auth` nor `path` (which would make it a legacy url.parse() record).
bool is_url_object(const qjs::Value& value);
// A value that can name a file: a string, a Buffer or a URL object.
bool is_path_value(const qjs::Value& value);
// A path argument's text: the bytes of a Buffer (a Uint8Array), the path of a "file:" URL
// object, any other value's string form. A URL of another scheme throws the TypeError
// ERR_INVALID_URL_SCHEME, a file URL with a host or an encoded "/" the TypeError of
// url.fileURLToPath.
std::string path_string(qjs::Context& context, const qjs::Value& value);
// A path argument as path_string gives it. A string that is not valid UTF-8 (a lone
// surrogate) throws "Invalid UTF-8 path or environment value"; a NUL byte throws
// TypeError ERR_INVALID_ARG_VALUE, as a path cannot hold one.
std::string path_text(qjs::Context& context, const qjs::Value& value, const char* argument_name);

// A descriptor 0..2147483647; anything else is EBADF with the syscall and no fd.
int32_t parse_fd_argument(qjs::Context& context, const OptionalValue& value, const std::string& syscall);
// A whole number 0..2^53-1 ("<name> must be a non-negative integer", "<name> is out of
// range").
uint64_t to_non_negative_integer(qjs::Context& context, const qjs::Value& value, const std::string& name);
// An octal string of at most 0o7777, or an integer up to 2^32-1 of which the permission
// bits (0o7777) count. A whole number outside that range is a RangeError with the code
// ERR_OUT_OF_RANGE.
uint32_t parse_fs_mode(qjs::Context& context, const qjs::Value& value);
// Throws the RangeError ERR_OUT_OF_RANGE with the message, for a mode out of its range.
[[noreturn]] void throw_mode_out_of_range(qjs::Context& context, const std::string& message);
// A position >= 0; empty for "the descriptor's own position" (nothing, null, undefined, -1).
std::optional<int64_t> parse_fs_position(qjs::Context& context, const OptionalValue& value);
// A string, or an object's string `encoding`; empty for none. Not validated.
std::string fs_encoding_option(qjs::Context& context, const OptionalValue& value);
// Throws Error "Unknown encoding: <name>" for a name that is not a Buffer encoding.
void validate_fs_encoding(const std::string& name);
// The encoding that the names a call answers (readdir, realpath, readlink, mkdtemp) are
// given in: a Buffer encoding, or "buffer" for Buffers of the names' bytes; empty for
// UTF-8 text.
std::string fs_names_encoding(qjs::Context& context, const OptionalValue& value);
// True for "utf16le" and its other names. Text in it moves as the engine's UTF-16 units,
// never through UTF-8, which has no form for an unpaired surrogate.
bool is_utf16_encoding(const std::string& name);
// The bytes of a string (in the encoding, utf-8 when empty), typed array, ArrayBuffer or
// array of numbers.
std::vector<uint8_t> fs_data_to_bytes(qjs::Context& context, const qjs::Value& value, const std::string& encoding);

struct MkdirOptions {
  bool recursive = false;
  uint32_t mode = 0777;
};
MkdirOptions parse_mkdir_options(qjs::Context& context, const OptionalValue& value);

// The named property's truthiness; the default for a value that is not an object and for
// a property that is null or undefined.
bool get_bool_option(const qjs::Value& value, const char* name, bool fallback);
bool get_bool_option(const OptionalValue& value, const char* name, bool fallback);

// 0 file, 1 dir, 2 junction. Without a type, a target that names an existing directory
// (relative targets taken from the link's folder) is dir, anything else file.
int parse_symlink_type(qjs::Context& context, const OptionalValue& value, const std::string& target,
                       const std::string& link);

// Seconds: a finite number as it is, or a Date's milliseconds / 1000.
double to_fs_time(qjs::Context& context, const qjs::Value& value, const std::string& name);

void discard_pending_exception(JSContext* ctx);

}  // namespace NodeCompat::Qjs::fs_internal
