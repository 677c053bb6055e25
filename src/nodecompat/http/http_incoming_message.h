#pragma once

// The IncomingMessage a server hands to its 'request', 'connect' and 'upgrade'
// listeners: a Duplex carrying the request's head; its body is pushed in later and its
// trailers are filled in when it ends.

#include <quickjs.h>

#include <memory>

#include "engine/qjs_fwd.h"
#include "engine/value.h"
#include "nodecompat/http_mgr/http_event.h"

namespace NodeCompat::Qjs {

// `complete` is false while a body is still to come; `upgrade` marks an upgrade request
// (a CONNECT is complete but not an upgrade). A request `answered` gets a response linked
// to it (link_request_and_response) and starts from the record of such requests
// (http_object_records.h). Throws qjs::exception when the engine fails.
qjs::Value new_incoming_message_object(const std::shared_ptr<qjs::Context>& context, const HttpEvent& event,
                                       bool complete, bool upgrade, bool answered = false);

}  // namespace NodeCompat::Qjs
