#pragma once

#include <quickjs.h>

#include "nodecompat/core/node_error_info.h"

namespace NodeCompat::Qjs {

// Makes the Node error the pending script exception and unwinds with qjs::exception, which
// a native's adapter turns back into the thrown script error.
[[noreturn]] void throw_node_error(JSContext* ctx, const NodeErrorInfo& info);

// The plain Node error of a class, code and message, thrown as above.
[[noreturn]] void throw_node_error(JSContext* ctx, const char* constructor_name, const char* code,
                                   std::string message);

}  // namespace NodeCompat::Qjs
