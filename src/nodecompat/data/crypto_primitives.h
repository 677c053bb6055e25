#pragma once

// The cryptographic operations behind the crypto module, over OpenSSL: digests, HMAC,
// PBKDF2, random bytes, constant-time comparison and AES-GCM decryption. No engine
// values; every failure is a std::runtime_error carrying the script-facing message.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nodecompat/trust/process_ca_bundle.h"

namespace NodeCompat {

using CryptoBytes = std::vector<uint8_t>;
using CryptoSpan = std::span<const uint8_t>;


// The supported hash names in their fixed order ("md5" ... "sha512"), those the library has.
std::vector<std::string> supported_hashes();

CryptoBytes crypto_digest(std::string_view algorithm, CryptoSpan data);
CryptoBytes crypto_hmac(std::string_view algorithm, CryptoSpan key, CryptoSpan data);
CryptoBytes crypto_pbkdf2(CryptoSpan password, CryptoSpan salt, uint32_t iterations, uint64_t key_length,
                          std::string_view algorithm);
CryptoBytes crypto_random(size_t size);
// Fills `out` with random bytes.
void crypto_random_fill(std::span<uint8_t> out);
// Throws "Input buffers must have the same byte length" when the sizes differ.
bool crypto_timing_safe_equal(CryptoSpan a, CryptoSpan b);
CryptoBytes crypto_aes_gcm_decrypt(CryptoSpan key, CryptoSpan iv, CryptoSpan ciphertext, CryptoSpan tag);

// An incremental hash or HMAC: feed chunks, then take the result once. The results equal
// those of crypto_digest / crypto_hmac over the concatenated chunks.
class CryptoDigestContext {
 public:
  static std::unique_ptr<CryptoDigestContext> hash(std::string_view algorithm);
  static std::unique_ptr<CryptoDigestContext> hmac(std::string_view algorithm, CryptoSpan key);
  ~CryptoDigestContext();
  CryptoDigestContext(const CryptoDigestContext&) = delete;
  CryptoDigestContext& operator=(const CryptoDigestContext&) = delete;

  void update(CryptoSpan data);
  CryptoBytes finish();
  // A context in the same state (hashes only).
  std::unique_ptr<CryptoDigestContext> copy() const;

 private:
  struct Impl;
  explicit CryptoDigestContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace NodeCompat
