// TLS contexts of client requests and servers, and the report of a TLS peer: verification
// in Node's codes and texts, and the certificate's names, dates, serial and fingerprints.

#include "nodecompat/http_mgr/http_tls.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "nodecompat/core/ascii_case.h"
#include "nodecompat/trust/process_ca_bundle.h"

namespace NodeCompat {

namespace {

// Turns PEM texts and options into SSL contexts, and a connected peer's certificate into plain
// strings. A client request looks in its owner's cache before a context is built; a server stores
// its SNI contexts first, since the main context gets the runtime as callback data and
// select_sni_context finds them there by name. For the peer, make_http_tls_info takes the DER
// bytes, server name and verify bits off the socket, and make_http_tls_info_from works on those
// values alone. The codes from verify_result_code are matched as text by verify_error_message, so
// a new code needs a line in both.
struct OidName {
  const char* oid;
  const char* name;
};

// Attribute names as Node's certificate objects show them (not OpenSSL's short names).
constexpr OidName kAttributeNames[] = {
    {"2.5.4.3", "CN"},
    {"2.5.4.4", "SN"},
    {"2.5.4.6", "C"},
    {"2.5.4.42", "GN"},
    {"2.5.4.7", "L"},
    {"2.5.4.43", "initials"},
    {"2.5.4.8", "ST"},
    {"2.5.4.44", "generationQualifier"},
    {"2.5.4.10", "O"},
    {"2.5.4.12", "title"},
    {"2.5.4.11", "OU"},
    {"2.5.4.46", "dnQualifier"},
    {"1.2.840.113549.1.9.1", "emailAddress"},
    {"2.5.4.65", "pseudonym"},
    {"2.5.4.5", "serialNumber"},
    {"0.9.2342.19200300.100.1.1", "uid"},
    {"2.5.4.16", "postalAddress"},
    {"0.9.2342.19200300.100.1.25", "DC"},
    {"2.5.4.17", "postalCode"},
    {"2.5.4.45", "uniqueIdentifier"},
};

// Gives label and value pairs in the certificate's own order. A repeated attribute, such as two OU
// entries, stays as two pairs, which a map would lose. A null name gives an empty list.
std::vector<std::pair<std::string, std::string>> read_distinguished_name(const X509_NAME* name) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!name) return out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    if (!value || ASN1_STRING_length(value) <= 0) continue;
    char dotted[128];
    // The last argument 1 asks for the dotted number even where OpenSSL knows a name, because the
    // table is searched by number. An attribute that isn't in the table keeps its number as its
    // label.
    const int n = OBJ_obj2txt(dotted, sizeof dotted, X509_NAME_ENTRY_get_object(entry), 1);
    // OBJ_obj2txt returns the length the full text needs, so a result of 128 or more means the
    // text was cut; such an entry is left out rather than shown under a shortened number.
    if (n <= 0 || n >= static_cast<int>(sizeof dotted)) continue;
    std::string label = dotted;
    for (const OidName& known : kAttributeNames) {
      if (label == known.oid) {
        label = known.name;
        break;
      }
    }
    out.emplace_back(label, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                        static_cast<size_t>(ASN1_STRING_length(value))));
  }
  return out;
}

