/*
 * Runs TLS over non-blocking sockets with OpenSSL. A context holds the certificates, the trusted
 * authorities and the verification mode; a connection drives one SSL object through a custom BIO
 * that calls recv and send. The handshake is called again and again until the connection's state
 * leaves 0, and after it record_io moves data and turns failures into errno values. Callbacks
 * gather certificate problems in the connection, and the verify result is derived from them later.
 * Connections keep plain pointers to their context, so it must outlive them.
 */
#include "evlib/hssl.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>


namespace {

// Verification flags gathered per certificate, in the classic X.509 "bad certificate" layout
// that the result bits are defined from.
enum : uint32_t {
  FLAG_EXPIRED = 0x01,
  FLAG_REVOKED = 0x02,
  FLAG_CN_MISMATCH = 0x04,
  FLAG_NOT_TRUSTED = 0x08,
  FLAG_SKIP_VERIFY = 0x80,
  FLAG_OTHER = 0x100,
  FLAG_FUTURE = 0x200,
  FLAG_KEY_USAGE = 0x800,
  FLAG_EXT_KEY_USAGE = 0x1000,
  FLAG_NS_CERT_TYPE = 0x2000,
  // The union of the flags above except FLAG_OTHER (0x100), which bits_from_flags therefore
  // catches through the complement. A flag added to the enum but not to this mask is reported as
  // HSSL_VERIFY_OTHER.
  FLAGS_KNOWN = 0x3A8F,
};

enum Authmode { AUTH_NONE = 0, AUTH_OPTIONAL = 1, AUTH_REQUIRED = 2 };

constexpr const char* kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr const char* kPemEnd = "-----END CERTIFICATE-----";
// The number of consecutive rounds without a byte moved after which record_io stops retrying.
constexpr int kMaxReentries = 4096;
constexpr long kTicketLifetime = 86400;  // seconds

std::once_flag g_init_once;
int g_debug_level = 0;
bool g_init_ok = false;
std::atomic<bool> g_force_init_failure{false};

void init_once() {
  // The environment variable and the forced failure are looked at in the first call alone; later
  // changes to either have no effect. RAND_status must be 1 because keys and nonces need a seeded
  // generator.
  std::call_once(g_init_once, [] {
    const char* level = std::getenv("HV_MBEDTLS_DEBUG");
    g_debug_level = level ? std::atoi(level) : 0;
    g_init_ok = !g_force_init_failure.load() &&
                OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1 &&
                RAND_status() == 1;
    if (!g_init_ok) std::fprintf(stderr, "mbedtls: psa_crypto_init failed: %d\n", -1);
  });
}

// The library's text for a code: our own negative codes, else OpenSSL's packed error codes.
std::string error_text(long code) {
  if (code == HSSL_ERR_VERIFICATION_WITHOUT_HOSTNAME) return "SSL - peer verification needs a host name";
  if (code < 0) return "SSL - unknown error";
  char buf[160];
  ERR_error_string_n(static_cast<unsigned long>(code), buf, sizeof buf);
  return buf;
}

void log_line(int level, const char* msg, long code = 0) {
  // Messages of level 0 pass at the default debug level of 0. The sign of the code picks the form:
  // zero prints the message alone, negative is one of this library's codes, positive is a packed
  // OpenSSL error.
  if (g_debug_level < level) return;
  if (code == 0) {
    std::fprintf(stderr, "mbedtls: %s\n", msg);
  } else if (code < 0) {
    std::fprintf(stderr, "mbedtls: %s: -0x%04lX %s\n", msg, -code, error_text(code).c_str());
  } else {
    std::fprintf(stderr, "mbedtls: %s: 0x%08lX %s\n", msg, code, error_text(code).c_str());
  }
}

// The newest queued OpenSSL error (0 none); empties the queue.
long take_error() {
  // OpenSSL's error queue belongs to the thread, not to a connection. It is emptied so that a
  // leftover entry does not colour the SSL_get_error result of the next connection served on this
  // thread.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  return static_cast<long>(code);
}

uint32_t flag_for(int x509_error) {
  switch (x509_error) {
    case X509_V_OK:
      return 0;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return FLAG_EXPIRED;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
      return FLAG_FUTURE;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return FLAG_CN_MISMATCH;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return FLAG_NOT_TRUSTED;
    case X509_V_ERR_CERT_REVOKED:
      return FLAG_REVOKED;
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
      return FLAG_KEY_USAGE;
    case X509_V_ERR_INVALID_PURPOSE:
      return FLAG_EXT_KEY_USAGE;
    default:
      // Errors without a case of their own still set a flag, so AUTH_REQUIRED fails on them too.
      return FLAG_OTHER;
  }
}

// Turns the gathered flags into the public result bits. For example 0x208 (not trusted and not yet
// valid) on a lone self-signed certificate gives UNTRUSTED, SELF_SIGNED and EXPIRED, since a
// future start date shares the expired bit.
uint32_t bits_from_flags(uint32_t flags, bool lone_self_signed) {
  uint32_t bits = 0;
  if (flags & FLAG_NOT_TRUSTED) bits |= HSSL_VERIFY_UNTRUSTED | (lone_self_signed ? uint32_t{HSSL_VERIFY_SELF_SIGNED} : 0u);
  if (flags & (FLAG_EXPIRED | FLAG_FUTURE)) bits |= HSSL_VERIFY_EXPIRED;
  if (flags & FLAG_CN_MISMATCH) bits |= HSSL_VERIFY_NAME_MISMATCH;
  if (flags & FLAG_REVOKED) bits |= HSSL_VERIFY_REVOKED;
  if (flags & (FLAG_KEY_USAGE | FLAG_EXT_KEY_USAGE | FLAG_NS_CERT_TYPE)) bits |= HSSL_VERIFY_PURPOSE;
  if (flags & ~static_cast<uint32_t>(FLAGS_KNOWN)) bits |= HSSL_VERIFY_OTHER;
  return bits;
}

struct X509StackFree {
  // Frees the certificates along with the stack, so a list owns what was pushed to it; contexts
  // and stores take references of their own.
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509List = std::unique_ptr<STACK_OF(X509), X509StackFree>;

struct CertCount {
  int parsed = 0;
  int failed = 0;
};

X509* parse_one_pem(std::string_view block) {
  // The BIO reads the caller's bytes in place, so the block has to stay alive until the BIO is
  // freed.
  BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return cert;
}

// PEM text is taken block by block, so one broken certificate does not hide the others; text
// without any PEM block is tried as one DER certificate.
CertCount parse_certs(std::string_view text, STACK_OF(X509) * out) {
  CertCount count;
  size_t pos = text.find(kPemBegin);
  if (pos == std::string_view::npos) {
    // d2i_X509 advances the pointer it is given, hence the separate variable. Empty text counts as
    // one failure, so callers that test parsed or failed both see it.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    X509* cert = text.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(text.size()));
    if (cert) {
      sk_X509_push(out, cert);
      ++count.parsed;
    } else {
      ++count.failed;
    }
    ERR_clear_error();
    return count;
  }
  while (pos != std::string_view::npos) {
    size_t end = text.find(kPemEnd, pos);
    // A begin marker without an end marker counts as one failure and ends the scan, as nothing
    // after it can be delimited.
    if (end == std::string_view::npos) {
      ++count.failed;
      break;
    }
    // Moves past the end marker, so the block includes it and the next search starts behind it.
    // Two blocks with the first one broken give parsed 1 and failed 1: load_own_cert refuses that,
    // load_authorities accepts it.
    end += std::strlen(kPemEnd);
    if (X509* cert = parse_one_pem(text.substr(pos, end - pos))) {
      sk_X509_push(out, cert);
      ++count.parsed;
    } else {
      ++count.failed;
    }
    pos = text.find(kPemBegin, end);
  }
  ERR_clear_error();
  return count;
}

bool read_file(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool present(const char* s) { return s && *s; }

// Keys are never read with a password: a prompt on the terminal is no place to ask for one.
int no_password(char*, int, int, void*) { return 0; }

EVP_PKEY* parse_key(std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* key = nullptr;
  // Any PEM header selects the PEM reader; other input is tried as DER, where OpenSSL works out
  // the key type itself. The caller owns the returned key, which is null when parsing failed.
  if (bio && text.find("-----BEGIN") != std::string_view::npos) {
    key = PEM_read_bio_PrivateKey(bio, nullptr, no_password, nullptr);
  } else if (bio) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(text.size()));
  }
  BIO_free(bio);
  return key;
}

// The system trust: the default bundle file, read once per process, shared by every context
// that verifies without authorities of its own.
struct SystemTrust {
  std::once_flag once;
  X509_STORE* store = nullptr;
  int count = 0;
};

SystemTrust& system_trust() {
  static SystemTrust trust;
  std::call_once(trust.once, [] {
    std::string text;
    X509List certs(sk_X509_new_null());
    if (read_file(hssl_system_trust_path().c_str(), &text)) parse_certs(text, certs.get());
    // Broken entries in the bundle are skipped. With no usable certificate at all the store stays
    // null, and build_context tests for that.
    trust.count = sk_X509_num(certs.get());
    if (trust.count > 0) {
      trust.store = X509_STORE_new();
      // The store takes its own reference to each certificate, so the list can free its references
      // when this block ends.
      for (int i = 0; i < trust.count; ++i) X509_STORE_add_cert(trust.store, sk_X509_value(certs.get(), i));
      ERR_clear_error();
    }
    if (g_debug_level >= 1) std::fprintf(stderr, "mbedtls: %d system trust anchors loaded\n", trust.count);
  });
  return trust;
}

// The optional mode still asks for the peer's certificate, so that its problems can be reported.
// Only a server in the required mode adds the flag that refuses a client sending none.
int verify_flags_for(int authmode, int endpoint) {
  if (authmode == AUTH_NONE) return SSL_VERIFY_NONE;
  if (authmode == AUTH_REQUIRED && endpoint == HSSL_SERVER) return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  return SSL_VERIFY_PEER;
}

}  // namespace

