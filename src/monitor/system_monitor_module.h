#pragma once

// The system_monitor script module of the main script context: the monitor's latest
// snapshot as a plain object, and its settings.
#include <memory>

#include "engine/qjs.h"
#include "monitor/snapshot.h"

// Adds the native module "system_monitor" to `context`; nothing for an empty pointer.
void install_system_monitor_module(std::shared_ptr<qjs::Context> context);

namespace monitor {

// The snapshot as the script object "snapshot" returns, keys in the record's order.
qjs::Value snapshotToValue(JSContext* ctx, const Snapshot& snapshot);

}  // namespace monitor
