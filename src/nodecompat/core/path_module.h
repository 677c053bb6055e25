#pragma once

#include <quickjs.h>

#include <memory>

#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// The `path` builtin: the POSIX flavour (this system's), with `win32` and `posix` on it;
// built once per context and cached until cleanup_path_module. Undefined for a null
// context; throws qjs::exception when an engine step fails.
qjs::Value build_path_module(const std::shared_ptr<qjs::Context>& context);
// 0: the `posix` flavour, 1: the `win32` flavour.
qjs::Value get_path_flavour(const std::shared_ptr<qjs::Context>& context, int flavour);
void cleanup_path_module(JSContext* ctx);

}  // namespace NodeCompat::Qjs
