#pragma once

// The options of a script Agent read into the native pool's record, and the pool's
// snapshot as the script object the Agent refreshes its fields from.

#include <quickjs.h>

#include "engine/value.h"
#include "nodecompat/http_mgr/http_mgr_types.h"

namespace NodeCompat::Qjs {

// Reads keepAlive, the three socket limits, the three times and scheduling in that order;
// throws the Node error of the first bad one, before any pool exists.
HttpAgentOptions parse_agent_options(JSContext* ctx, JSValueConst options);

// A plain object of the snapshot's fields; 64-bit counts convert unsigned, so "no limit"
// (all bits set) reads as 2^64.
qjs::Value make_agent_snapshot_object(JSContext* ctx, const HttpAgentSnapshot& snapshot);

}  // namespace NodeCompat::Qjs