// The settings a connection consults after the SSL_CTX is built. cas_given means the options named
// authorities, while has_ca is also set when the system trust was attached; use_context goes by
// has_ca. authmode is derived from verify in hssl_ctx_new.
struct hssl_ctx_s {
  SSL_CTX* ctx = nullptr;
  bool own_cert = false;
  bool cas_given = false;
  bool has_ca = false;
  int16_t endpoint = HSSL_CLIENT;
  int16_t verify = HSSL_VERIFY_REQUIRED;
  int authmode = AUTH_REQUIRED;
  hssl_ctx_t (*servername_cb)(const char*, void*) = nullptr;
  void* servername_userdata = nullptr;

  ~hssl_ctx_s() { SSL_CTX_free(ctx); }
};

// One connection. ctx is the context it was made with, and active is the one in force, which
// differs once the server name callback picked another. The socket BIO writes would_block,
// net_error and bytes, which record_io reads to tell an empty socket from a real failure. The
// descriptor is borrowed: the destructor frees the SSL object and leaves the socket open.
struct hssl_s {
  SSL* ssl = nullptr;
  int fd = -1;
  long last_error = 0;
  hssl_ctx_t ctx = nullptr;
  hssl_ctx_t active = nullptr;
  int state = 0;  // 0 handshaking, 1 finished, -1 failed
  uint32_t flags = 0;
  int chain_len = 0;
  bool leaf_self_signed = false;
  std::vector<unsigned char> peer_der;
  std::string sni;
  bool has_sni = false;
  bool would_block = false;
  uint64_t bytes = 0;
  unsigned tickets = 0;
  int net_error = 0;  // errno of the last socket failure that was not a would-block

