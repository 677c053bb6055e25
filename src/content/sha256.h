#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

struct evp_md_ctx_st;

// SHA-256 fed in pieces of any size. Filled, finished once with final_hex, then
// discarded; it is never reset.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t length);

  // The digest as 64 lower-case hexadecimal characters. A second call returns the same text.
  std::string final_hex();

 private:
  evp_md_ctx_st* ctx_;
  std::string hex_;
};

// Digest of a contiguous byte range, as 64 lower-case hexadecimal characters.
std::string sha256_hex(const void* data, size_t length);

// Digest of a whole file, read into memory first. Empty text when the file cannot be
// opened or the read fails (the end of the file alone is no failure).
std::string sha256_file_hex(const std::filesystem::path& path);
