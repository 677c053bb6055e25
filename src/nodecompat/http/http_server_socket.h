#pragma once

// The socket objects of a server's connections (`req.socket`, `res.socket`, the socket of
// 'connection', 'connect' and 'upgrade'): one Duplex per connection and generation, kept
// in the server's record. Once the connection is handed over raw (CONNECT, upgrade) its
// `_read`, `_write`, `_final` and `_destroy` move bytes through the manager's upgraded
// socket; before that, writes report that the socket is not raw.

#include <quickjs.h>

#include <cstdint>
#include <memory>

#include "engine/qjs_fwd.h"
#include "engine/value.h"
#include "nodecompat/http_mgr/http_event.h"

namespace NodeCompat::Qjs {

// The facade of the event's connection, made on first use; undefined when the server's
// record is gone or the event belongs to another server generation. A connection id seen
// again with another generation is a new connection: the old facade is ended and
// destroyed. A non-zero `upgraded_socket_id` records that the connection went raw.
qjs::Value get_server_connection_socket(const std::shared_ptr<qjs::Context>& context, int32_t server_id,
                                        const HttpEvent& event, int32_t upgraded_socket_id);

}  // namespace NodeCompat::Qjs