  ~hssl_s() { SSL_free(ssl); }
};

namespace {

hssl_s* from_ssl(const SSL* ssl) { return static_cast<hssl_s*>(SSL_get_app_data(ssl)); }

// The socket BIO: plain recv/send on the non-blocking socket, counting bytes and noting
// when the socket had nothing to give or take.
int classify_socket_error(hssl_s* s, BIO* bio, bool reading) {
  // errno is saved before the BIO calls, which could change it. A retry flag makes SSL_get_error
  // answer WANT_READ or WANT_WRITE; without one the failure is final, and net_error keeps its
  // cause for the caller's errno.
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == EINPROGRESS) {
    s->would_block = true;
    if (reading) {
      BIO_set_retry_read(bio);
    } else {
      BIO_set_retry_write(bio);
    }
  } else {
    s->net_error = err;
  }
  return -1;
}

int bio_read(BIO* bio, char* buf, int len) {
  auto* s = static_cast<hssl_s*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(s->fd, buf, static_cast<size_t>(len), 0);
  if (n < 0) return classify_socket_error(s, bio, true);
  // At the end of the stream n is 0: no retry flag is set and bytes stays the same.
  s->bytes += static_cast<uint64_t>(n);
  return static_cast<int>(n);
}

int bio_write(BIO* bio, const char* buf, int len) {
  auto* s = static_cast<hssl_s*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising SIGPIPE,
  // which would end the process by default.
  const ssize_t n = ::send(s->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0) return classify_socket_error(s, bio, false);
  s->bytes += static_cast<uint64_t>(n);
  return static_cast<int>(n);
}

// Nothing is buffered here, so a flush has no work, but it must report success or OpenSSL treats
// the flight it just wrote as failed.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked initialised. The connection
  // pointer is attached afterwards in hssl_new.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  // Built once and shared by all connections, since each BIO_get_new_index call uses up one of a
  // limited range of type numbers.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "hssl socket");
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

// Records every certificate's problems and lets the chain walk on, so the result shows all of
// them; whether they fail the handshake is decided once the whole chain was seen.
int on_verify_cert(int preverify_ok, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  hssl_s* s = ssl ? from_ssl(ssl) : nullptr;
  if (!s) return preverify_ok;
  const int depth = X509_STORE_CTX_get_error_depth(store);
  // Depth 0 is the leaf, so a chain of leaf, intermediate and root reaches depth 2 and gives a
  // length of 3.
  if (depth + 1 > s->chain_len) s->chain_len = depth + 1;
  if (!preverify_ok) s->flags |= flag_for(X509_STORE_CTX_get_error(store));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (depth == 0 && cert) {
    const unsigned char *issuer = nullptr, *subject = nullptr;
    size_t issuer_len = 0, subject_len = 0;
    X509_NAME_get0_der(X509_get_issuer_name(cert), &issuer, &issuer_len);
    X509_NAME_get0_der(X509_get_subject_name(cert), &subject, &subject_len);
    // Equal issuer and subject names, compared as DER bytes, count as self-signed; the signature
    // plays no part. hssl_get_verify_result combines this with a chain length of 1.
    s->leaf_self_signed = issuer_len != 0 && issuer_len == subject_len && std::memcmp(issuer, subject, issuer_len) == 0;
  }
  // Returning 1 overrides the error and lets verification go on; the flag set above is then the
  // only record that on_verify_chain judges by.
  return 1;
}

