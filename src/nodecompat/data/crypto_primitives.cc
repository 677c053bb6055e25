/*
 * Runs hashing, HMAC, key derivation, random generation and AES-GCM decryption through OpenSSL and
 * hands back plain byte vectors. Digests, HMAC and PBKDF2 share one name resolver, so they accept
 * the same hash spellings and reject unknown ones with the same message. One-shot HMAC is built on
 * the incremental context: a factory creates it, update feeds it and finish reads the result. When
 * an operation fails inside OpenSSL, a single helper takes the error code, empties the queue and
 * throws std::runtime_error.
 */
#include "nodecompat/data/crypto_primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <stdexcept>

namespace NodeCompat {

namespace {

// Doubles as the allow list for resolve_hash and as the order supported_hashes reports. Entries
// must be lower case without separators, because names are compared after that normalization. A
// digest OpenSSL knows but this list lacks is refused.
constexpr const char* kHashCandidates[] = {"md5", "sha1", "sha224", "sha256", "sha384", "sha512"};

// "<operation> failed (OpenSSL <first queued error code>)"; empties the error queue.
[[noreturn]] void throw_library_failure(std::string_view operation) {
  // Takes the oldest queued code, so it has to run before the queue is cleared. With nothing
  // queued the code is 0 and the message ends in "OpenSSL 0".
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  throw std::runtime_error(std::string(operation) + " failed (OpenSSL " + std::to_string(code) + ")");
}

// Callers run this before their first OpenSSL call that depends on the backend; any status other
// than 0 stops the operation with that status in the message.
void require_backend(std::string_view operation) {
  const int status = ensure_crypto_initialized();
  if (status != 0) {
    throw std::runtime_error(std::string(operation) + " failed (crypto backend unavailable, status " +
                             std::to_string(status) + ")");
  }
}

// SHA-256, sha_256 and Sha256 all name SHA-256.
const EVP_MD* resolve_hash(std::string_view name) {
  std::string normal;
  // Drops '-' and '_' and lowers ASCII letters only, independent of locale. "SHA-512" becomes
  // "sha512" and is found, while "SHA-512/256" becomes "sha512/256" and is not.
  for (const char c : name) {
    if (c == '-' || c == '_') continue;
    normal += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  const EVP_MD* md = nullptr;
  if (std::find(std::begin(kHashCandidates), std::end(kHashCandidates), normal) != std::end(kHashCandidates)) {
    md = EVP_get_digestbyname(normal.c_str());
  }
  // Reached both for a name outside the list and for a listed hash this OpenSSL build does not
  // provide. The message quotes the caller's spelling, not the normalized one.
  if (!md) throw std::runtime_error("Digest method not supported: " + std::string(name));
  return md;
}

// Guards the casts to the int lengths some OpenSSL calls take: a size of 2147483648 would no
// longer fit, so it throws instead of wrapping.
int checked_int(size_t size, std::string_view operation) {
  if (size > static_cast<size_t>(INT_MAX)) throw std::runtime_error(std::string(operation) + " input is too large");
  return static_cast<int>(size);
}

EVP_MAC* hmac_algorithm() {
  // Fetched once and kept for the life of the process. The static stores whatever the first fetch
  // returns, so hmac() checks the backend before coming here.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::vector<std::string> supported_hashes() {
  std::vector<std::string> names;
  for (const char* name : kHashCandidates) {
    if (EVP_get_digestbyname(name)) names.emplace_back(name);
  }
  return names;
}

CryptoBytes crypto_digest(std::string_view algorithm, CryptoSpan data) {
  const EVP_MD* md = resolve_hash(algorithm);
  // Sized from the digest itself, for example 32 bytes for sha256, because EVP_Digest writes
  // without being told the buffer's capacity.
  CryptoBytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1) throw_library_failure("digest");
  out.resize(size);
  return out;
}

CryptoBytes crypto_hmac(std::string_view algorithm, CryptoSpan key, CryptoSpan data) {
  auto context = CryptoDigestContext::hmac(algorithm, key);
  context->update(data);
  return context->finish();
}

CryptoBytes crypto_pbkdf2(CryptoSpan password, CryptoSpan salt, uint32_t iterations, uint64_t key_length,
                          std::string_view algorithm) {
  const EVP_MD* md = resolve_hash(algorithm);
  // The checks run in a fixed order, hash name, iterations, then length, so a zero-length request
  // with a bad name or zero iterations still fails instead of returning empty bytes.
  if (iterations == 0) throw std::runtime_error("iterations must be greater than zero");
  if (key_length > UINT32_MAX) throw std::runtime_error("derived key is too large");
  require_backend("PBKDF2");
  CryptoBytes out(key_length);
  if (key_length == 0) return out;
  // Both values are cast to int below, so they must not exceed INT_MAX even though the parameter
  // types allow more.
  if (iterations > INT_MAX || key_length > INT_MAX) throw std::runtime_error("derived key is too large");
  const int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), checked_int(password.size(), "PBKDF2"),
                                   salt.data(), checked_int(salt.size(), "PBKDF2"), static_cast<int>(iterations), md,
                                   static_cast<int>(key_length), out.data());
  if (ok != 1) throw_library_failure("PBKDF2");
  return out;
}