std::string format_subject_alt_names(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return {};
  std::string out;
  auto add = [&](const std::string& text) {
    if (!out.empty()) out += ", ";
    out += text;
  };
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    const ASN1_STRING* text = nullptr;
    const char* prefix = nullptr;
    switch (name->type) {
      case GEN_EMAIL:
        text = name->d.rfc822Name;
        prefix = "email:";
        break;
      case GEN_DNS:
        text = name->d.dNSName;
        prefix = "DNS:";
        break;
      case GEN_URI:
        text = name->d.uniformResourceIdentifier;
        prefix = "URI:";
        break;
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* ip = name->d.iPAddress;
        const unsigned char* b = ASN1_STRING_get0_data(ip);
        char buf[64];
        if (ASN1_STRING_length(ip) == 4) {
          std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
          add(std::string("IP Address:") + buf);
        } else if (ASN1_STRING_length(ip) == 16) {
          std::string groups;
          for (int g = 0; g < 8; ++g) {
            // Each group is two bytes, high byte first, without leading zeros: 0x0d and 0xb8 give
            // "db8". Runs of zero groups are not shortened, so the loopback address reads
            // "0:0:0:0:0:0:0:1".
            std::snprintf(buf, sizeof buf, "%x", (b[2 * g] << 8) | b[2 * g + 1]);
            if (g > 0) groups += ':';
            groups += buf;
          }
          add("IP Address:" + groups);
        }
        // Addresses were added above, so this goes straight to the next name; an address of
        // neither 4 nor 16 bytes adds nothing.
        continue;
      }
      default:
        continue;
    }
    if (!text || ASN1_STRING_length(text) <= 0) continue;
    add(prefix + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                             static_cast<size_t>(ASN1_STRING_length(text))));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string format_asn1_time(const ASN1_TIME* time) {
  std::tm tm{};
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return {};
  // std::tm counts years from 1900 and months from 0, while format_certificate_time takes the
  // calendar year and months 1 to 12.
  return format_certificate_time(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Upper-case hex without separators: bytes 00 8F 1A give "8F1A", and a single 00 gives "00". The
// skip loop compares skip + 1 with the length because length - 1 would wrap around for an empty
// serial.
std::string serial_text(X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (!serial) return {};
  const unsigned char* bytes = ASN1_STRING_get0_data(serial);
  size_t length = static_cast<size_t>(ASN1_STRING_length(serial));
  // Leading zero bytes are left out; the last byte always stays.
  size_t skip = 0;
  while (skip + 1 < length && bytes[skip] == 0) ++skip;
  if (length == 0) return "00";
  return hex_bytes(bytes + skip, length - skip, false);
}

// inet_pton returns 1 only for a complete address, and 16 bytes hold either family. An IPv6
// address in square brackets counts as a host name here.
bool looks_like_ip(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// A client may have no certificate, but a certificate without its key, or the reverse, gives null;
// a server needs both. Empty texts are passed on as null pointers, and a verify mode other than 1
// or 2 becomes 0. Null is also the result when the library cannot build the context.
HttpSslContextPtr make_http_ssl_context(const std::string& cert, const std::string& key, const std::string& ca,
                                        int verifyMode, int endpoint,
                                        hssl_ctx_t (*servernameCallback)(const char*, void*), void* callbackData) {
  if (endpoint == HSSL_CLIENT) {
    if (cert.empty() != key.empty()) return nullptr;
  } else if (cert.empty() || key.empty()) {
    return nullptr;
  }
  hssl_ctx_opt_t opt;
  opt.crt_pem = cert.empty() ? nullptr : cert.c_str();
  opt.key_pem = key.empty() ? nullptr : key.c_str();
  opt.ca_pem = ca.empty() ? nullptr : ca.c_str();
  opt.verify_peer = static_cast<int16_t>(verifyMode == 1 || verifyMode == 2 ? verifyMode : 0);
  opt.endpoint = static_cast<int16_t>(endpoint);
  opt.servername_cb = servernameCallback;
  opt.servername_userdata = callbackData;
  hssl_ctx_t ctx = hssl_ctx_new(&opt);
  if (!ctx) return nullptr;
  return std::make_shared<HttpSslContext>(ctx);
}

// With rejectUnauthorized the mode is 1 whatever the name; without it, a server name gives 2 and
// an empty one gives 0.
int client_verify_mode(bool rejectUnauthorized, const std::string& servername) {
  return rejectUnauthorized ? 1 : servername.empty() ? 0 : 2;
}

// The length prefixes keep the parts apart: without them, "ab" with "c" and "a" with "bc" would
// make the same key and share a context.
std::string make_tls_context_key(int verifyMode, const std::string& cert, const std::string& key,
                                 const std::string& ca) {
  std::string out = std::to_string(verifyMode) + "|";
  append_length_prefixed(out, cert);
  append_length_prefixed(out, key);
  append_length_prefixed(out, ca);
  return out;
}

// Requests of one owner with equal mode, certificate, key and CA share one context. The server
// name is not part of the key, as it affects the context only through the mode. A request that
// isn't https succeeds with its context untouched.
bool acquire_client_tls_context(RequestEntry& request) {
  if (!request.https) return true;
  const int mode = client_verify_mode(request.rejectUnauthorized, request.servername);
  const std::string cacheKey = make_tls_context_key(mode, request.cert, request.key, request.ca);
  // The lookup creates an empty cache for an owner that has none, which the failure path below has
  // to remove again.
  auto& cache = http_registry().client_tls_context_cache[request.owner];
  if (auto it = cache.find(cacheKey); it != cache.end()) {
    request.tlsContext = it->second;
    return true;
  }
  // An empty bundle means the system roots (the context falls back to them), never an empty
  // trust store.
  const std::string& ca = request.ca.empty() ? process_ca_bundle() : request.ca;
  HttpSslContextPtr context = make_http_ssl_context(request.cert, request.key, ca, mode, HSSL_CLIENT);
  if (!context) {
    // After this erase the cache reference dangles, so nothing may use it before the return. A
    // cache that holds other contexts stays.
    if (cache.empty()) http_registry().client_tls_context_cache.erase(request.owner);
    return false;
  }
  // The cache takes its copy before the move below empties the local pointer.
  cache.emplace(cacheKey, context);
  request.tlsContext = std::move(context);
  return true;
}

// Without https this succeeds and builds nothing. The runtime is filled step by step, so a false
// return can leave tls set and some SNI contexts stored.
bool setup_server_tls(HttpServerRuntime* runtime, const HttpServerOptions& options) {
  if (!runtime) return false;
  runtime->tls = options.https;
  if (!options.https) return true;
  // Without requestCert the mode is 0 even when rejectUnauthorized is set; with it,
  // rejectUnauthorized chooses between 1 and 2. The SNI contexts and the main one all get this
  // mode.
  const int mode = !options.requestCert ? 0 : options.rejectUnauthorized ? 1 : 2;
  runtime->requestPeerCertificate = mode != 0;
  for (const SniContextEntry& entry : options.sniContexts) {
    std::string name = entry.servername;
    to_lower_ascii(name);
    // Names are compared in lower case, so entries "Foo" and "foo" count as duplicates and fail
    // the setup, as does an empty name.
    if (name.empty() || runtime->sniContexts.count(name) != 0) return false;
    HttpSslContextPtr context = make_http_ssl_context(entry.cert, entry.key, entry.ca, mode, HSSL_SERVER);
    if (!context) return false;
    runtime->sniContexts.emplace(std::move(name), std::move(context));
  }
  // The callback is set only when there are SNI contexts to choose from. It receives the raw
  // runtime pointer, so the runtime must outlive every handshake made with this context.
  runtime->tlsContext =
      make_http_ssl_context(options.cert, options.key, options.ca, mode, HSSL_SERVER,
                            runtime->sniContexts.empty() ? nullptr : select_sni_context, runtime);
  return runtime->tlsContext != nullptr;
}

// Lower-cases the name because setup_server_tls stores lower-case keys. The match is exact: an
// entry with a wildcard is found only by that literal text. Null means no context of its own for
// this name; the handle returned still belongs to the runtime's map.
hssl_ctx_t select_sni_context(const char* name, void* data) {
  auto* runtime = static_cast<HttpServerRuntime*>(data);
  if (!name || !runtime) return nullptr;
  std::string lower = name;
  to_lower_ascii(lower);
  auto it = runtime->sniContexts.find(lower);
  return it == runtime->sniContexts.end() || !it->second ? nullptr : it->second->get();
}

// Bytes 0A FF give "0A:FF" with separators, as fingerprints use, and "0AFF" without, as serials
// do. Three characters reserved per byte cover both forms.
std::string hex_bytes(const unsigned char* bytes, size_t length, bool separators) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    if (separators && i > 0) out += ':';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string certificate_fingerprint(const char* digest, const std::string& der) {
  const EVP_MD* md = EVP_get_digestbyname(digest);
  if (!md || der.empty()) return {};
  const int size = EVP_MD_get_size(md);
  // Checked before hashing, so that the digest fits the EVP_MAX_MD_SIZE buffer below.
  if (size < 1 || size > 64) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(der.data(), der.size(), out, &length, md, nullptr) != 1) return {};
  return hex_bytes(out, length, true);
}

// The day is padded with a space and the time with zeros: 2030, 1, 5, 3, 4, 9 gives "Jan  5
// 03:04:09 2030 GMT". A month outside 1 to 12 gives an empty string, as it would index past the
// table.
std::string format_certificate_time(int year, int month, int day, int hour, int minute, int second) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (month < 1 || month > 12) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d %d GMT", kMonths[month - 1], day, hour, minute, second, year);
  return buf;
}

// The raw bytes and fingerprints need no parsing, so they are set first and remain when the DER
// cannot be decoded. Thus `present` says that the peer sent a certificate, not that its fields
// could be read.
void fill_peer_certificate(HttpPeerCertificate& out, const std::string& der) {
  out.present = true;
  out.raw = der;
  out.fingerprint = certificate_fingerprint("SHA1", der);
  out.fingerprint256 = certificate_fingerprint("SHA256", der);
  if (ensure_crypto_initialized() != 0) return;
  // d2i_X509 moves the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return;
  out.subject = read_distinguished_name(X509_get_subject_name(cert));
  out.issuer = read_distinguished_name(X509_get_issuer_name(cert));
  out.valid_from = format_asn1_time(X509_get0_notBefore(cert));
  out.valid_to = format_asn1_time(X509_get0_notAfter(cert));
  out.subjectaltname = format_subject_alt_names(cert);
  out.serialNumber = serial_text(cert);
  // The names and times read above point into the certificate; every field holds its own string by
  // now, so it can be freed.
  X509_free(cert);
}

std::shared_ptr<HttpTlsInfo> make_http_tls_info_from(const std::string& der, uint32_t verifyBits, bool verify,
                                                     const std::string& servername) {
  auto info = std::make_shared<HttpTlsInfo>();
  info->encrypted = true;
  info->servername = servername;
  if (!der.empty()) fill_peer_certificate(info->peerCertificate, der);
  if (verify) {
    const bool present = info->peerCertificate.present;
    // No certificate means not authorized even with zero verify bits, and then the code is fixed
    // rather than taken from the bits. A present certificate with zero bits is authorized with an
    // empty error. Without `verify`, neither field is touched.
    info->authorized = verifyBits == 0 && present;
    info->authorizationError = present ? verify_result_code(verifyBits) : "UNABLE_TO_GET_ISSUER_CERT";
  }
  return info;
}

// Without an SSL handle the report says only that the connection is encrypted. When the peer's
// certificate can't be had, the bytes stay empty, which the next step treats as no certificate.
std::shared_ptr<HttpTlsInfo> make_http_tls_info(hio_t* io, bool verify) {
  hssl_t ssl = io ? hio_get_ssl(io) : nullptr;
  if (!ssl) {
    auto info = std::make_shared<HttpTlsInfo>();
    info->encrypted = true;
    return info;
  }
  const char* sni = hssl_get_sni_hostname(ssl);
  const unsigned char* der = nullptr;
  size_t length = 0;
  std::string bytes;
  if (hssl_get_peer_cert_der(ssl, &der, &length) == 0 && der && length > 0) {
    bytes.assign(reinterpret_cast<const char*>(der), length);
  }
  return make_http_tls_info_from(bytes, hssl_get_verify_result(ssl), verify, sni ? sni : "");
}

// Several bits may be set, but one code is reported, so the order of the tests is the priority:
// self-signed and expired together give DEPTH_ZERO_SELF_SIGNED_CERT.
std::string verify_result_code(uint32_t bits) {
  if (bits == 0) return {};
  if (bits & HSSL_VERIFY_SELF_SIGNED) return "DEPTH_ZERO_SELF_SIGNED_CERT";
  if (bits & HSSL_VERIFY_UNTRUSTED) return "UNABLE_TO_VERIFY_LEAF_SIGNATURE";
  if (bits & HSSL_VERIFY_EXPIRED) return "CERT_HAS_EXPIRED";
  if (bits & HSSL_VERIFY_REVOKED) return "CERT_REVOKED";
  if (bits & HSSL_VERIFY_PURPOSE) return "INVALID_PURPOSE";
  // A name mismatch is reported only when none of the problems above is present. Bits with no test
  // of their own give CERT_UNTRUSTED, unless the mismatch bit is set with them.
  if (!(bits & HSSL_VERIFY_NAME_MISMATCH)) return "CERT_UNTRUSTED";
  return "ERR_TLS_CERT_ALTNAME_INVALID";
}

// The host and info matter only for a name mismatch; a null info then leaves the list of names off
// the end. A code without a text here comes back unchanged.
std::string verify_error_message(const std::string& code, const HttpTlsInfo* info, const std::string& host) {
  if (code == "DEPTH_ZERO_SELF_SIGNED_CERT") return "self-signed certificate";
  if (code == "UNABLE_TO_VERIFY_LEAF_SIGNATURE") return "unable to verify the first certificate";
  if (code == "CERT_HAS_EXPIRED") return "certificate has expired";
  if (code == "CERT_REVOKED") return "certificate revoked";
  if (code == "INVALID_PURPOSE") return "unsupported certificate purpose";
  if (code == "CERT_UNTRUSTED") return "certificate not trusted";
  if (code == "UNABLE_TO_GET_ISSUER_CERT") return "unable to get issuer certificate";
  if (code == "ERR_TLS_CERT_ALTNAME_INVALID") {
    std::string out = "Hostname/IP does not match certificate's altnames: ";
    if (!host.empty() && looks_like_ip(host)) {
      out += "IP: " + host + " is not in the cert's list: ";
    } else {
      out += "Host: " + host + ". is not in the cert's altnames: ";
    }
    if (info) out += info->peerCertificate.subjectaltname;
    return out;
  }
  return code;
}

}  // namespace NodeCompat
