#pragma once

// The ServerResponse a server hands to its 'request' listeners: a Duplex whose state and
// methods are own properties bound to the manager's response id. The natives keep a
// script-visible copy of the headers for the reading methods and forward every change and
// every body byte to the manager, which owns the wire.

#include <quickjs.h>

#include <cstdint>
#include <memory>

#include "engine/qjs_fwd.h"
#include "engine/value.h"

namespace NodeCompat::Qjs {

struct HttpResponseEntry;

// Builds the response, enters its record in the thread's response table and registers its
// two keep-alive handles (kinds 13 and 14, the response generation as token). Throws
// qjs::exception when the engine fails; no record or handle exists then.
qjs::Value new_server_response_object(const std::shared_ptr<qjs::Context>& context, int32_t response_id,
                                      int32_t server_id, int32_t connection_id, uint64_t response_generation,
                                      uint64_t server_generation);

// For a request the manager has already answered itself (a head marked `overLimit`, over
// the connection's request limit), or whose connection is gone (`connection_gone`, the
// client hung up): the script's headers, writes and end complete as usual but none
// reaches the manager, so one exchange never carries two answers and a hang-up never
// makes the script throw. A response whose connection is gone closes when it ends.
void drop_server_response_writes(int32_t response_id, bool connection_gone = false);

// A response taken out of the table as it finishes keeps answering getHeader() and its kin
// with the headers it went out with, as loggers read them on 'finish'.
void keep_sent_headers(JSContext* ctx, const HttpResponseEntry& entry);

}  // namespace NodeCompat::Qjs
