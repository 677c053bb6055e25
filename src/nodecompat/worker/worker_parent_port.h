#pragma once

#include <quickjs.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/value.h"
#include "nodecompat/worker/message.h"

namespace qjs {
class Context;
}

// The worker side of a worker's messaging: parentPort.postMessage, the delivery of an
// inbox message to parentPort, and the test whether parentPort wants messages.
namespace NodeCompat::Qjs {

// The elements of a transfer-list argument, in index order: none for undefined (and for
// null when `null_is_none`); a TypeError `not_an_array` for anything else that is no
// array; a failed read's exception unchanged (qjs::exception).
std::vector<qjs::Value> read_transfer_list(JSContext* ctx, JSValueConst list, bool null_is_none,
                                           const char* not_an_array);

// The native behind parentPort.postMessage, bound to the worker's id and owner token.
qjs::Value make_post_from_worker(const std::shared_ptr<qjs::Context>& context, int32_t worker_id, uint64_t owner);

// Delivers one inbox message to parentPort as a port delivers one: its onmessage gets the
// event object, its "message" listeners the value. A message that cannot be read arrives
// as an Error whose "message" holds the failure.
void dispatchMessage(const std::shared_ptr<qjs::Context>& context, const qjs::Value& parent_port, Message message);

// parentPort.onmessage is a function, or parentPort has "message" listeners.
bool hasMessageListener(JSContext* ctx, JSValueConst parent_port);

// The value to deliver in place of a message that could not be read: a new Error whose
// "message" is the pending exception. Takes the pending exception.
JSValue error_for_unreadable_message(JSContext* ctx);

// Reads a received record into a value of `context` with its ports adopted; on failure
// closes the ports and answers error_for_unreadable_message.
JSValue read_received_message(const std::shared_ptr<qjs::Context>& context, Message& message);

}  // namespace NodeCompat::Qjs
