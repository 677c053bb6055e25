#pragma once

// The server object that http.createServer and https.createServer return: an
// EventEmitter whose methods (listen, address, close, ...) are natives bound to the
// manager's server id, with six live option accessors. Its keep-alive handle is
// referenced from the start but active only while the server listens, so a server that
// never listens does not keep the loop alive.

#include <quickjs.h>

#include <memory>

#include "engine/qjs.h"

namespace NodeCompat::Qjs {

// (listener) or (options[, listener]): reads the options (their errors are thrown before
// any server exists), creates the server in the manager, builds the object and records it
// in the thread's server table.
qjs::Value build_http_server_object(const std::shared_ptr<qjs::Context>& context, const qjs::rest<qjs::Value>& args,
                                    bool https);

// Tells the manager which of the context's servers listen for 'upgrade' (all of them, or the
// one `id`), where that changed: a request asking for a protocol switch is taken over only
// with a listener, and is an ordinary request otherwise. Run at listen and on every turn.
void sync_upgrade_listeners(JSContext* ctx, int32_t id = 0);

}  // namespace NodeCompat::Qjs
