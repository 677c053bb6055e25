#pragma once

// The WebSocket and Blob globals of a script context: the bootstrap script's classes over
// WebSocketMgr, the natives it captures, and the context's loop hooks (drain, liveness, next
// deadline, teardown). Everything here runs on the thread of the context it serves.

#include <quickjs.h>

#include <cstdint>
#include <memory>

#include "engine/qjs_fwd.h"

namespace NodeCompat::Qjs {

// Defines DOMException, Event, EventTarget, MessageEvent, CloseEvent, Blob and WebSocket on
// the global object, once per context. Throws qjs::exception when the bootstrap fails (the
// context then has none of them and a later call tries again).
void install_websocket_globals(const std::shared_ptr<qjs::Context>& context);
// Installs the globals when needed, then copies the current global WebSocket, MessageEvent
// and CloseEvent onto `module`. Throws qjs::exception on a failed read or write.
void add_websocket_exports(const std::shared_ptr<qjs::Context>& context, JSValueConst module);

// The events queued for the context, dispatched to their sockets; the number taken.
int drain_websocket_events(const std::shared_ptr<qjs::Context>& context);
bool websocket_has_pending_work(JSContext* ctx);
int64_t websocket_next_timeout_ms(JSContext* ctx);
// Stops the context's clients without events and drops its sockets and dispatcher.
void cleanup_websocket_context(const std::shared_ptr<qjs::Context>& context);

// Fills the WebSocket slot of the loop hooks.
void install_websocket_loop_hooks();

}  // namespace NodeCompat::Qjs
