#pragma once

#include <memory>

#include "engine/qjs_fwd.h"
#include "engine/value.h"

namespace NodeCompat::Qjs {

// The exports of the builtin module "vfs": a new object with `exists(path)` (a boolean)
// and `readFileSync(path)` (the file's text; further arguments are ignored) over the
// embedded file system. Throws qjs::exception when the object cannot be built.
qjs::Value install_vfs_bindings(std::shared_ptr<qjs::Context> context);

}  // namespace NodeCompat::Qjs