void crypto_random_fill(std::span<uint8_t> out) {
  if (out.empty()) return;
  require_backend("secure random generation");
  // RAND_bytes takes an int count, so large buffers are filled in steps of 2^30 bytes. A request
  // of 2.5 GiB makes three calls: 1 GiB, 1 GiB and 0.5 GiB.
  constexpr size_t kStep = size_t{1} << 30;
  for (size_t done = 0; done < out.size(); done += kStep) {
    const size_t n = std::min(kStep, out.size() - done);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) throw_library_failure("secure random generation");
  }
}

CryptoBytes crypto_random(size_t size) {
  CryptoBytes out(size);
  crypto_random_fill(out);
  return out;
}

bool crypto_timing_safe_equal(CryptoSpan a, CryptoSpan b) {
  // Lengths are compared openly and a mismatch throws; only the contents go through CRYPTO_memcmp,
  // whose running time does not depend on where the bytes differ.
  if (a.size() != b.size()) throw std::runtime_error("Input buffers must have the same byte length");
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

CryptoBytes crypto_aes_gcm_decrypt(CryptoSpan key, CryptoSpan iv, CryptoSpan ciphertext, CryptoSpan tag) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                             : key.size() == 32 ? EVP_aes_256_gcm()
                                                : nullptr;
  if (!cipher) throw std::runtime_error("AES-GCM key must be 16, 24, or 32 bytes");
  // 12 bytes is OpenSSL's default GCM nonce length, so the init call below needs no separate
  // control to set it.
  if (iv.size() != 12) throw std::runtime_error("AES-GCM iv must be 12 bytes");
  if (tag.size() < 12 || tag.size() > 16) throw std::runtime_error("AES-GCM tag must be 12-16 bytes");
  constexpr const char* kDecrypt = "AES-GCM authenticated decryption";
  require_backend(kDecrypt);
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> c(EVP_CIPHER_CTX_new());
  if (!c || EVP_DecryptInit_ex(c.get(), cipher, nullptr, key.data(), iv.data()) != 1) {
    throw_library_failure("AES-GCM setkey");
  }
  // GCM plaintext is as long as the ciphertext; the 16 extra bytes are headroom that the final
  // resize cuts off again.
  CryptoBytes out(ciphertext.size() + 16);
  int written = 0;
  int final_written = 0;
  auto* tag_bytes = const_cast<uint8_t*>(tag.data());
  // The short-circuit order matters: the expected tag is set, the data is decrypted, and only
  // EVP_DecryptFinal_ex checks the tag. Until that returns 1, the bytes in `out` are
  // unauthenticated and must not leave this function.
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag_bytes) != 1 ||
      EVP_DecryptUpdate(c.get(), out.data(), &written, ciphertext.data(), checked_int(ciphertext.size(), kDecrypt)) !=
          1 ||
      EVP_DecryptFinal_ex(c.get(), out.data() + written, &final_written) != 1) {
    std::fill(out.begin(), out.end(), 0);  // no unauthenticated plaintext stays behind
    throw_library_failure(kDecrypt);
  }
  out.resize(static_cast<size_t>(written + final_written));
  return out;
}

