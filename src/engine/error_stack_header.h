#pragma once

// Error stacks that begin with the error's "Name: message" line.

#include <quickjs.h>

extern "C" {
// Makes `stack` of the context's errors begin with the error's "Name: message" line
// (taken from its name and message at the first read) and end with its last frame, and
// gives the stack that Error.captureStackTrace sets the same line. A stack made by a
// script's own Error.prepareStackTrace is left as that function returned it. -1 with the
// engine's exception pending when defining the accessor fails.
int qjs_install_error_stack_header(JSContext* ctx);
}
