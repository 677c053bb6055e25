#pragma once

#include <memory>
#include <system_error>

#include "engine/qjs_fwd.h"
#include "engine/value.h"

namespace NodeCompat::Qjs {

// A new `os` module object: the machine's facts, figures, processors, interfaces, user,
// priorities and constants, each read afresh on every call. Throws qjs::exception when
// the object cannot be built; undefined for an empty pointer.
qjs::Value build_os_module(const std::shared_ptr<qjs::Context>& context);

// Throws the Error "A system error occurred: <text>" with `code` "ERR_OUT_OF_RANGE" for
// an invalid argument and "ERR_SYSTEM_ERROR" otherwise, the positive `errno` and the
// syscall, as qjs::exception.
[[noreturn]] void throw_os_system_error(JSContext* ctx, const char* syscall, const std::error_code& ec);

}  // namespace NodeCompat::Qjs
