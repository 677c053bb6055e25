#pragma once

// The http step of every loop turn: the one place where the native HTTP layer's results
// reach script code. It settles the finished system_http requests, emits the 'close' of
// servers whose listener closed in an earlier turn, then takes the context's whole event
// queue and turns every event into property changes, stream pushes, emitted events and
// callback calls on the objects the http natives made.

#include <memory>

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// How many items the turn delivered: system_http results, server closes and the events
// taken (those that matched nothing included). 0 when the context is gone.
int drain_http_events(const std::shared_ptr<qjs::Context>& context);

// Makes drain_http_events the drain of the loop's http slot, keeping its other entries.
void install_http_event_dispatch();

}  // namespace NodeCompat::Qjs
