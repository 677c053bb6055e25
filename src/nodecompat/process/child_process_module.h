#pragma once

#include <quickjs.h>

#include <memory>

#include "engine/qjs_fwd.h"
#include "engine/value.h"

namespace NodeCompat::Qjs {

// Registers the native ES module "child_process" of a new context (named exports only).
// Throws qjs::exception when the engine refuses the module.
void install_child_process_es_module(const std::shared_ptr<qjs::Context>& context);
// The CommonJS "child_process" object: spawn, execFile, exec, spawnSync, execSync,
// execFileSync, fork and the ChildProcess placeholder.
qjs::Value build_child_process_module(const std::shared_ptr<qjs::Context>& context);

// The loop's hooks: the drain delivers the queued output, ends, errors and exits of the
// context's children; pending work is a queued event; the cleanup ends every child of
// the context but the detached ones and drops their records without calling anything.
int drain_child_process_events(const std::shared_ptr<qjs::Context>& context);
bool child_process_has_pending_work(JSContext* ctx);
void cleanup_child_process_context(const std::shared_ptr<qjs::Context>& context);
// Fills the module's loop slot; once, before any context.
void install_child_process_loop_hooks();

// A native function whose call returns null.
qjs::Value make_null_function(const std::shared_ptr<qjs::Context>& context);

}  // namespace NodeCompat::Qjs
