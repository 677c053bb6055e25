/*
 * Builds the TLS contexts an HTTP server listens with and reports what a finished handshake
 * learned about the peer. Setup fills the runtime's table of per-name contexts first and the
 * default context last, since the default one carries the server-name callback only if that table
 * has entries. During a handshake the callback looks names up in the same table, so keys and
 * lookups share one lower-casing.
 */
#include "net/managers/http_server_tls.h"

#include <cctype>
#include <string>

namespace NodeCompat {

namespace {

std::string to_lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::shared_ptr<HttpSslContext> make_server_context(const std::string& cert, const std::string& key,
                                                    const std::string& ca, int16_t verify, HttpServerRuntime* sni) {
  // A certificate without its key, or the reverse, gives no context, which setup reports as
  // failure.
  if (cert.empty() || key.empty()) return nullptr;
  hssl_ctx_opt_t opt;
  opt.crt_pem = cert.c_str();
  opt.key_pem = key.c_str();
  opt.ca_pem = ca.empty() ? nullptr : ca.c_str();
  opt.verify_peer = verify;
  opt.endpoint = HSSL_SERVER;
  if (sni) {
    opt.servername_cb = select_sni_context;
    opt.servername_userdata = sni;
  }
  hssl_ctx_t ctx = hssl_ctx_new(&opt);
  return ctx ? std::make_shared<HttpSslContext>(ctx) : nullptr;
}

}  // namespace

bool setup_server_tls(HttpServerRuntime& runtime, const HttpServerOptions& options) {
  runtime.tls = options.https;
  if (!options.https) return true;
  // requestCert decides first: without it the mode is NONE even when rejectUnauthorized is true.
  const int16_t verify = !options.requestCert           ? HSSL_VERIFY_NONE
                         : options.rejectUnauthorized ? HSSL_VERIFY_REQUIRED
                                                      : HSSL_VERIFY_OPTIONAL;
  runtime.requestPeerCertificate = verify != HSSL_VERIFY_NONE;
  runtime.rejectUnauthorized = options.rejectUnauthorized;
  for (const auto& [name, entry] : options.sniContexts) {
    const std::string lower = to_lower_ascii(entry.servername.empty() ? name : entry.servername);
    // Compared after lower-casing, so "A.test" and "a.test" count as a duplicate and fail the
    // setup.
    if (lower.empty() || runtime.sniContexts.count(lower) != 0) return false;
    auto ctx = make_server_context(entry.cert, entry.key, entry.ca, verify, nullptr);
    if (!ctx) return false;
    runtime.sniContexts.emplace(lower, std::move(ctx));
  }
  // The context keeps a raw pointer to the runtime for the callback, so the runtime must stay at
  // its address while handshakes can run.
  runtime.tlsContext = make_server_context(options.cert, options.key, options.ca, verify,
                                           runtime.sniContexts.empty() ? nullptr : &runtime);
  return runtime.tlsContext != nullptr;
}

hssl_ctx_t select_sni_context(const char* name, void* data) {
  // Lower-casing allocates and may throw; an exception must not unwind through the TLS library
  // that makes this call.
  try {
    auto* runtime = static_cast<HttpServerRuntime*>(data);
    if (!name || !runtime) return nullptr;
    auto it = runtime->sniContexts.find(to_lower_ascii(name));
    // The pointer is borrowed: the table's entry still owns the context.
    return it == runtime->sniContexts.end() ? nullptr : it->second->ctx;
  } catch (...) {
    return nullptr;
  }
}

const char* verify_result_code(uint32_t bits) {
  if (bits == 0) return "";
  // Several bits can be set at once and the first match wins: self-signed plus expired reports
  // DEPTH_ZERO_SELF_SIGNED_CERT.
  if (bits & HSSL_VERIFY_SELF_SIGNED) return "DEPTH_ZERO_SELF_SIGNED_CERT";
  if (bits & HSSL_VERIFY_UNTRUSTED) return "UNABLE_TO_VERIFY_LEAF_SIGNATURE";
  if (bits & HSSL_VERIFY_EXPIRED) return "CERT_HAS_EXPIRED";
  if (bits & HSSL_VERIFY_REVOKED) return "CERT_REVOKED";
  if (bits & HSSL_VERIFY_PURPOSE) return "INVALID_PURPOSE";
  if (!(bits & HSSL_VERIFY_NAME_MISMATCH)) return "CERT_UNTRUSTED";
  return "ERR_TLS_CERT_ALTNAME_INVALID";
}

std::shared_ptr<const HttpTlsInfo> make_http_tls_info(hio_t* io, bool verificationRequested) {
  auto info = std::make_shared<HttpTlsInfo>();
  info->encrypted = true;
  hssl_t ssl = io ? hio_get_ssl(io) : nullptr;
  if (!ssl) return info;
  if (const char* sni = hssl_get_sni_hostname(ssl)) info->servername = sni;
  const unsigned char* der = nullptr;
  size_t len = 0;
  const bool present = hssl_get_peer_cert_der(ssl, &der, &len) == 0 && der && len > 0;
  if (present) info->peerCertificateDer.assign(reinterpret_cast<const char*>(der), len);
  const uint32_t bits = hssl_get_verify_result(ssl);
  if (verificationRequested) {
    // Zero bits alone are not enough, because a peer that sent no certificate has none to fault.
    info->authorized = bits == 0 && present;
    info->authorizationError = present ? verify_result_code(bits) : "UNABLE_TO_GET_ISSUER_CERT";
  }
  return info;
}

}  // namespace NodeCompat
