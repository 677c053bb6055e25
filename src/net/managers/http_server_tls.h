#pragma once

// TLS of the HTTP servers: the server's contexts (a default one and one per SNI name) and the
// record of what an accepted TLS connection learned about its peer.

#include <memory>

#include "net/evlib/hio.h"
#include "net/managers/http_server_tables.h"

namespace NodeCompat {

// Prepares the runtime's TLS contexts for a server about to listen; false when the material
// does not make a context (or an SNI name is empty or given twice).
bool setup_server_tls(HttpServerRuntime& runtime, const HttpServerOptions& options);
// The TLS server-name choice: the runtime's context for the lower-cased name, else null
// (the default context then serves).
hssl_ctx_t select_sni_context(const char* name, void* runtime);
// What the accepted socket's TLS connection knows about its peer.
std::shared_ptr<const HttpTlsInfo> make_http_tls_info(hio_t* io, bool verificationRequested);
// The code text of a verification bit set; empty when verified.
const char* verify_result_code(uint32_t bits);

}  // namespace NodeCompat
