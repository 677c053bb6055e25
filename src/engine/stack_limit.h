#pragma once

#include "engine/qjs_fwd.h"

// Fits the engine's stack limit to the calling thread, which must be the one that runs
// the runtime: the stack top becomes the current position and the limit is the room
// below it minus 1 MiB (half the room when less than 2 MiB is left). Logs the limit at
// info level; with unreadable stack bounds it logs a warning and keeps the engine's
// default limit.
void apply_main_stack_limit(JSRuntime* rt);
