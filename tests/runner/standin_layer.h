#pragma once

#include <memory>

#include "script/engine/engine_hooks.h"

// The runner's Node layer: the real installer, with a stand-in process object (an
// EventEmitter with nextTick over the tick queue, argv and the exit calls of
// standin/standin.js) until the process module exists. Keep every runner-only piece here.
EngineHooks standin_engine_hooks();

// process.exitCode as an integer, 0 when unset.
int standin_exit_code(const std::shared_ptr<qjs::Context>& context);
