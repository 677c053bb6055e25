#pragma once

#include <quickjs.h>

#include <memory>

#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// Adds createMessageChannel, postPort, closePort, refPort, unrefPort and hasRefPort to
// the module's native object, in that order.
void add_message_port_natives(qjs::Context& c, const qjs::Value& native);

// Delivers `value` to a port or channel object: its `onmessage` gets an event object,
// then its "message" listeners get `emitted` (the event for channels, the value for
// ports). A throwing handler is reported as uncaught.
void dispatch_message_event(JSContext* ctx, JSValueConst target, JSValueConst value, bool emit_event_object);

// The loop's hooks for ports and channels.
int drain_port_messages(const std::shared_ptr<qjs::Context>& context);
bool ports_have_pending_deliveries(JSContext* ctx);
void cleanup_worker_ports_context(const std::shared_ptr<qjs::Context>& context);

}  // namespace NodeCompat::Qjs
