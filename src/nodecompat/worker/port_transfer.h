#pragma once

#include <quickjs.h>

#include <memory>
#include <optional>
#include <vector>

#include "nodecompat/worker/message.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// Builds the record of one post: splits the transfer list into the sender's MessagePorts
// and ArrayBuffers, takes the ports away from the sender and serialises the value; on
// failure the ports are given back. Empty with a script exception pending on failure.
std::optional<Message> build_port_message(const std::shared_ptr<qjs::Context>& context, JSValueConst value,
                                          const std::vector<JSValueConst>& transfer_list);

// Gives the record's ports to the receiving context and puts their new objects where the
// sender's were. Takes `value` (just read by from_bytes); returns the value to deliver,
// or the exception marker (the ports then closed). The record's ports are empty after.
JSValue adopt_message_ports(const std::shared_ptr<qjs::Context>& context, JSValue value, Message& message);

// Closes every port the record carries (and forgets `ctx`'s objects for them).
void discard_message_ports(JSContext* ctx, Message& message);

}  // namespace NodeCompat::Qjs
