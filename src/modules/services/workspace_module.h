#pragma once

#include <memory>

#include "engine/qjs_fwd.h"

// The ES module "plim:workspace" of the main script context: openRoot, closeRoot, read,
// list and writeAtomic over the context's own workspace service. Every failure reaches
// the script as an Error whose message and code are both the "WORKSPACE_..." code.

// Makes the context's service (owned by the calling thread) unless it has one already,
// and declares the module.
void install_workspace_module(std::shared_ptr<qjs::Context> context);
// Destroys the context's service, which closes every root its scripts left open.
void teardown_workspace_module(JSContext* ctx);
