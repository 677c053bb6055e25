#pragma once

// Scripts compiled with a first line number of the host's choosing.

#include <quickjs.h>

#include <cstddef>

extern "C" {
// JS_Eval of a global script (`eval_flags` as there) whose text begins on line `line`, 0
// included: a wrapper line put in front of a file's text is line 0, and the file's lines keep
// their numbers in stack frames and syntax errors.
JSValue qjs_eval_from_line(JSContext* ctx, const char* input, size_t input_len, const char* filename, int line,
                           int eval_flags);
}
