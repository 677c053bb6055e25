#pragma once

#include <quickjs.h>

#include <optional>
#include <string>
#include <vector>

#include "nodecompat/worker/message.h"

namespace NodeCompat::Qjs {

// Writes `value` into a record on the sending thread. `transfer_buffers` must be
// ArrayBuffers, which move with the record (detached here on success);
// `transfer_objects` are carried beside the bytes (MessagePorts). Empty on failure, with
// a script exception pending; the sender's graph is then unchanged and nothing detached.
std::optional<Message> to_bytes(JSContext* ctx, JSValueConst value, const std::vector<JSValueConst>& transfer_buffers,
                                 const std::vector<JSValueConst>& transfer_objects);

// The object reached from `start` through the named properties (a new reference), or
// the exception marker: a failed read's exception, or a TypeError `not_an_object` when a
// step yields no object.
JSValue follow_property_path(JSContext* ctx, JSValueConst start, const std::vector<std::string>& path,
                             const char* not_an_object);

// The property `name` of `object` set to `value` (taken), the name read whole: a name may
// hold NUL characters. -1 with an exception pending on failure.
int set_named_property(JSContext* ctx, JSValueConst object, const std::string& name, JSValue value);

// Reads a record made by to_bytes in this process back into a value of `ctx`, handing
// its transferred blocks to the engine. Leaves the record's ports alone. Returns the
// exception marker with an exception pending on failure.
JSValue from_bytes(JSContext* ctx, Message& message);

}  // namespace NodeCompat::Qjs
