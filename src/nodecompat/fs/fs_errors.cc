/*
 * Turns failed file operations into the errors scripts see, with a code name, a message, an errno
 * number and the paths involved. An error takes one of two routes. The throw functions build it
 * and leave it pending in the context before raising qjs::exception, while the completion
 * functions first record it as plain strings in FsErrorFields, which needs no JSContext, and
 * new_fs_completion_error makes the script value from that later. Both routes share the code,
 * message and number lookups and the line format, so the same failure reads alike on either.
 * Property writes stop at the first failure, whose own exception then stays pending in place of
 * the error being built.
 */
#include "nodecompat/fs/fs_errors.h"

#include <cerrno>
#include <string_view>

#include "common/utf.h"
#include "engine/qjs.h"
#include "engine/value_to_string.h"
#include "nodecompat/core/node_error_info.h"

namespace NodeCompat::Qjs::fs_internal {

namespace {

// One row ties a number, a code name and a message together, so that the same table can be
// searched by number or by code.
struct LinuxErrno {
  int number;
  const char* code;
  const char* message;
};

// Linux errno numbers with the names and messages Node reports for them.
constexpr LinuxErrno kLinuxErrnos[] = {
      {1, "EPERM", "operation not permitted"},
      {2, "ENOENT", "no such file or directory"},
      {3, "ESRCH", "no such process"},
      {4, "EINTR", "interrupted system call"},
      {5, "EIO", "i/o error"},
      {6, "ENXIO", "no such device or address"},
      {7, "E2BIG", "argument list too long"},
      {9, "EBADF", "bad file descriptor"},
      {11, "EAGAIN", "resource temporarily unavailable"},
      {12, "ENOMEM", "not enough memory"},
      {13, "EACCES", "permission denied"},
      {14, "EFAULT", "bad address in system call argument"},
      {16, "EBUSY", "resource busy or locked"},
      {17, "EEXIST", "file already exists"},
      {18, "EXDEV", "cross-device link not permitted"},
      {19, "ENODEV", "no such device"},
      {20, "ENOTDIR", "not a directory"},
      {21, "EISDIR", "illegal operation on a directory"},
      {22, "EINVAL", "invalid argument"},
      {23, "ENFILE", "file table overflow"},
      {24, "EMFILE", "too many open files"},
      {25, "ENOTTY", "inappropriate ioctl for device"},
      {26, "ETXTBSY", "text file is busy"},
      {27, "EFBIG", "file too large"},
      {28, "ENOSPC", "no space left on device"},
      {29, "ESPIPE", "invalid seek"},
      {30, "EROFS", "read-only file system"},
      {31, "EMLINK", "too many links"},
      {32, "EPIPE", "broken pipe"},
      {34, "ERANGE", "result too large"},
      {36, "ENAMETOOLONG", "name too long"},
      {38, "ENOSYS", "function not implemented"},
      {39, "ENOTEMPTY", "directory not empty"},
      {40, "ELOOP", "too many symbolic links encountered"},
      {49, "EUNATCH", "protocol driver not attached"},
      {61, "ENODATA", "no data available"},
      {64, "ENONET", "machine is not on the network"},
      {71, "EPROTO", "protocol error"},
      {75, "EOVERFLOW", "value too large for defined data type"},
      {84, "EILSEQ", "illegal byte sequence"},
      {88, "ENOTSOCK", "socket operation on non-socket"},
      {89, "EDESTADDRREQ", "destination address required"},
      {90, "EMSGSIZE", "message too long"},
      {91, "EPROTOTYPE", "protocol wrong type for socket"},
      {92, "ENOPROTOOPT", "protocol not available"},
      {93, "EPROTONOSUPPORT", "protocol not supported"},
      {94, "ESOCKTNOSUPPORT", "socket type not supported"},
      {95, "ENOTSUP", "operation not supported on socket"},
      {97, "EAFNOSUPPORT", "address family not supported"},
      {98, "EADDRINUSE", "address already in use"},
      {99, "EADDRNOTAVAIL", "address not available"},
      {100, "ENETDOWN", "network is down"},
      {101, "ENETUNREACH", "network is unreachable"},
      {103, "ECONNABORTED", "software caused connection abort"},
      {104, "ECONNRESET", "connection reset by peer"},
      {105, "ENOBUFS", "no buffer space available"},
      {106, "EISCONN", "socket is already connected"},
      {107, "ENOTCONN", "socket is not connected"},
      {108, "ESHUTDOWN", "cannot send after transport endpoint shutdown"},
      {110, "ETIMEDOUT", "connection timed out"},
      {111, "ECONNREFUSED", "connection refused"},
      {112, "EHOSTDOWN", "host is down"},
      {113, "EHOSTUNREACH", "host is unreachable"},
      {114, "EALREADY", "connection already in progress"},
      {121, "EREMOTEIO", "remote I/O error"},
      {125, "ECANCELED", "operation canceled"},
};

// Numbers with no row, such as 8 or 10, give nullptr. A found row points into the constant table,
// so it stays valid and is not freed.
const LinuxErrno* linux_errno_by_number(int number) {
  for (const LinuxErrno& row : kLinuxErrnos) {
    if (row.number == number) return &row;
  }
  return nullptr;
}

// The string_view parameter makes the comparison go by characters; two plain char pointers would
// compare addresses.
const LinuxErrno* linux_errno_by_code(std::string_view code) {
  for (const LinuxErrno& row : kLinuxErrnos) {
    if (code == row.code) return &row;
  }
  return nullptr;
}

// The text before its first NUL: "a\0b" gives "a". Without a NUL, find returns npos and substr
// keeps the whole string.
std::string first_segment(const std::string& text) { return text.substr(0, text.find('\0')); }

// The length is passed explicitly, so a NUL inside the value does not end it here; callers that
// want it cut use first_segment. JS_SetPropertyStr takes ownership of the new string, and a
// negative result means an exception is pending.
int set_text(JSContext* ctx, JSValueConst obj, const char* key, const std::string& value) {
  return JS_SetPropertyStr(ctx, obj, key, JS_NewStringLen(ctx, value.data(), value.size()));
}

int set_number(JSContext* ctx, JSValueConst obj, const char* key, int64_t value) {
  return JS_SetPropertyStr(ctx, obj, key, JS_NewInt64(ctx, value));
}

}  // namespace

std::string fs_error_code(const std::error_code& error) {
  // Only values of the generic category can be read as std::errc. An error of another category,
  // system_category included, and an error_code holding no error both become EIO.
  if (!error || error.category() != std::generic_category()) return "EIO";
  // The errc constants carry the host's own numbers, so these names are right even where the host
  // numbers its errors differently from Linux. Only what falls through to default is looked up by
  // Linux number.
  switch (static_cast<std::errc>(error.value())) {
    case std::errc::operation_not_permitted: return "EPERM";
    case std::errc::no_such_file_or_directory: return "ENOENT";
    case std::errc::bad_file_descriptor: return "EBADF";
    case std::errc::permission_denied: return "EACCES";
    case std::errc::file_exists: return "EEXIST";
    case std::errc::cross_device_link: return "EXDEV";
    case std::errc::not_a_directory: return "ENOTDIR";
    case std::errc::is_a_directory: return "EISDIR";
    case std::errc::invalid_argument: return "EINVAL";
    case std::errc::too_many_files_open_in_system: return "ENFILE";
    case std::errc::too_many_files_open: return "EMFILE";
    // Two conditions share one name. On Linux, number 75 therefore gives EFBIG here and never
    // reaches the table's EOVERFLOW row.
    case std::errc::file_too_large:
    case std::errc::value_too_large: return "EFBIG";
    case std::errc::no_space_on_device: return "ENOSPC";
    case std::errc::filename_too_long: return "ENAMETOOLONG";
    case std::errc::directory_not_empty: return "ENOTEMPTY";
    case std::errc::too_many_symbolic_link_levels: return "ELOOP";
    default: break;
  }
  const LinuxErrno* row = linux_errno_by_number(error.value());
  return row ? row->code : "EIO";
}

std::string fs_error_message(const std::string& code) {
  std::string message = errno_message(code);
  // "unknown error" is the answer that sends the search on to the table; a code found in neither
  // place reads as an i/o error.
  if (message != "unknown error") return message;
  const LinuxErrno* row = linux_errno_by_code(code);
  return row ? row->message : "i/o error";
}

// The table's number goes along as the second argument, with 0 standing for a code that has no
// row.
std::optional<int64_t> fs_errno_number(const std::string& code) {
  const LinuxErrno* row = linux_errno_by_code(code);
  return errno_from_code(code, row ? row->number : 0);
}

// For code EXDEV, syscall rename, path /a and dest /b the line is "EXDEV: <message>, rename '/a'
// -> '/b'". An absent path or dest drops its part, but an empty path that is present still shows
// as ''.
std::string fs_error_line(const std::string& code, const std::string& syscall, const std::optional<std::string>& path,
                          const std::optional<std::string>& dest) {
  std::string line = code + ": " + fs_error_message(code) + ", " + syscall;
  if (path) line += " '" + *path + "'";
  if (dest) line += " -> '" + *dest + "'";
  return line;
}

// Never returns normally. The path, dest and fd properties appear only when given, so a script can
// tell a missing path from an empty one.
void throw_fs_error(qjs::Context& context, const std::string& code, const std::string& syscall,
                    const std::optional<std::string>& path, std::optional<int32_t> fd,
                    const std::optional<std::string>& dest) {
  JSContext* ctx = context.ctx;
  qjs::Value error = qjs::Value::checked(ctx, JS_NewError(ctx));
  JSValueConst obj = error.get();
  bool ok = set_text(ctx, obj, "message", fs_error_line(code, syscall, path, dest)) >= 0 &&
            set_text(ctx, obj, "code", code) >= 0 && set_text(ctx, obj, "syscall", syscall) >= 0;
  if (ok) {
    if (auto number = fs_errno_number(code)) ok = set_number(ctx, obj, "errno", *number) >= 0;
  }
  if (ok && path) ok = set_text(ctx, obj, "path", *path) >= 0;
  if (ok && dest) ok = set_text(ctx, obj, "dest", *dest) >= 0;
  if (ok && fd) ok = set_number(ctx, obj, "fd", *fd) >= 0;
  // JS_Throw takes over the reference, hence release(). When a property could not be set, that
  // failure is already pending and must not be replaced.
  if (ok) JS_Throw(ctx, error.release());
  throw qjs::exception(ctx);
}

namespace {
// Expects an error to be pending already. JS_GetException takes it out of the context, so it has
// to be thrown again once the code is attached; a null code leaves it untouched.
[[noreturn]] void throw_with_code(JSContext* ctx, const char* code) {
  if (code) {
    JSValue error = JS_GetException(ctx);
    JS_SetPropertyStr(ctx, error, "code", JS_NewString(ctx, code));
    JS_Throw(ctx, error);
  }
  throw qjs::exception(ctx);
}
}  // namespace

void throw_fs_type_error(qjs::Context& context, const std::string& message, const char* code) {
  // The message goes through "%s" because it may contain percent signs, which would otherwise be
  // read as format directives.
  JS_ThrowTypeError(context.ctx, "%s", message.c_str());
  throw_with_code(context.ctx, code);
}

void throw_fs_range_error(qjs::Context& context, const std::string& message, const char* code) {
  JS_ThrowRangeError(context.ctx, "%s", message.c_str());
  throw_with_code(context.ctx, code);
}

// An empty dest means there is none, whereas has_path keeps an empty path apart from a missing
// one.
void fill_fs_completion_error(FsErrorFields& fields, const std::error_code& error, const std::string& syscall,
                              const std::optional<std::string>& path, const std::string& dest) {
  fields.code = fs_error_code(error);
  fields.syscall = syscall;
  fields.path = path.value_or(std::string());
  fields.has_path = path.has_value();
  fields.dest = dest;
  fields.message = fs_error_line(fields.code, syscall, path, dest.empty() ? std::nullopt : std::optional(dest));
}

// The caller owns the returned value. JS_EXCEPTION means building it failed and that failure is
// pending instead.
JSValue new_fs_completion_error(JSContext* ctx, const FsErrorFields& fields) {
  // With a constructor name set, only the message and code are carried over; syscall, paths and
  // errno are left out.
  if (!fields.constructor_name.empty()) {
    NodeErrorInfo info;
    info.constructor_name = fields.constructor_name;
    info.message = fields.message;
    info.code = fields.code;
    return new_error_value(ctx, info);
  }
  JSValue obj = JS_NewError(ctx);
  if (JS_IsException(obj)) return obj;
  const std::string code = first_segment(fields.code);
  bool ok = set_text(ctx, obj, "message", first_segment(fields.message)) >= 0;
  if (ok && !code.empty()) ok = set_text(ctx, obj, "code", code) >= 0;
  if (ok && !fields.syscall.empty()) ok = set_text(ctx, obj, "syscall", first_segment(fields.syscall)) >= 0;
  if (ok && !code.empty()) {
    // An explicit errno_value wins over the lookup, for codes such as ERR_FS_EISDIR that are not
    // errno names and have no row in the table.
    if (auto number = fields.errno_value ? fields.errno_value : fs_errno_number(code)) {
      ok = set_number(ctx, obj, "errno", *number) >= 0;
    }
  }
  if (ok && (fields.has_path || !fields.path.empty())) ok = set_text(ctx, obj, "path", first_segment(fields.path)) >= 0;
  if (ok && !fields.dest.empty()) ok = set_text(ctx, obj, "dest", first_segment(fields.dest)) >= 0;
  if (ok && !fields.name.empty()) {
    // Defined rather than assigned so that it is not enumerable: the flags leave out
    // JS_PROP_ENUMERABLE.
    ok = JS_DefinePropertyValueStr(ctx, obj, "name", JS_NewStringLen(ctx, fields.name.data(), fields.name.size()),
                                   JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) >= 0;
  }
  if (ok) return obj;
  JS_FreeValue(ctx, obj);
  return JS_EXCEPTION;
}

namespace {

// Node's SystemError of an fs refusal: "<what>: <syscall> returned <errno name> (<reason>)
// <path>", with its own code and the errno number.
FsErrorFields system_error_fields(const std::string& what, const char* code, const std::string& syscall, int err,
                                  const std::string& reason, const std::string& path) {
  FsErrorFields fields;
  // The number is wrapped in the generic category because fs_error_code answers EIO for any other.
  // With syscall rm and path /d, a directory refusal reads "Path is a directory: rm returned
  // EISDIR (is a directory) /d".
  fields.message = what + ": " + syscall + " returned " + fs_error_code(std::error_code(err, std::generic_category())) +
                   " (" + reason + ") " + path;
  fields.code = code;
  fields.syscall = syscall;
  fields.path = path;
  fields.has_path = true;
  fields.errno_value = err;
  fields.name = "SystemError";
  return fields;
}

}  // namespace

// The error's path property is dest in both cases; src shows up only in the message of the
// subdirectory case.
FsErrorFields copy_conflict_fields(bool same, const std::string& src, const std::string& dest) {
  const std::string reason =
      same ? "src and dest cannot be the same" : "cannot copy " + src + " to a subdirectory of self " + dest;
  return system_error_fields("Invalid src or dest", "ERR_FS_CP_EINVAL", "cp", EINVAL, reason, dest);
}

FsErrorFields directory_refusal_fields(const std::string& syscall, const std::string& path) {
  return system_error_fields("Path is a directory", "ERR_FS_EISDIR", syscall, EISDIR, "is a directory", path);
}

// Naming a constructor sends this through the short branch of new_fs_completion_error. The size is
// only reported here, so the caller decides when it is too large.
FsErrorFields file_too_large_fields(uint64_t size) {
  FsErrorFields fields;
  fields.constructor_name = "RangeError";
  fields.code = "ERR_FS_FILE_TOO_LARGE";
  fields.message = "File size (" + std::to_string(size) + ") is greater than 2 GiB";
  return fields;
}

void throw_fs_fields(qjs::Context& context, const FsErrorFields& fields) {
  JSValue error = new_fs_completion_error(context.ctx, fields);
  // If the error could not be built, the exception from that attempt is already pending and is the
  // one the script gets.
  if (!JS_IsException(error)) JS_Throw(context.ctx, error);
  throw qjs::exception(context.ctx);
}

}  // namespace NodeCompat::Qjs::fs_internal
