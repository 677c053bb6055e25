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

// A path argument as UTF-8 text (any value, through its string form). Text that is not
// valid UTF-8 (a lone surrogate) throws "Invalid UTF-8 path or environment value"; a NUL
// byte throws TypeError ERR_INVALID_ARG_VALUE, as a path cannot hold one.
std::string path_text(qjs::Context& context, const qjs::Value& value, const char* argument_name);

// A descriptor 0..2147483647; anything else is EBADF with the syscall and no fd.
int32_t parse_fd_argument(qjs::Context& context, const OptionalValue& value, const std::string& syscall);
// A whole number 0..2^53-1 ("<name> must be a non-negative integer", "<name> is out of
// range").
uint64_t to_non_negative_integer(qjs::Context& context, const qjs::Value& value, const std::string& name);
// An integer or an octal string, at most 0o7777.
uint32_t parse_fs_mode(qjs::Context& context, const qjs::Value& value);
// A position >= 0; empty for "the descriptor's own position" (nothing, null, undefined, -1).
std::optional<int64_t> parse_fs_position(qjs::Context& context, const OptionalValue& value);
// A string, or an object's string `encoding`; empty for none. Not validated.
std::string fs_encoding_option(qjs::Context& context, const OptionalValue& value);
// Throws Error "Unknown encoding: <name>" for a name that is not a Buffer encoding.
void validate_fs_encoding(const std::string& name);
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