void copy_leaf(hssl_s* s, X509* leaf) {
  // The first copy wins, so the bytes handed out by hssl_get_peer_cert_der do not move. i2d_X509
  // is called twice: with null to learn the length, then to write, which advances p.
  if (!s->peer_der.empty() || !leaf) return;
  const int len = i2d_X509(leaf, nullptr);
  if (len <= 0) return;
  s->peer_der.resize(static_cast<size_t>(len));
  unsigned char* p = s->peer_der.data();
  i2d_X509(leaf, &p);
}

// Stands in for OpenSSL's own chain verification. The mode comes from the active context, as a
// server may have switched contexts during the client hello. In the required mode one flag fails
// the handshake; in the optional mode it succeeds and the flags remain for hssl_get_verify_result.
int on_verify_chain(X509_STORE_CTX* store, void*) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  hssl_s* s = from_ssl(ssl);
  copy_leaf(s, X509_STORE_CTX_get0_cert(store));
  const int authmode = s->active->authmode;
  if (authmode == AUTH_NONE) return 1;
  X509_STORE_CTX_set_verify_cb(store, on_verify_cert);
  // on_verify_cert accepts every certificate, so a failure with no flag set means verification
  // itself could not run. FLAG_OTHER keeps that from passing as a good chain.
  if (X509_verify_cert(store) <= 0 && s->flags == 0) s->flags |= FLAG_OTHER;
  ERR_clear_error();
  return authmode == AUTH_REQUIRED && s->flags != 0 ? 0 : 1;
}

int on_new_session(SSL* ssl, SSL_SESSION*) {
  // TLS 1.2 makes its session within the handshake; only 1.3 tickets arrive among the application
  // data, where record_io reports them.
  if (SSL_version(ssl) == TLS1_3_VERSION) ++from_ssl(ssl)->tickets;
  return 0;  // not kept: clients do not resume
}

void on_info(const SSL* ssl, int where, int) {
  if (where & (SSL_CB_LOOP | SSL_CB_ALERT)) {
    std::fprintf(stderr, "mbedtls[%d] %s:%d: %s\n", 2, "ssl", 0, SSL_state_string_long(ssl));
  }
}

// The server name of a client hello, read from the raw extension so that the length and any
// zero byte are seen as the client sent them. Returns false when the hello carries none.
bool hello_server_name(SSL* ssl, std::string_view* name) {
  // The extension holds a two-byte list length, a type byte, a two-byte name length and the name.
  // For "a.io" these are 7, the type and 4, in 9 bytes, and both bounds checks come out at exactly
  // 9. A malformed extension returns true with an empty name, which on_client_hello answers with
  // an alert. Only the first entry of the list is read.
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len)) return false;
  *name = {};
  if (len < 5) return true;
  const size_t list_len = (size_t{p[0]} << 8) | p[1];
  if (list_len + 2 > len || p[2] != TLSEXT_NAMETYPE_host_name) return true;
  const size_t name_len = (size_t{p[3]} << 8) | p[4];
  if (name_len + 5 > len) return true;
  *name = {reinterpret_cast<const char*>(p + 5), name_len};
  return true;
}

int use_context(hssl_s* s, hssl_ctx_t next) {
  // Swapping the SSL_CTX brings the new certificate and key but leaves the connection's verify
  // mode as it was, so the mode is set separately. active changes last, once the swap has
  // succeeded, and on_verify_chain then follows the new authmode.
  if (!SSL_set_SSL_CTX(s->ssl, next->ctx)) return 0;
  if (next->has_ca) SSL_set1_verify_cert_store(s->ssl, SSL_CTX_get_cert_store(next->ctx));
  SSL_set_verify(s->ssl, verify_flags_for(next->authmode, HSSL_SERVER), nullptr);
  s->active = next;
  return 1;
}

