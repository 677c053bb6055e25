#pragma once

// The native binding layer: everything a native module needs to talk to scripts.
#include "script/engine/context.h"      // IWYU pragma: export
#include "script/engine/js_traits.h"    // IWYU pragma: export
#include "script/engine/native_class.h"     // IWYU pragma: export
#include "script/engine/native_function.h"  // IWYU pragma: export
#include "script/engine/runtime.h"      // IWYU pragma: export
#include "script/engine/value.h"        // IWYU pragma: export
