#pragma once

// The error vocabulary of the file system: a native failure (errno in a std::error_code)
// becomes a Node code name, a message, an errno number and a message line, then either a
// thrown script Error (synchronous calls) or the error fields of a finished request and
// the Error its callback or promise receives.

#include <quickjs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "nodecompat/core/received_value.h"

namespace qjs {
class Context;
class Value;
}

namespace NodeCompat::Qjs::fs_internal {

// The code name: EPERM, ENOENT, EBADF, EACCES, EEXIST, EXDEV, ENOTDIR, EISDIR, EINVAL,
// ENFILE, EMFILE, EFBIG (also for EOVERFLOW), ENOSPC, ENAMETOOLONG, ENOTEMPTY, ELOOP;
// any other errno keeps its own name as Node gives it on Linux (EBUSY, ETXTBSY, EROFS,
// ...); "EIO" for no error, an errno without a name or another category.
std::string fs_error_code(const std::error_code& error);
// The message text of a code name; "i/o error" for a name without one.
std::string fs_error_message(const std::string& code);
// The errno number scripts see for a code name (negative), when it has one.
std::optional<int64_t> fs_errno_number(const std::string& code);
// "CODE: message, syscall", then " 'path'" and " -> 'dest'" when given.
std::string fs_error_line(const std::string& code, const std::string& syscall, const std::optional<std::string>& path,
                          const std::optional<std::string>& dest);

// Throws the synchronous fs error (a plain Error with message, code, syscall, errno,
// path, dest and fd, each when it applies) as qjs::exception.
[[noreturn]] void throw_fs_error(qjs::Context& context, const std::string& code, const std::string& syscall,
                                 const std::optional<std::string>& path = std::nullopt,
                                 std::optional<int32_t> fd = std::nullopt,
                                 const std::optional<std::string>& dest = std::nullopt);
using NodeCompat::Qjs::received_value;

// A TypeError or RangeError with exactly the message, and `code` when one is given, thrown as
// qjs::exception.
[[noreturn]] void throw_fs_type_error(qjs::Context& context, const std::string& message,
                                      const char* code = nullptr);
[[noreturn]] void throw_fs_range_error(qjs::Context& context, const std::string& message,
                                       const char* code = nullptr);

// The failure of an asynchronous request, filled on a pool thread; failed exactly when
// `message` is not empty.
struct FsErrorFields {
  std::string message;
  std::string code;
  std::string syscall;
  std::string path;
  bool has_path = false;  // the path is named even when it is empty, as the call gave it
  std::string dest;
  std::optional<int64_t> errno_value;  // in place of the code's own number
  std::string name;  // the error's name, when it is not Error's
  // A class other than Error (RangeError): the error is then made as new_error_value
  // makes one, with the message and code only.
  std::string constructor_name;
};
// The path is left out when there is none (a descriptor's failure), the destination
// when it is empty.
void fill_fs_completion_error(FsErrorFields& fields, const std::error_code& error, const std::string& syscall,
                              const std::optional<std::string>& path, const std::string& dest);
// The refusal of a copy whose destination is its source (`same`) or lies inside it, as
// Node words it: code "ERR_FS_CP_EINVAL", errno EINVAL, syscall "cp", the destination as
// the path.
FsErrorFields copy_conflict_fields(bool same, const std::string& src, const std::string& dest);
// The refusal of a directory by an operation that takes one only when asked (rm without
// `recursive`), as Node words it: a SystemError with code "ERR_FS_EISDIR", errno EISDIR, the
// syscall and the path.
FsErrorFields directory_refusal_fields(const std::string& syscall, const std::string& path);
// The refusal of a whole-file read over the bound, as Node words it: a RangeError with
// code "ERR_FS_FILE_TOO_LARGE" and "File size (N) is greater than 2 GiB".
FsErrorFields file_too_large_fields(uint64_t size);
// Throws the error of the fields from a synchronous call.
[[noreturn]] void throw_fs_fields(qjs::Context& context, const FsErrorFields& fields);
// The Error a callback or promise receives for failed fields (no fd); the caller owns it.
// The exception marker when the engine fails.
JSValue new_fs_completion_error(JSContext* ctx, const FsErrorFields& fields);

}  // namespace NodeCompat::Qjs::fs_internal
