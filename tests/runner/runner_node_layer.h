#pragma once

#include <memory>

#include "engine/engine_hooks.h"

namespace qjs {
class Context;
}

// The Node layer of the headless runner and of the script host's tests: the real
// installer (every builtin that exists, the process object, Buffer and the Web globals).
EngineHooks runner_engine_hooks();

// process.exitCode as an integer, 0 when unset.
int runner_exit_code(const std::shared_ptr<qjs::Context>& context);
