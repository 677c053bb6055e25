#pragma once

// TLS for HttpMgr: the contexts that client requests and servers use, and the report of
// what a TLS connection learned about its peer, with Node's verification codes and texts.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "evlib/hio.h"
#include "nodecompat/http_mgr/http_mgr_registry.h"
#include "nodecompat/http_mgr/http_tls_info.h"

namespace NodeCompat {

// Verify modes: 0 none, 1 required (the handshake fails), 2 optional (verified and reported).
// Endpoint: 0 server, 1 client. Empty when the material is incomplete or does not parse.
HttpSslContextPtr make_http_ssl_context(const std::string& cert, const std::string& key, const std::string& ca,
                                        int verifyMode, int endpoint,
                                        hssl_ctx_t (*servernameCallback)(const char*, void*) = nullptr,
                                        void* callbackData = nullptr);

// The verify mode of a client request: 1 with rejectUnauthorized, else 2 with a servername,
// else 0.
// The event library's numbers (either sign) for a TLS context, connection or handshake that
// failed.
inline bool is_tls_failure_number(int error) {
  const int magnitude = error < 0 ? -error : error;
  return magnitude == ERR_NEW_SSL_CTX || magnitude == ERR_NEW_SSL || magnitude == ERR_SSL_HANDSHAKE;
}

int client_verify_mode(bool rejectUnauthorized, const std::string& servername);
// The cache key of a request's TLS material: mode, then each of cert, key and ca length-prefixed.
std::string make_tls_context_key(int verifyMode, const std::string& cert, const std::string& key,
                                 const std::string& ca);
// Appends "<length>:<text>|".
void append_length_prefixed(std::string& out, const std::string& text);

// Gives an https request its context from the owner's cache (made once per distinct
// material). False when none can be made. Caller holds the registry's mutex.
bool acquire_client_tls_context(RequestEntry& request);

// Prepares the contexts of a server about to listen; false when any cannot be made, or an SNI
// name is empty or repeated (after lower-casing).
bool setup_server_tls(HttpServerRuntime* runtime, const HttpServerOptions& options);
// The server-name callback: the SNI context for `name` (any case), or null for the default.
hssl_ctx_t select_sni_context(const char* name, void* runtime);

// The report of a TLS socket; `verify` asks for authorized and authorizationError.
std::shared_ptr<HttpTlsInfo> make_http_tls_info(hio_t* io, bool verify);
// The report from a certificate's DER bytes and the verification bits, as above.
std::shared_ptr<HttpTlsInfo> make_http_tls_info_from(const std::string& der, uint32_t verifyBits, bool verify,
                                                     const std::string& servername);
void fill_peer_certificate(HttpPeerCertificate& cert, const std::string& der);

// Node's code for verification bits (empty for 0), and the message for a code.
std::string verify_result_code(uint32_t bits);
std::string verify_error_message(const std::string& code, const HttpTlsInfo* info, const std::string& host);

// Certificate text routines.
std::string hex_bytes(const unsigned char* bytes, size_t length, bool separators);
// "SHA1" or "SHA256"; empty when the digest is unavailable or the bytes are empty.
std::string certificate_fingerprint(const char* digest, const std::string& der);
// "Mon %2d HH:MM:SS YYYY GMT"; empty for a month outside 1..12.
std::string format_certificate_time(int year, int month, int day, int hour, int minute, int second);

}  // namespace NodeCompat
