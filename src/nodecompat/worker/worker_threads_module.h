#pragma once

#include <memory>

#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// The worker_threads builtin of a context. Throws qjs::exception when a step fails.
qjs::Value build_worker_threads_module(const std::shared_ptr<qjs::Context>& context);

// The workers side of a context's teardown.
void cleanup_workers_context(const std::shared_ptr<qjs::Context>& context);

// Fills the loop's slots for worker ports and workers; once, before any context runs.
void install_worker_threads_loop_hooks();

}  // namespace NodeCompat::Qjs
