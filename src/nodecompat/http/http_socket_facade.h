#pragma once

// The socket a client request shows its script: the pooled connection belongs to the HTTP
// manager, so the facade is a Duplex with net.Socket's prototype whose socket operations act
// on the request, never on the wire. TLS connections, client and server side alike, also
// carry the TLS facts of Node's TLS sockets and a peer certificate in Node's shape.

#include <quickjs.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/qjs_fwd.h"
#include "engine/value.h"
#include "nodecompat/http_mgr/http_event.h"
#include "nodecompat/http_mgr/http_tls_info.h"

namespace NodeCompat::Qjs {

// The facade of a request's socket, its state taken from the event that announced it.
qjs::Value new_client_socket_facade(const std::shared_ptr<qjs::Context>& context, int32_t request_id,
                                    uint64_t generation, const HttpEvent& event);

// Defines encrypted, authorized, authorizationError, servername (when known) and
// getPeerCertificate on the object; nothing without a record. qjs::exception when a
// definition fails.
void apply_tls_info(const std::shared_ptr<qjs::Context>& context, JSValueConst object,
                    const std::shared_ptr<const HttpTlsInfo>& tls);

// A fresh certificate object of the record's peer certificate; an empty object without one.
qjs::Value new_peer_certificate_object(const std::shared_ptr<qjs::Context>& context, const HttpTlsInfo& tls);

// One property per attribute name in order of first appearance: the text when the name
// occurs once, an array of its texts in order when it repeats.
qjs::Value name_pairs_to_object(const std::shared_ptr<qjs::Context>& context,
                                const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace NodeCompat::Qjs
