#pragma once

// The `app` script module: what scripts may learn about the host they run in (platform,
// engine version, runtime configuration, UI languages, script backend, build switches and
// a snapshot of the in-memory log ring). Stateless; main context only.
#include <memory>

#include "engine/qjs_fwd.h"

// `backend_name` answers the selected script backend's name, or null before one is
// selected; the script host hands it down so that this layer needs no link to it.
void install_app_module(std::shared_ptr<qjs::Context> context, const char* (*backend_name)());

namespace AppModule {

// The since/max arguments of getLogRing as the ring takes them.
uint64_t log_ring_since(double since);
uint64_t log_ring_max(double max);

}  // namespace AppModule
