#pragma once

// The native binding layer: everything a native module needs to talk to scripts.
#include "engine/context.h"      // IWYU pragma: export
#include "engine/js_traits.h"    // IWYU pragma: export
#include "engine/native_class.h"     // IWYU pragma: export
#include "engine/native_function.h"  // IWYU pragma: export
#include "engine/runtime.h"      // IWYU pragma: export
#include "engine/value.h"        // IWYU pragma: export
