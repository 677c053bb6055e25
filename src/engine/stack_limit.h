#pragma once

#include <cstddef>

#include "engine/qjs_fwd.h"

// The stack of every thread that runs scripts (the script thread and each worker's): room
// for well over ten thousand frames of a plain recursive function, in the sanitizer build
// too, whose frames are several times larger. Only the pages a script reaches are ever
// backed by memory.
inline constexpr std::size_t kScriptThreadStackSize = std::size_t{32} << 20;

// Fits the engine's stack limit to the calling thread, which must be the one that runs
// the runtime: the stack top becomes the current position and the limit is the room
// below it minus 1 MiB (half the room when less than 2 MiB is left). Logs the limit at
// info level; with unreadable stack bounds it logs a warning and keeps the engine's
// default limit.
void apply_main_stack_limit(JSRuntime* rt);
