/*
 * Turns plain-data descriptions of Node-style errors into QuickJS error objects, and holds the
 * tables that map code names to numbers and texts. The make_ functions only fill a NodeErrorInfo
 * and never touch the engine; new_error_value later constructs the base object through the global
 * constructor and adds whichever fields are set. throw_error_info then makes that object the
 * context's pending exception. That pending slot is shared state: steps whose failure can be
 * survived empty it, so a returned object does not leave a stale exception behind for the next
 * engine call.
 */
#include "nodecompat/core/node_error_info.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace NodeCompat {

namespace {

NodeErrorInfo coded(std::string constructor_name, std::string code, std::string message) {
  NodeErrorInfo info;
  info.constructor_name = std::move(constructor_name);
  info.code = std::move(code);
  info.message = std::move(message);
  return info;
}

// An empty string counts as unset, so the property stays absent instead of reading "".
// JS_SetPropertyStr takes over the new string even when it fails, so nothing is released here.
int set_string(JSContext* ctx, JSValueConst obj, const char* key, const std::string& value) {
  if (value.empty()) return 0;
  return JS_SetPropertyStr(ctx, obj, key, JS_NewStringLen(ctx, value.data(), value.size()));
}

// Absence is tested on the optional, not on the number, so a port of 0 is still written.
int set_int(JSContext* ctx, JSValueConst obj, const char* key, const std::optional<int32_t>& value) {
  if (!value) return 0;
  return JS_SetPropertyStr(ctx, obj, key, JS_NewInt32(ctx, *value));
}

// The constructed error, or the plain fallback Error; sets `fallback_used`.
JSValue construct_base(JSContext* ctx, const NodeErrorInfo& info, JSValueConst errors, bool& fallback_used) {
  JSValue global = JS_GetGlobalObject(ctx);
  // The name is looked up on the live global object, where script may have replaced or deleted the
  // constructor. A value that is not a function, or a lookup that throws, ends in the fallback
  // below.
  JSValue ctor = JS_GetPropertyStr(ctx, global, info.constructor_name.c_str());
  JS_FreeValue(ctx, global);
  fallback_used = false;
  JSValue obj = JS_EXCEPTION;
  if (JS_IsFunction(ctx, ctor)) {
    JSValue message = JS_NewStringLen(ctx, info.message.data(), info.message.size());
    if (info.constructor_name == "AggregateError" && !JS_IsUndefined(errors)) {
      // AggregateError takes the list first and the message second. With an empty message only the
      // list is passed, so the constructor sees an undefined message and creates no own `message`;
      // the other constructors do receive the empty string.
      JSValueConst args[] = {errors, message};
      obj = JS_CallConstructor(ctx, ctor, info.message.empty() ? 1 : 2, args);
    } else {
      JSValueConst args[] = {message};
      obj = JS_CallConstructor(ctx, ctor, 1, args);
    }
    JS_FreeValue(ctx, message);
    // The constructor's exception is dropped so that the fallback starts with nothing pending.
    if (JS_IsException(obj)) JS_FreeValue(ctx, JS_GetException(ctx));
  } else if (JS_IsException(ctor)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
  }
  JS_FreeValue(ctx, ctor);
  // Still the exception marker here if the constructor was not callable or threw.
  if (!JS_IsException(obj)) return obj;
  fallback_used = true;
  // JS_NewError calls no constructor that script can replace, but the result is a plain Error: a
  // record asking for TypeError loses its type on this route.
  obj = JS_NewError(ctx);
  if (JS_IsException(obj)) return obj;
  // The message value is consumed by the call even on failure, so only the object needs releasing.
  if (JS_SetPropertyStr(ctx, obj, "message", JS_NewStringLen(ctx, info.message.data(), info.message.size())) < 0) {
    JS_FreeValue(ctx, obj);
    return JS_EXCEPTION;
  }
  return obj;
}

}  // namespace

