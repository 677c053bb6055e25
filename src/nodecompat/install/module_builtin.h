#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// The 32 names `module.builtinModules` lists, in order.
const std::vector<std::string>& listed_builtin_modules();

// The `module` builtin: a new `Module` function with builtinModules, isBuiltin,
// createRequire, _cache and globalPaths on every call.
qjs::Value build_module_module(const std::shared_ptr<qjs::Context>& context);

}  // namespace NodeCompat::Qjs
