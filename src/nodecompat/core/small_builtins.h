#pragma once

#include <quickjs.h>

#include <memory>

#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// The `timers/promises` builtin over the `timers` module.
qjs::Value build_timers_promises_module(const std::shared_ptr<qjs::Context>& context);
// Runs the promise-timers text with `timers_source` and returns its module value.
qjs::Value run_timers_promises_text(const std::shared_ptr<qjs::Context>& context, JSValueConst timers_source);
// Defines the AbortController and AbortSignal globals when the engine has none.
void install_abort_controller(const std::shared_ptr<qjs::Context>& context);

// The `stream/web` builtin, built anew on every call.
qjs::Value build_stream_web_module(const std::shared_ptr<qjs::Context>& context);
// The `stream/consumers` builtin over the given Buffer class.
qjs::Value build_stream_consumers_with(const std::shared_ptr<qjs::Context>& context, JSValueConst buffer_class);

}  // namespace NodeCompat::Qjs
