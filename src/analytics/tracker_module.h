#pragma once

// The `tracker` script module of the main context: ten functions that convert their
// arguments and drive the one TrackerMgr. Every export returns null; what the network
// answers never reaches scripts.
#include <quickjs.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "engine/qjs_fwd.h"

void install_tracker_bindings(std::shared_ptr<qjs::Context> context);

namespace tracker {

// A script value as JSON: strings, integral numbers within int64 as integers, other numbers
// as doubles, booleans, arrays up to their length, other objects by their own enumerable
// string keys; everything else is null.
nlohmann::json valueToJson(JSContext* ctx, JSValueConst value);

}  // namespace tracker
