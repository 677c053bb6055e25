#pragma once

// Routines every http native shares: Node-style errors, write-callback completion and
// native bytes as a Buffer. All run on the script thread of the owning context.

#include <quickjs.h>

#include <memory>
#include <optional>
#include <string>

#include "engine/js_traits.h"
#include "engine/value.h"
#include "evlib/hio_bytes.h"
#include "nodecompat/http_mgr/http_event.h"
#include "nodecompat/http/http_records.h"
#include "nodecompat/net/throw_node_error.h"

namespace NodeCompat::Qjs {

// Error(message) with `code`, returned (not thrown); qjs::exception when the engine fails.
qjs::Value new_coded_error_value(JSContext* ctx, const std::string& message, const std::string& code);

// Calls a write callback with the error, or without arguments for undefined; a throw, or a
// callback that cannot be called, is reported as uncaught and never reaches the caller.
void finish_write_callback(JSContext* ctx, JSValueConst callback, JSValueConst error);

// The bytes of a Buffer, another typed array or an ArrayBuffer, lent to a write instead of
// copied: the write keeps them alive until it is done with them, whatever the script does
// with the buffer meanwhile, and sends them as they are when they go out. Nothing for any
// other value, for small chunks (a copy costs less than the loan) or for memory the engine
// cannot lend.
std::optional<hio_bytes> lend_chunk_bytes(JSContext* ctx, JSValueConst value);

// A Buffer holding the text's bytes.
qjs::Value string_to_buffer(const std::shared_ptr<qjs::Context>& context, const std::string& bytes);

// A Buffer that takes the event's bytes over rather than copying them, from an event the
// caller owns: each is dispatched once and dropped, and nothing reads its bytes after they
// became a Buffer.
qjs::Value event_data_buffer(const std::shared_ptr<qjs::Context>& context, HttpEvent& event);

// Whether an event still belongs to the record the script side holds: same owner, and a
// generation of 0 or the record's (the event's own generation stands in for a missing one).
bool server_event_matches(const HttpServerEntry* server, const HttpEvent& event, JSContext* ctx);
bool incoming_request_event_matches(const HttpIncomingEntry* incoming, const HttpEvent& event, JSContext* ctx);

// The state and address properties of an http socket facade from a socket event. The TLS
// properties are the facade builder's, set before this.
void set_socket_facade_state(JSContext* ctx, JSValueConst socket, const HttpEvent& event, bool connected,
                             bool closed);

// A whole number of milliseconds from 0 to 2^31-1, else the RangeError with `message`.
int32_t millisecond_argument(JSContext* ctx, const qjs::Value& value, const char* message);

// The time-out of an http socket's setTimeout(timeout[, callback]): ERR_MISSING_ARGS without
// one, the RangeError outside 0 to 2^31-1.
int32_t socket_timeout_argument(JSContext* ctx, const qjs::rest<qjs::Value>& args);

}  // namespace NodeCompat::Qjs
