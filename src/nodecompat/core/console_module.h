#pragma once

#include <memory>

#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// Turns the context's global `console` into the Node console, printing through the
// functions the console had before; a second call returns the installed console
// unchanged. Throws qjs::exception when an engine step fails.
qjs::Value install_console(const std::shared_ptr<qjs::Context>& context);

// The `assert` builtin, built anew on every call.
qjs::Value build_assert_module(const std::shared_ptr<qjs::Context>& context);

}  // namespace NodeCompat::Qjs
