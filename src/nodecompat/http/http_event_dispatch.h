#pragma once

// The http step of every loop turn: the one place where the native HTTP layer's results
// reach script code. It emits the 'close' of servers whose listener closed in an earlier
// turn, then takes the context's whole event queue and turns every event into property changes, stream pushes, emitted events and
// callback calls on the objects the http natives made.

#include <memory>

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// How many items the turn delivered: server closes and the events
// taken (those that matched nothing included). 0 when the context is gone.
int drain_http_events(const std::shared_ptr<qjs::Context>& context);

// Fills the loop's http slot: this drain, and the liveness, deadline and teardown steps
// of http_context_state.h. Once, before any context runs.
void install_http_loop_hooks();

}  // namespace NodeCompat::Qjs
