#pragma once

// TLS for the event library: contexts made from PEM text or files, one connection object per
// non-blocking socket, a handshake stepped by socket readiness, and reads and writes that never
// block. Runs over OpenSSL through a BIO of our own on the socket, so the byte counter and the
// would-block flag see every byte the library moves.
//
// Diagnostics go to standard error as "mbedtls: ..." lines, filtered by the level read once
// from HV_MBEDTLS_DEBUG (0 when unset: level-0 failures still print; a negative value silences
// everything). Key material is never printed at any level.

#include <cstddef>
#include <cstdint>
#include <string>

struct hssl_ctx_s;
struct hssl_s;
using hssl_ctx_t = hssl_ctx_s*;
using hssl_t = hssl_s*;

// Endpoints and verification modes of the options.
enum : int16_t {
  HSSL_SERVER = 0,
  HSSL_CLIENT = 1,
};
enum : int16_t {
  HSSL_VERIFY_NONE = 0,
  HSSL_VERIFY_REQUIRED = 1,
  HSSL_VERIFY_OPTIONAL = 2,
};

// Results of a handshake step.
constexpr int HSSL_OK = 0;
constexpr int HSSL_ERROR = -1;
constexpr int HSSL_WANT_READ = -2;
constexpr int HSSL_WANT_WRITE = -3;

// Bits of hssl_get_verify_result; 0 means verified, or not verified at all.
enum : uint32_t {
  HSSL_VERIFY_UNTRUSTED = 1,
  HSSL_VERIFY_SELF_SIGNED = 2,
  HSSL_VERIFY_EXPIRED = 4,
  HSSL_VERIFY_NAME_MISMATCH = 8,
  HSSL_VERIFY_REVOKED = 16,
  HSSL_VERIFY_PURPOSE = 32,
  HSSL_VERIFY_OTHER = 0x8000,
};

// Recorded as the last error of a verifying client handshake that had no host name to check.
constexpr long HSSL_ERR_VERIFICATION_WITHOUT_HOSTNAME = -0x5D80;

// A text field counts when it is a non-null pointer to a non-empty string. A null options
// pointer means: client, verification required, no certificate, the system trust.
struct hssl_ctx_opt_t {
  const char* crt_file = nullptr;
  const char* key_file = nullptr;
  const char* ca_file = nullptr;
  const char* ca_path = nullptr;
  const char* crt_pem = nullptr;
  const char* key_pem = nullptr;
  const char* ca_pem = nullptr;
  // Servers: chooses the context whose certificate serves the name a client asks for.
  hssl_ctx_t (*servername_cb)(const char* name, void* userdata) = nullptr;
  void* servername_userdata = nullptr;
  int16_t verify_peer = HSSL_VERIFY_REQUIRED;  // any value but 0 and 2 means required
  int16_t endpoint = HSSL_CLIENT;
};

// "openssl".
const char* hssl_backend();
// 0 when the TLS library started; -1 after a logged failure. Started once per process; a failed
// start is final.
int hssl_crypto_init();

// A new context, or null after a logged failure.
hssl_ctx_t hssl_ctx_new(const hssl_ctx_opt_t* opt);
// Frees a context after all its connections are gone; null is ignored.
void hssl_ctx_free(hssl_ctx_t ctx);

// A connection object on the socket, or null. The socket stays the caller's.
hssl_t hssl_new(hssl_ctx_t ctx, int fd);
// Frees the connection state without a close-notify; the socket stays open. Null is ignored.
void hssl_free(hssl_t ssl);

// Sends the close-notify alert of a connection whose handshake finished, so that the peer
// can tell a whole stream from one cut short. One try: a socket that cannot take it now loses
// it. 0 when sent, -1 otherwise.
int hssl_close_notify(hssl_t ssl);

// One handshake step: HSSL_OK, HSSL_WANT_READ, HSSL_WANT_WRITE or HSSL_ERROR (final).
int hssl_connect(hssl_t ssl);
int hssl_accept(hssl_t ssl);

// Bytes moved (> 0; a write may give 0 for 0 bytes), 0 when the peer closed, or -1 with errno
// set: EAGAIN (try again when the socket is ready), ECONNRESET, ETIMEDOUT or ECONNABORTED.
int hssl_read(hssl_t ssl, void* buf, int len);
int hssl_write(hssl_t ssl, const void* buf, int len);

// Decrypted bytes waiting in the connection that the socket will not announce again.
int hssl_pending(hssl_t ssl);

// Clients: the name sent to the server and checked against its certificate. 0 or -1.
int hssl_set_sni_hostname(hssl_t ssl, const char* hostname);
// The name set on a client, or the name a client asked a server for; null when none.
const char* hssl_get_sni_hostname(hssl_t ssl);
// The peer's leaf certificate as DER, valid while the connection object lives. 0 or -1.
int hssl_get_peer_cert_der(hssl_t ssl, const unsigned char** der, size_t* len);
// The verification bits above, once the handshake has finished (0 before).
uint32_t hssl_get_verify_result(hssl_t ssl);
// The last library error recorded on the connection (0 none).
long hssl_get_last_error(hssl_t ssl);
// TLS 1.3 session tickets the connection has received and dropped (clients keep none).
unsigned hssl_get_ticket_count(hssl_t ssl);
// Whether the handshake resumed an earlier session.
bool hssl_session_reused(hssl_t ssl);
// The context whose certificate serves the connection (a server's name callback may switch it).
hssl_ctx_t hssl_get_active_ctx(hssl_t ssl);

// The system trust bundle: $SSL_CERT_FILE when set, else OpenSSL's default bundle file.
std::string hssl_system_trust_path();

// Test seam: makes the one process start fail. Only before the first start.
void hssl_fail_crypto_init_for_testing();