// Runs before the server chooses its certificate, which is why a context picked here can still
// take effect. A hello without a server name goes on with the connection's own context.
int on_client_hello(SSL* ssl, int* alert, void*) {
  hssl_s* s = from_ssl(ssl);
  std::string_view name;
  if (!hello_server_name(ssl, &name)) return SSL_CLIENT_HELLO_SUCCESS;
  // A zero byte would cut the name short in the C string given to the callback, so the name looked
  // up would differ from the name sent.
  if (name.empty() || name.size() > 255 || name.find('\0') != std::string_view::npos) {
    *alert = SSL_AD_ILLEGAL_PARAMETER;
    return SSL_CLIENT_HELLO_ERROR;
  }
  s->sni.assign(name);
  s->has_sni = true;
  hssl_ctx_t ctx = s->ctx;
  if (!ctx->servername_cb) return SSL_CLIENT_HELLO_SUCCESS;
  hssl_ctx_t next = ctx->servername_cb(s->sni.c_str(), ctx->servername_userdata);
  // Null, the connection's own context or the one already active means there is nothing to switch.
  if (!next || next == ctx || next == s->active) return SSL_CLIENT_HELLO_SUCCESS;
  if (next->endpoint != HSSL_SERVER || !next->own_cert) {
    log_line(1, "servername_cb returned a context without a server certificate");
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (!use_context(s, next)) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Context building: each step logs its own failure and returns false.
bool fail(const char* msg, long code) {
  log_line(0, msg, code);
  return false;
}

// Loads the certificate chain and its key, with in-memory text taking precedence over a file.
// Neither given is a success that leaves own_cert false, which build_context refuses for servers;
// one without the other fails. The first certificate must be the leaf that matches the key, and
// the rest are sent as its chain.
bool load_own_cert(hssl_ctx_s* c, const hssl_ctx_opt_t& o) {
  const bool has_crt = present(o.crt_pem) || present(o.crt_file);
  const bool has_key = present(o.key_pem) || present(o.key_file);
  if (has_crt != has_key) return fail("certificate and private key must be given together", 0);
  if (!has_crt) return true;
  std::string crt_text;
  X509List chain(sk_X509_new_null());
  CertCount count;
  if (present(o.crt_pem) || read_file(o.crt_file, &crt_text)) {
    count = parse_certs(present(o.crt_pem) ? std::string_view(o.crt_pem) : std::string_view(crt_text), chain.get());
  }
  // Stricter than for authorities: one broken block rejects the whole chain, because peers could
  // not verify a chain with a gap. An unreadable file leaves both counts at 0 and fails here too.
  if (count.parsed == 0 || count.failed != 0) {
    return fail("certificate (crt_pem/crt_file) parse failed", ERR_PACK(ERR_LIB_X509, 0, X509_R_BAD_X509_FILETYPE));
  }
  std::string key_text;
  EVP_PKEY* key = nullptr;
  if (present(o.key_pem)) {
    key = parse_key(o.key_pem);
  } else if (read_file(o.key_file, &key_text)) {
    key = parse_key(key_text);
  }
  if (!key) return fail("private key (key_pem/key_file) parse failed", take_error());
  X509* leaf = sk_X509_value(chain.get(), 0);
  const bool match = EVP_PKEY_get_bits(key) > 0 && EVP_PKEY_eq(X509_get0_pubkey(leaf), key) == 1;
  ERR_clear_error();
  if (!match) {
    EVP_PKEY_free(key);
    return fail("certificate does not match the private key", 0);
  }
  bool ok = SSL_CTX_use_certificate(c->ctx, leaf) == 1 && SSL_CTX_use_PrivateKey(c->ctx, key) == 1;
  // The add1 call takes a reference, as do the two use calls above, so the list and the key can be
  // released afterwards.
  for (int i = 1; ok && i < sk_X509_num(chain.get()); ++i) ok = SSL_CTX_add1_chain_cert(c->ctx, sk_X509_value(chain.get(), i)) == 1;
  EVP_PKEY_free(key);
  if (!ok) return fail("ssl_conf_own_cert failed", take_error());
  c->own_cert = true;
  return true;
}

// A directory of authority files: every regular file is read; only a directory that cannot be
// opened fails.
bool parse_ca_dir(const char* path, STACK_OF(X509) * out) {
  DIR* dir = opendir(path);
  if (!dir) return false;
  while (const dirent* entry = readdir(dir)) {
    const std::string file = std::string(path) + "/" + entry->d_name;
    struct stat st {};
    std::string text;
    // stat follows symbolic links, so linked certificate files are read as well, while the "." and
    // ".." entries fail the regular-file test. Files without a usable certificate are passed over.
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && read_file(file.c_str(), &text)) parse_certs(text, out);
  }
  closedir(dir);
  return true;
}

// Merges the authorities from text, file and directory into one store. Text and file must each
// yield at least one certificate when given; a directory may yield none as long as another source
// did. Setting cas_given makes build_context leave out the system trust, so these authorities
// replace it rather than add to it.
bool load_authorities(hssl_ctx_s* c, const hssl_ctx_opt_t& o) {
  if (!present(o.ca_pem) && !present(o.ca_file) && !present(o.ca_path)) return true;
  X509List cas(sk_X509_new_null());
  const long format_error = ERR_PACK(ERR_LIB_X509, 0, X509_R_BAD_X509_FILETYPE);
  if (present(o.ca_pem) && parse_certs(o.ca_pem, cas.get()).parsed == 0) return fail("ca_pem parse failed", format_error);
  if (present(o.ca_file)) {
    std::string text;
    if (!read_file(o.ca_file, &text) || parse_certs(text, cas.get()).parsed == 0) {
      return fail("ca_file parse failed", format_error);
    }
  }
  if (present(o.ca_path) && !parse_ca_dir(o.ca_path, cas.get())) {
    return fail("ca_path parse failed", ERR_PACK(ERR_LIB_SYS, 0, ENOENT));
  }
  if (sk_X509_num(cas.get()) == 0) return fail("no usable certificate in ca_pem/ca_file/ca_path", format_error);
  X509_STORE* store = X509_STORE_new();
  for (int i = 0; i < sk_X509_num(cas.get()); ++i) X509_STORE_add_cert(store, sk_X509_value(cas.get(), i));
  ERR_clear_error();
  // The context takes over the store here, so it is not freed in this function.
  SSL_CTX_set_cert_store(c->ctx, store);
  c->cas_given = c->has_ca = true;
  return true;
}

bool build_context(hssl_ctx_s* c, const hssl_ctx_opt_t& o) {
  c->ctx = SSL_CTX_new(c->endpoint == HSSL_SERVER ? TLS_server_method() : TLS_client_method());
  if (!c->ctx) return fail("ssl_config_defaults failed", take_error());
  SSL_CTX_set_app_data(c->ctx, c);
  SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(c->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSL_write return after some records instead of insisting on the whole
  // buffer. The moving buffer mode allows a retry from another address, as happens when the unsent
  // bytes were copied to a write queue.
  SSL_CTX_set_mode(c->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!load_own_cert(c, o) || !load_authorities(c, o)) return false;
  if (c->endpoint == HSSL_SERVER && !c->own_cert) {
    return fail("a server context needs crt_pem/key_pem or crt_file/key_file", 0);
  }
  if (c->verify != HSSL_VERIFY_NONE && !c->cas_given) {
    SystemTrust& trust = system_trust();
    if (trust.store) {
      SSL_CTX_set1_cert_store(c->ctx, trust.store);
      c->has_ca = true;
    } else {
      // An empty trust store does not fail the context. A peer's chain is then flagged as
      // untrusted, which ends the handshake only in the required mode.
      log_line(1, "no CA given and the system trust store is empty; peers will not verify");
    }
  }
  SSL_CTX_set_verify(c->ctx, verify_flags_for(c->authmode, c->endpoint), nullptr);
  SSL_CTX_set_cert_verify_callback(c->ctx, on_verify_chain, nullptr);
  if (g_debug_level > 1) SSL_CTX_set_info_callback(c->ctx, on_info);
  if (c->endpoint == HSSL_CLIENT) {
    // OpenSSL calls on_new_session only while client caching is on, so it is enabled for counting
    // tickets, with the internal store off.
    SSL_CTX_set_session_cache_mode(c->ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c->ctx, on_new_session);
    return true;
  }
  static const unsigned char kSessionContext[] = "hv";
  // A server that asks for client certificates needs a session id context, or resumption attempts
  // fail. The size leaves out the terminating zero, giving 2 bytes.
  SSL_CTX_set_session_id_context(c->ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(c->ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_timeout(c->ctx, kTicketLifetime);
  SSL_CTX_set_client_hello_cb(c->ctx, on_client_hello, nullptr);
  return true;
}

void record_failure(hssl_s* s, long code) {
  s->last_error = code;
  s->state = -1;
}

int handshake(hssl_s* s, bool client) {
  if (!s) return HSSL_ERROR;
  // Both outcomes stick: a finished handshake keeps answering OK, and a failed one is not tried
  // again on the same connection.
  if (s->state == 1) return HSSL_OK;
  if (s->state == -1) return HSSL_ERROR;
  // Without a name to compare, a valid certificate issued for some other host would pass, so a
  // verifying client is stopped before it sends anything.
  if (client && !s->has_sni && s->ctx->authmode != AUTH_NONE) {
    record_failure(s, HSSL_ERR_VERIFICATION_WITHOUT_HOSTNAME);
    log_line(1, "peer verification needs a hostname (hssl_set_sni_hostname)", HSSL_ERR_VERIFICATION_WITHOUT_HOSTNAME);
    return HSSL_ERROR;
  }
  // SSL_get_error also looks at the thread's error queue, so an old entry would make a plain
  // want-read look like a failure.
  ERR_clear_error();
  s->net_error = 0;
  const int ret = SSL_do_handshake(s->ssl);
  if (ret == 1) {
    s->state = 1;
    return HSSL_OK;
  }
  const int err = SSL_get_error(s->ssl, ret);
  if (err == SSL_ERROR_WANT_READ) return HSSL_WANT_READ;
  if (err == SSL_ERROR_WANT_WRITE) return HSSL_WANT_WRITE;
  long code = take_error();
  // With nothing queued the socket's errno is packed instead. A peer that just closes during the
  // handshake leaves net_error at 0 and is recorded as ECONNRESET.
  if (code == 0) code = ERR_PACK(ERR_LIB_SYS, 0, s->net_error ? s->net_error : ECONNRESET);
  record_failure(s, code);
  if (g_debug_level >= 1) {
    log_line(1, client ? "client handshake failed" : "server handshake failed", code);
    for (uint32_t bit = 1; bit != 0 && s->flags != 0; bit <<= 1) {
      if (s->flags & bit) std::fprintf(stderr, "mbedtls:   verification flag 0x%X\n", bit);
    }
  }
  return HSSL_ERROR;
}

// Reads and writes consume records that carry no application data (TLS 1.3 tickets) inside
// one call, as long as the socket keeps giving bytes, instead of returning to the loop with
// nothing.
int record_io(hssl_s* s, void* buf, int len, bool reading) {
  const unsigned tickets_before = s->tickets;
  int ret = 0;
  int err = SSL_ERROR_NONE;
  for (int idle = 0;;) {
    const uint64_t bytes_before = s->bytes;
    s->would_block = false;
    s->net_error = 0;
    ERR_clear_error();
    ret = reading ? SSL_read(s->ssl, buf, len) : SSL_write(s->ssl, buf, len);
    err = ret > 0 ? SSL_ERROR_NONE : SSL_get_error(s->ssl, ret);
    const bool want = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    // A want result with would_block unset means the socket was not found empty, so calling again
    // can make progress. Once the socket had nothing to give or take, only the loop's readiness
    // can help.
    if (!want || s->would_block) break;
    // Any byte moved in either direction resets the count, so only an unbroken run without
    // progress reaches the limit. The want result then leaves through the switch below as EAGAIN.
    idle = s->bytes != bytes_before ? 0 : idle + 1;
    if (idle >= kMaxReentries) {
      log_line(0, "mbedtls asked to be re-entered without consuming input", take_error());
      break;
    }
  }
  if (g_debug_level >= 1 && s->tickets != tickets_before) {
    std::fprintf(stderr, "mbedtls: %s consumed %u NewSessionTicket(s) (%u on this connection)\n",
                 reading ? "read" : "write", s->tickets - tickets_before, s->tickets);
  }
  if (ret > 0) return ret;
  switch (err) {
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_SYSCALL:
      if (s->net_error == 0 && ERR_peek_error() == 0) return 0;  // the peer closed without a close-notify
      break;
    default:
      break;
  }
  const int net = s->net_error;
  // An error queued by OpenSSL says more than the errno, so it is preferred for last_error. The
  // errno given to the caller depends on net alone.
  const long code = ERR_peek_last_error() ? take_error() : ERR_PACK(ERR_LIB_SYS, 0, net);
  s->last_error = code;
  if (net == ETIMEDOUT) {
    errno = ETIMEDOUT;
  } else if (net == ECONNRESET || net == ECONNABORTED || net == ENETRESET || net == EPIPE || net == ESHUTDOWN) {
    errno = ECONNRESET;
  } else {
    log_line(1, "record I/O failed", code);
    // Protocol errors and other socket errors end up here. errno is set after logging, because
    // writing the message may change it.
    errno = ECONNABORTED;
  }
  return -1;
}

}  // namespace

const char* hssl_backend() { return "openssl"; }

std::string hssl_system_trust_path() {
  // The variable's name comes from OpenSSL, and an empty value counts as unset.
  const char* env = std::getenv(X509_get_default_cert_file_env());
  return env && *env ? env : X509_get_default_cert_file();
}

int hssl_crypto_init() {
  init_once();
  if (g_init_ok) return 0;
  log_line(0, "hssl_crypto_init: psa_crypto_init failed");
  return -1;
}

// Takes effect only when called before the first init_once, which reads the switch a single time.
void hssl_fail_crypto_init_for_testing() { g_force_init_failure.store(true); }

hssl_ctx_t hssl_ctx_new(const hssl_ctx_opt_t* opt) {
  init_once();
  if (!g_init_ok) {
    log_line(0, "psa_crypto_init failed; mbedtls 4.x has no other RNG");
    return nullptr;
  }
  const hssl_ctx_opt_t defaults;
  const hssl_ctx_opt_t& o = opt ? *opt : defaults;
  auto* c = new hssl_ctx_s;
  c->endpoint = o.endpoint == HSSL_SERVER ? HSSL_SERVER : HSSL_CLIENT;
  // A verify_peer value that is neither of these two becomes HSSL_VERIFY_REQUIRED, so an unknown
  // number leads to the strictest mode.
  const bool known_mode = o.verify_peer == HSSL_VERIFY_NONE || o.verify_peer == HSSL_VERIFY_OPTIONAL;
  c->verify = known_mode ? o.verify_peer : int16_t{HSSL_VERIFY_REQUIRED};
  c->authmode = c->verify == HSSL_VERIFY_NONE ? AUTH_NONE : c->verify == HSSL_VERIFY_OPTIONAL ? AUTH_OPTIONAL : AUTH_REQUIRED;
  c->servername_cb = o.servername_cb;
  c->servername_userdata = o.servername_userdata;
  if (!build_context(c, o)) {
    delete c;
    ERR_clear_error();
    return nullptr;
  }
  return c;
}

void hssl_ctx_free(hssl_ctx_t ctx) { delete ctx; }

hssl_t hssl_new(hssl_ctx_t ctx, int fd) {
  if (!ctx || fd < 0) return nullptr;
  auto* s = new hssl_s;
  s->fd = fd;
  s->ctx = s->active = ctx;
  s->ssl = SSL_new(ctx->ctx);
  BIO* bio = s->ssl ? BIO_new(socket_bio_method()) : nullptr;
  if (!bio) {
    log_line(0, "ssl_setup failed", take_error());
    delete s;
    return nullptr;
  }
  BIO_set_data(bio, s);
  // The same BIO serves both directions, and the SSL object takes over its single reference. The
  // two pointers set around this call let the BIO and the callbacks find the connection, so both
  // must be in place before the handshake.
  SSL_set_bio(s->ssl, bio, bio);
  SSL_set_app_data(s->ssl, s);
  if (ctx->endpoint == HSSL_SERVER) {
    SSL_set_accept_state(s->ssl);
  } else {
    SSL_set_connect_state(s->ssl);
  }
  return s;
}

void hssl_free(hssl_t ssl) { delete ssl; }

int hssl_close_notify(hssl_t ssl) {
  // Before the handshake has finished, or after it failed, there is no session to end and nothing
  // is sent.
  if (!ssl || ssl->state != 1) return -1;
  ERR_clear_error();
  const int r = SSL_shutdown(ssl->ssl);
  ERR_clear_error();
  // SSL_shutdown gives 0 when the notice went out but the peer's has not come, and 1 when both are
  // done. Either is a success here; the peer's notice is not waited for.
  return r >= 0 ? 0 : -1;
}

int hssl_connect(hssl_t ssl) { return handshake(ssl, true); }
int hssl_accept(hssl_t ssl) { return handshake(ssl, false); }

int hssl_read(hssl_t ssl, void* buf, int len) {
  // A read of length 0 is refused, since a return of 0 would look like the end of the stream. A
  // write of length 0 returns 0 without reaching SSL_write, whose result for it is undefined.
  if (!ssl || !buf || len <= 0) {
    errno = ECONNABORTED;
    return -1;
  }
  return record_io(ssl, buf, len, true);
}

int hssl_write(hssl_t ssl, const void* buf, int len) {
  if (!ssl || !buf || len < 0) {
    errno = ECONNABORTED;
    return -1;
  }
  if (len == 0) return 0;
  return record_io(ssl, const_cast<void*>(buf), len, false);
}

int hssl_pending(hssl_t ssl) { return ssl && ssl->state == 1 ? SSL_pending(ssl->ssl) : 0; }

int hssl_set_sni_hostname(hssl_t ssl, const char* hostname) {
  if (!ssl || !hostname) return -1;
  ERR_clear_error();
  // The first call sets the name sent to the server, the second the name the certificate is
  // checked against. Both have to precede the handshake, which refuses a verifying client without
  // a name.
  if (SSL_set_tlsext_host_name(ssl->ssl, hostname) != 1 || SSL_set1_host(ssl->ssl, hostname) != 1) {
    ssl->last_error = take_error();
    log_line(1, "ssl_set_hostname failed", ssl->last_error);
    return -1;
  }
  ssl->sni = hostname;
  ssl->has_sni = true;
  return 0;
}

const char* hssl_get_sni_hostname(hssl_t ssl) { return ssl && ssl->has_sni ? ssl->sni.c_str() : nullptr; }

int hssl_get_peer_cert_der(hssl_t ssl, const unsigned char** der, size_t* len) {
  if (!ssl || !der || !len) return -1;
  // Covers connections where on_verify_chain did not run, such as a resumed session. The pointer
  // handed out belongs to the connection and is valid until hssl_free.
  copy_leaf(ssl, SSL_get0_peer_certificate(ssl->ssl));
  if (ssl->peer_der.empty()) return -1;
  *der = ssl->peer_der.data();
  *len = ssl->peer_der.size();
  return 0;
}

uint32_t hssl_get_verify_result(hssl_t ssl) {
  // While the handshake is still going the result is 0, even if flags were already gathered.
  if (!ssl || ssl->state == 0) return 0;
  uint32_t bits = bits_from_flags(ssl->flags, ssl->leaf_self_signed && ssl->chain_len == 1);
  // A client stopped for lack of a host name never saw a certificate and has no flags, so this bit
  // keeps its result from reading as a clean verification.
  if (ssl->last_error == HSSL_ERR_VERIFICATION_WITHOUT_HOSTNAME) bits |= HSSL_VERIFY_OTHER;
  return bits;
}

long hssl_get_last_error(hssl_t ssl) { return ssl ? ssl->last_error : 0; }
unsigned hssl_get_ticket_count(hssl_t ssl) { return ssl ? ssl->tickets : 0; }
bool hssl_session_reused(hssl_t ssl) { return ssl && ssl->state == 1 && SSL_session_reused(ssl->ssl) == 1; }
hssl_ctx_t hssl_get_active_ctx(hssl_t ssl) { return ssl ? ssl->active : nullptr; }
