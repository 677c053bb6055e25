#pragma once

// The `hwinfo` script module: fourteen functions, each running one HardwareMgr operation
// on the calling script thread and returning new script objects. Arguments and `this` are
// ignored; a collector's failure becomes the script exception of its kind (a malformed
// number a TypeError or RangeError with the collector's message).
#include <memory>

#include "engine/qjs_fwd.h"

void install_hwinfo_module(std::shared_ptr<qjs::Context> context);
