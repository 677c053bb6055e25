/*
 * Computes SHA-256 through OpenSSL's EVP interface and returns it as hex text. sha256_file_hex
 * gathers the file's bytes and calls sha256_hex, which runs one Sha256 object through update and
 * final_hex. The stored text in hex_ doubles as the finished flag: once it is set, update ignores
 * further data.
 */
#include "content/sha256.h"

#include <openssl/evp.h>

#include <fstream>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

std::string to_hex(const unsigned char* bytes, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: 0xA7 gives kDigits[10], then kDigits[7], so "a7".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here.
    EVP_MD_CTX_free(ctx_);
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, size_t length) {
  if (length == 0 || !hex_.empty()) return;
  if (EVP_DigestUpdate(ctx_, data, length) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::final_hex() {
  if (!hex_.empty()) return hex_;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_, digest, &length) != 1) throw std::runtime_error("SHA-256 final failed");
  hex_ = to_hex(digest, length);
  return hex_;
}

std::string sha256_hex(const void* data, size_t length) {
  Sha256 digest;
  digest.update(data, length);
  return digest.final_hex();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // The stream turns a failed read into badbit; the iterator form would throw instead.
  std::vector<char> bytes;
  std::vector<char> piece(65536);
  // The last read falls short and fails, but gcount still counts its bytes: 70000 bytes arrive as
  // 65536, then 4464, then 0.
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
    bytes.insert(bytes.end(), piece.data(), piece.data() + in.gcount());
  if (in.bad()) return {};
  return sha256_hex(bytes.data(), bytes.size());
}
