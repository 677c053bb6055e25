/*
 * Builds the PEM text of the process's trust anchors and starts the crypto library at most once.
 * The bundle joins two sources: the file named by NODE_EXTRA_CA_CERTS, read first because without
 * a certificate marker in it nothing is built, and the system store, decoded and re-encoded one
 * certificate at a time. The shared results sit in function-local statics, so a later change of
 * the environment does not reach process_ca_bundle.
 */
#include "nodecompat/trust/process_ca_bundle.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "evlib/hssl.h"

namespace NodeCompat {

namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN CERTIFICATE-----";
constexpr size_t kLineWidth = 64;

// The whole file, read as bytes; "" when it cannot be opened.
std::string read_whole(const char* path) {
  std::string text;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), std::fclose);
  if (!file) return text;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) text.append(chunk, n);
  return text;
}

void end_line(std::string& text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
}

}  // namespace

int ensure_crypto_initialized() {
  static std::once_flag once;
  static int status = kCryptoUnavailable;
  std::call_once(once, [] { status = hssl_crypto_init() == 0 ? 0 : kCryptoUnavailable; });
  return status;
}

std::string der_to_pem(const uint8_t* der, size_t len) {
  // The limit, 1610612733, keeps the encoded size within int: that length gives 4 * 536870911 =
  // 2147483644, just under INT32_MAX.
  if (!der || len == 0 || len > static_cast<size_t>(INT32_MAX / 4 * 3)) return {};
  const size_t size = 4 * ((len + 2) / 3);
  // EVP_EncodeBlock also writes a terminating NUL that its result does not count; the spare byte
  // takes it and the resize below drops it.
  std::string base64(size + 1, '\0');
  if (EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der, static_cast<int>(len)) !=
      static_cast<int>(size)) {
    return {};
  }
  base64.resize(size);
  std::string pem;
  pem.reserve(size + size / kLineWidth + 64);
  pem.append(kBeginMarker).append("\n");
  // 100 bytes encode to 136 characters, so lines of 64, 64 and 8: append stops at the end of
  // base64.
  for (size_t at = 0; at < size; at += kLineWidth) pem.append(base64, at, kLineWidth).append("\n");
  pem.append("-----END CERTIFICATE-----\n");
  return pem;
}

std::string system_store_pem() {
  std::string pem;
  const std::string text = read_whole(hssl_system_trust_path().c_str());
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  while (X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len > 0) pem += der_to_pem(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(cert);
  }
  // The loop ends on a failed read, which leaves an entry in OpenSSL's error queue even at the
  // plain end of the input; a later call on this thread could be blamed for it.
  ERR_clear_error();
  return pem;
}

std::string build_process_ca_bundle() {
  const char* value = std::getenv("NODE_EXTRA_CA_CERTS");
  const std::string extra = value && *value ? read_whole(value) : std::string();
  if (extra.size() < kBeginMarker.size() || extra.find(kBeginMarker) == std::string::npos) return {};
  std::string bundle = system_store_pem();
  end_line(bundle);
  bundle += extra;
  end_line(bundle);
  return bundle;
}

const std::string& process_ca_bundle() {
  static const std::string bundle = build_process_ca_bundle();
  return bundle;
}

}  // namespace NodeCompat
