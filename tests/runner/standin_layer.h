#pragma once

#include <memory>

#include "script/engine/engine_hooks.h"

// The runner's stand-in for the Node layer's installer: what exists of the Node core
// (queueMicrotask, the rejection tracker, the timer globals), the global Buffer, the
// process object, and the stand-in require and assert of standin/standin.js. Later
// layers replace it; keep every runner-only piece here.
EngineHooks standin_engine_hooks();

// process.exitCode as an integer, 0 when unset.
int standin_exit_code(const std::shared_ptr<qjs::Context>& context);