// ---- incremental contexts -------------------------------------------------------------

struct CryptoDigestContext::Impl {
  // A context returned by a factory has exactly one of these set, and a null `md` is how the
  // methods recognize an HMAC. Both free functions accept null, so a half-built Impl is also
  // released correctly when a factory throws.
  EVP_MD_CTX* md = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  ~Impl() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(mac);
  }
};

CryptoDigestContext::CryptoDigestContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CryptoDigestContext::~CryptoDigestContext() = default;

std::unique_ptr<CryptoDigestContext> CryptoDigestContext::hash(std::string_view algorithm) {
  const EVP_MD* md = resolve_hash(algorithm);
  auto impl = std::make_unique<Impl>();
  impl->md = EVP_MD_CTX_new();
  if (!impl->md || EVP_DigestInit_ex(impl->md, md, nullptr) != 1) throw_library_failure("digest");
  return std::unique_ptr<CryptoDigestContext>(new CryptoDigestContext(std::move(impl)));
}

std::unique_ptr<CryptoDigestContext> CryptoDigestContext::hmac(std::string_view algorithm, CryptoSpan key) {
  const EVP_MD* md = resolve_hash(algorithm);
  require_backend("HMAC");
  // An empty key and a single zero byte give the same MAC; the library wants a key.
  static constexpr uint8_t kZero[1] = {0};
  if (key.empty()) key = CryptoSpan(kZero, 1);
  auto impl = std::make_unique<Impl>();
  impl->mac = EVP_MAC_CTX_new(hmac_algorithm());
  // The parameter constructor wants a non-const char*, hence the cast. Length 0 makes it measure
  // the string itself.
  char* digest_name = const_cast<char*>(EVP_MD_get0_name(md));
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  if (!impl->mac || EVP_MAC_init(impl->mac, key.data(), key.size(), params) != 1) throw_library_failure("HMAC");
  return std::unique_ptr<CryptoDigestContext>(new CryptoDigestContext(std::move(impl)));
}

void CryptoDigestContext::update(CryptoSpan data) {
  // An empty chunk changes no state, and its span may carry a null pointer, so it never reaches
  // OpenSSL.
  if (data.empty()) return;
  if (impl_->md) {
    if (EVP_DigestUpdate(impl_->md, data.data(), data.size()) != 1) throw_library_failure("digest");
  } else if (EVP_MAC_update(impl_->mac, data.data(), data.size()) != 1) {
    throw_library_failure("HMAC");
  }
}

// Starts from the largest digest size and shrinks to the length OpenSSL reports. Finalizing ends
// the computation, so no update may follow; take a copy() first if the running state is still
// needed.
CryptoBytes CryptoDigestContext::finish() {
  CryptoBytes out(EVP_MAX_MD_SIZE);
  if (impl_->md) {
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(impl_->md, out.data(), &size) != 1) throw_library_failure("digest");
    out.resize(size);
  } else {
    size_t size = 0;
    if (EVP_MAC_final(impl_->mac, out.data(), &size, out.size()) != 1) throw_library_failure("HMAC");
    out.resize(size);
  }
  return out;
}

std::unique_ptr<CryptoDigestContext> CryptoDigestContext::copy() const {
  auto impl = std::make_unique<Impl>();
  // EVP_MD_CTX_copy_ex needs an allocated destination, whereas EVP_MAC_CTX_dup allocates its own.
  // The source is left as it was, so both contexts can go on separately.
  if (impl_->md) {
    impl->md = EVP_MD_CTX_new();
    if (!impl->md || EVP_MD_CTX_copy_ex(impl->md, impl_->md) != 1) throw_library_failure("digest");
  } else {
    impl->mac = EVP_MAC_CTX_dup(impl_->mac);
    if (!impl->mac) throw_library_failure("HMAC");
  }
  return std::unique_ptr<CryptoDigestContext>(new CryptoDigestContext(std::move(impl)));
}

}  // namespace NodeCompat