// Replaces the whole system part, including with empty values: a `code` set earlier is lost when
// the incoming one is empty. The constructor name, name, message and nested errors stay. `cause`
// is copied without taking a reference, so whoever owns that value must keep it alive until the
// record has been converted.
void NodeErrorInfo::set_system_fields(SystemErrorFields&& f) {
  code = std::move(f.code);
  errno_value = f.errno_value;
  syscall = std::move(f.syscall);
  address = std::move(f.address);
  port = f.port;
  hostname = std::move(f.hostname);
  local_address = std::move(f.local_address);
  local_port = f.local_port;
  path = std::move(f.path);
  dest = std::move(f.dest);
  cause = f.cause;
}

// The constructor stays "Error" because AbortError is not looked up as a global; the name is
// written later as an own property of the finished object.
NodeErrorInfo make_abort_error(std::string message) {
  NodeErrorInfo info = coded("Error", "ABORT_ERR", std::move(message));
  info.name = "AbortError";
  return info;
}

// The nested records are moved in whole and become script errors only when new_error_value
// recurses into them.
NodeErrorInfo make_aggregate_error(std::string message, std::string code, std::vector<NodeErrorInfo> errors) {
  NodeErrorInfo info = coded("AggregateError", std::move(code), std::move(message));
  info.errors = std::move(errors);
  return info;
}

NodeErrorInfo make_invalid_arg_type_error(std::string message) {
  return coded("TypeError", "ERR_INVALID_ARG_TYPE", std::move(message));
}

NodeErrorInfo make_invalid_arg_value_error(std::string message) {
  return coded("TypeError", "ERR_INVALID_ARG_VALUE", std::move(message));
}

NodeErrorInfo make_out_of_range_error(std::string message) {
  return coded("RangeError", "ERR_OUT_OF_RANGE", std::move(message));
}

NodeErrorInfo make_not_supported_error(std::string feature) {
  return coded("Error", "ERR_NOT_SUPPORTED", "NodeCompat libhv backend does not support " + feature);
}

// The number is stored as given and not checked against `code`; errno_from_code supplies the
// table's number for a name. The host name, local address and path fields stay unset.
NodeErrorInfo make_system_error(std::string message, std::string code, std::optional<int64_t> errno_value,
                                std::string syscall, std::string address, std::optional<int32_t> port) {
  NodeErrorInfo info = coded("Error", std::move(code), std::move(message));
  info.errno_value = errno_value;
  info.syscall = std::move(syscall);
  info.address = std::move(address);
  info.port = port;
  return info;
}

// Built once, on first use. ENOTSUP and EOPNOTSUPP share one number on Linux, so a search by value
// stops at ENOTSUP, the earlier row; reordering the rows would change that answer.
const std::vector<ErrnoRow>& errno_table() {
  // Linux errno numbers, negated, in the fixed search order.
  static const std::vector<ErrnoRow> rows = {
      {"EACCES", -EACCES},       {"EADDRINUSE", -EADDRINUSE},     {"EADDRNOTAVAIL", -EADDRNOTAVAIL},
      {"EAFNOSUPPORT", -EAFNOSUPPORT}, {"EAGAIN", -EAGAIN},       {"EALREADY", -EALREADY},
      {"EBADF", -EBADF},         {"ECANCELED", -ECANCELED},       {"ECONNABORTED", -ECONNABORTED},
      {"ECONNREFUSED", -ECONNREFUSED}, {"ECONNRESET", -ECONNRESET}, {"EDESTADDRREQ", -EDESTADDRREQ},
      {"EFAULT", -EFAULT},       {"EHOSTUNREACH", -EHOSTUNREACH}, {"EINTR", -EINTR},
      {"EINVAL", -EINVAL},       {"EIO", -EIO},                   {"EISCONN", -EISCONN},
      {"EMFILE", -EMFILE},       {"EMSGSIZE", -EMSGSIZE},         {"ENETDOWN", -ENETDOWN},
      {"ENETUNREACH", -ENETUNREACH}, {"ENOBUFS", -ENOBUFS},       {"ENOENT", -ENOENT},
      {"ENOMEM", -ENOMEM},       {"ENOSYS", -ENOSYS},             {"ENOTCONN", -ENOTCONN},
      {"ENOTSOCK", -ENOTSOCK},   {"ENOTSUP", -ENOTSUP},           {"EOPNOTSUPP", -EOPNOTSUPP},
      {"EPERM", -EPERM},         {"EPIPE", -EPIPE},               {"EPROTO", -EPROTO},
      {"EPROTONOSUPPORT", -EPROTONOSUPPORT}, {"ESHUTDOWN", -ESHUTDOWN}, {"ETIMEDOUT", -ETIMEDOUT},
      {"EBUSY", -EBUSY},         {"EEXIST", -EEXIST},             {"EISDIR", -EISDIR},
      {"ELOOP", -ELOOP},         {"ENAMETOOLONG", -ENAMETOOLONG}, {"ENFILE", -ENFILE},
      {"ENOSPC", -ENOSPC},       {"ENOTDIR", -ENOTDIR},           {"ENOTEMPTY", -ENOTEMPTY},
      {"ESRCH", -ESRCH},         {"ETXTBSY", -ETXTBSY},           {"EXDEV", -EXDEV},
      {"EFBIG", -EFBIG},
  };
  return rows;
}

