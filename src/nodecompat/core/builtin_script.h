#pragma once

#include <string>

#include "engine/value.h"

namespace NodeCompat::Qjs {

// Evaluates the embedded script text of a builtin module ("<name>.js" of the library's
// embedded scripts) as a global script under the name "<node:name>" and returns its
// completion value. Throws qjs::exception when evaluation fails, std::runtime_error
// when the text is missing.
qjs::Value eval_builtin_script(JSContext* ctx, const char* name);

// Evaluates the embedded script at `path` as a global script named `filename`: from the
// bytecode packed beside it ("<path>.qbc") when this engine accepts it, else from the text.
// Throws as eval_builtin_script.
qjs::Value eval_embedded_script(JSContext* ctx, const std::string& path, const std::string& filename);

// Evaluates the builtin text `name` (whose completion value is a function) and calls
// that function with `this` undefined, `argument` and the Fifo class (fifo_class).
// Throws qjs::exception when either step fails.
qjs::Value run_module_text(JSContext* ctx, const char* name, JSValueConst argument);

// The queue class of the builtin texts ("fifo"): every queue they drain from the front is
// one, so none of them drains in quadratic time. Throws as eval_builtin_script.
qjs::Value fifo_class(JSContext* ctx);

}  // namespace NodeCompat::Qjs
