/*
 * Compares the in-memory, file and piecewise digests with the sha256sum command over the same
 * bytes, then pins the empty message and unreadable files.
 */
#include "content/sha256.h"

#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using testing_support::run_process;
using testing_support::TempDir;

std::string sha256sum_of(const std::filesystem::path& file) {
  const auto result = run_process({"/usr/bin/sha256sum", file.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The command prints 64 hex digits before the file name.
  return result.out.substr(0, 64);
}

std::string pattern_bytes(size_t size) {
  std::string bytes(size, '\0');
  // Since 131 is odd, the values 7, 138, 13 and so on pass through all 256 bytes before repeating,
  // so neighbouring 64-byte blocks differ.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return bytes;
}

std::string digest_in_pieces(const std::string& bytes, size_t piece) {
  Sha256 digest;
  for (size_t at = 0; at < bytes.size(); at += piece) digest.update(bytes.data() + at, std::min(piece, bytes.size() - at));
  return digest.final_hex();
}

TEST(Sha256, EqualsTheSha256sumCommandAroundTheBlockBoundaries) {
  TempDir dir;
  // Padding takes at least 9 bytes: 55 + 9 fills one block exactly, while 56 spills into a second.
  // 119 and 120 do the same one block later.
  for (size_t size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1048577}) {
    const std::string bytes = pattern_bytes(size);
    const auto file = dir.write("f" + std::to_string(size), bytes);
    const std::string expected = sha256sum_of(file);
    EXPECT_EQ(sha256_hex(bytes.data(), bytes.size()), expected) << size;
    EXPECT_EQ(sha256_file_hex(file), expected) << size;
    // Single-byte pieces are skipped for the largest input, which would need over a million
    // updates.
    for (size_t piece : {1, 63, 64, 65, 65536})
      if (size < 200000 || piece >= 63) {
        EXPECT_EQ(digest_in_pieces(bytes, piece), expected) << size << "/" << piece;
      }
  }
}

TEST(Sha256, EmptyMessageInLowerCase) {
  EXPECT_EQ(sha256_hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 digest;
  digest.update("x", 0);
  EXPECT_EQ(digest.final_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, FileDigestIsEmptyWhenTheFileCannotBeRead) {
  TempDir dir;
  EXPECT_EQ(sha256_file_hex(dir / "missing"), "");
  EXPECT_EQ(sha256_file_hex(dir.path()), "");  // a folder opens but cannot be read
}

}  // namespace