// Its names differ from those in errno_table: E2BIG has a text but no number there, and ENOTCONN
// has a number there but no text here. A new code may therefore need a row in both.
const std::vector<ErrnoMessageRow>& errno_message_table() {
  static const std::vector<ErrnoMessageRow> rows = {
      {"E2BIG", "argument list too long"},
      {"EACCES", "permission denied"},
      {"EADDRINUSE", "address already in use"},
      {"EADDRNOTAVAIL", "address not available"},
      {"EAGAIN", "resource temporarily unavailable"},
      {"EBADF", "bad file descriptor"},
      {"EBUSY", "resource busy or locked"},
      {"ECANCELED", "operation canceled"},
      {"ECONNABORTED", "software caused connection abort"},
      {"ECONNREFUSED", "connection refused"},
      {"ECONNRESET", "connection reset by peer"},
      {"EEXIST", "file already exists"},
      {"EFAULT", "bad address in system call argument"},
      {"EFBIG", "file too large"},
      {"EHOSTUNREACH", "host is unreachable"},
      {"EINTR", "interrupted system call"},
      {"EINVAL", "invalid argument"},
      {"EIO", "i/o error"},
      {"EISDIR", "illegal operation on a directory"},
      {"ELOOP", "too many symbolic links encountered"},
      {"EMFILE", "too many open files"},
      {"ENAMETOOLONG", "name too long"},
      {"ENFILE", "file table overflow"},
      {"ENOENT", "no such file or directory"},
      {"ENOMEM", "not enough memory"},
      {"ENOSPC", "no space left on device"},
      {"ENOTDIR", "not a directory"},
      {"ENOTEMPTY", "directory not empty"},
      {"EPERM", "operation not permitted"},
      {"EPIPE", "broken pipe"},
      {"ESRCH", "no such process"},
      {"ETIMEDOUT", "connection timed out"},
      {"EXDEV", "cross-device link not permitted"},
  };
  return rows;
}

std::optional<int64_t> errno_from_code(const std::string& code, int32_t fallback) {
  // These name-resolution codes have no row in the table, so they are answered before the search
  // and the fallback never applies to them.
  if (code == "ENOTFOUND") return -3008;
  if (code == "EAI_AGAIN") return -3001;
  if (code == "EAI_FAIL") return -3004;
  for (const ErrnoRow& row : errno_table()) {
    if (code == row.code) return row.value;
  }
  // The fallback's sign does not matter: 111 and -111 both give -111. Widening before the absolute
  // value keeps the smallest int32 from overflowing. A fallback of 0 means there is none, and the
  // empty result later leaves `errno` off the object.
  if (fallback != 0) return -std::llabs(static_cast<long long>(fallback));
  return std::nullopt;
}

