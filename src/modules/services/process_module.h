#pragma once

#include <memory>

#include "engine/qjs_fwd.h"

// The ES module "plim:process" of the main script context: spawn, write, closeStdin,
// read, status, terminate and close over the context's own process service. Every
// failure reaches the script as an Error whose message and code are both the
// "PROCESS_..." code.

// Makes the context's service (owned by the calling thread) and declares the module.
void install_process_module(std::shared_ptr<qjs::Context> context);
// Destroys the context's service and with it every child it still has.
void teardown_process_module(JSContext* ctx);