std::string errno_message(const std::string& code) {
  for (const ErrnoMessageRow& row : errno_message_table()) {
    if (code == row.code) return row.message;
  }
  return "unknown error";
}

namespace Qjs {

JSValue new_error_value(JSContext* ctx, const NodeErrorInfo& info) {
  JSValue errors = JS_UNDEFINED;
  // An AggregateError gets an array even when its list is empty, so `errors` can be read in every
  // case; another constructor gets one only when it has nested records.
  if (!info.errors.empty() || info.constructor_name == "AggregateError") {
    errors = JS_NewArray(ctx);
    if (JS_IsException(errors)) return errors;
    uint32_t index = 0;
    for (const NodeErrorInfo& nested : info.errors) {
      JSValue e = new_error_value(ctx, nested);
      // Setting the element consumes `e` whether or not it succeeds, so releasing the array is
      // enough to free everything built so far.
      if (JS_IsException(e) || JS_SetPropertyUint32(ctx, errors, index++, e) < 0) {
        JS_FreeValue(ctx, errors);
        return JS_EXCEPTION;
      }
    }
  }
  bool fallback_used = false;
  // `errors` is only lent to the constructor. This function still owns it, hence the release on
  // failure and the hand-over further down.
  JSValue obj = construct_base(ctx, info, errors, fallback_used);
  if (JS_IsException(obj)) {
    JS_FreeValue(ctx, errors);
    return obj;
  }
  // Assignment results are not looked at, as for any ordinary property write.
  if (fallback_used && info.constructor_name == "AggregateError" && info.name.empty()) {
    // The fallback object inherits the name "Error", so the intended name is restored here unless
    // the record brings its own, which the next step writes.
    JS_SetPropertyStr(ctx, obj, "name", JS_NewString(ctx, "AggregateError"));
  }
  set_string(ctx, obj, "name", info.name);
  set_string(ctx, obj, "code", info.code);
  if (info.errno_value) {
    // Values within int32, such as -111, become integer values and wider ones become doubles;
    // script sees a number in both cases.
    const int64_t v = *info.errno_value;
    JS_SetPropertyStr(ctx, obj, "errno",
                      v >= INT32_MIN && v <= INT32_MAX ? JS_NewInt32(ctx, static_cast<int32_t>(v))
                                                       : JS_NewFloat64(ctx, static_cast<double>(v)));
  }
  set_string(ctx, obj, "syscall", info.syscall);
  set_string(ctx, obj, "address", info.address);
  set_int(ctx, obj, "port", info.port);
  set_string(ctx, obj, "hostname", info.hostname);
  set_string(ctx, obj, "localAddress", info.local_address);
  set_int(ctx, obj, "localPort", info.local_port);
  set_string(ctx, obj, "path", info.path);
  set_string(ctx, obj, "dest", info.dest);
  // A write can throw, for instance through a setter that script put on the prototype. The error
  // object is still worth returning, so the exception is dropped and that property is simply
  // missing.
  if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
  // Without the enumerable flag these two stay out of key listings, as on built-in errors.
  // Defining a property consumes its value: the borrowed `cause` is duplicated first, while
  // `errors` gives up its only reference and must not be used afterwards. It also replaces the
  // list the AggregateError constructor made.
  constexpr int kHidden = JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE;
  if (!JS_IsUndefined(info.cause)) {
    JS_DefinePropertyValueStr(ctx, obj, "cause", JS_DupValue(ctx, info.cause), kHidden);
  }
  if (!JS_IsUndefined(errors)) JS_DefinePropertyValueStr(ctx, obj, "errors", errors, kHidden);
  if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
  return obj;
}

JSValue throw_error_info(JSContext* ctx, const NodeErrorInfo& info) {
  JSValue error = new_error_value(ctx, info);
  // The engine's own failure is already pending in this case, so passing on the marker is enough.
  // Otherwise JS_Throw takes over the error and returns the same marker.
  if (JS_IsException(error)) return error;
  return JS_Throw(ctx, error);
}

}  // namespace Qjs

}  // namespace NodeCompat
