// Every vector path against the scalar path, over all lengths 0-4096. Inputs live in
// exactly sized heap blocks, so the sanitizer run also catches a read past the end.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "nodecompat/data/buffer_encoding.h"
#include "nodecompat/data/byte_search.h"
#include "nodecompat/data/vector_paths.h"

namespace {

using namespace NodeCompat;
constexpr size_t kMaxLength = 4096;

// Values run from 0 to alphabet - 1: 128 gives pure ASCII, and a small alphabet gives many
// repeats.
std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n, unsigned alphabet = 256) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng() % alphabet);
  return out;
}

TEST(VectorPaths, AsciiTestAndWideningAgreeWithScalar) {
  // The fixed seed gives the same inputs on each run, so a failing length can be reproduced.
  std::mt19937 rng(1);
  for (size_t n = 0; n <= kMaxLength; ++n) {
    std::vector<uint8_t> in = random_bytes(rng, n, 128);
    // Half the inputs carry one high byte at a random place.
    if (n > 0 && rng() % 2) in[rng() % n] |= 0x80;
    const bool expected = paths::is_ascii_scalar(in.data(), n);
    // Each input byte widens to two, hence 2 * n. The contents are compared just for ASCII input;
    // after a refusal only the return value counts.
    std::vector<uint8_t> wide_scalar(2 * n), wide(2 * n);
    ASSERT_EQ(paths::widen_ascii_scalar(in.data(), n, wide_scalar.data()), expected);
    ASSERT_EQ(paths::is_ascii_sse2(in.data(), n), expected) << n;
    ASSERT_EQ(paths::widen_ascii_sse2(in.data(), n, wide.data()), expected) << n;
    if (expected) {
      ASSERT_EQ(wide, wide_scalar) << n;
    }
    // AVX2 instructions would fault on a CPU without them, so this path is guarded. SSE2 belongs
    // to the x86-64 baseline and needs no check.
    if (cpu_has_avx2()) {
      ASSERT_EQ(paths::is_ascii_avx2(in.data(), n), expected) << n;
      ASSERT_EQ(paths::widen_ascii_avx2(in.data(), n, wide.data()), expected) << n;
      if (expected) {
        ASSERT_EQ(wide, wide_scalar) << n;
      }
    }
    ASSERT_EQ(is_ascii(in), expected);
  }
}

TEST(VectorPaths, OneByteTextPathsAgreeWithScalar) {
  std::mt19937 rng(5);
  for (size_t n = 0; n <= kMaxLength; ++n) {
    const std::vector<uint8_t> bytes = random_bytes(rng, n);
    std::vector<uint16_t> units(n);
    // Full 16-bit values, so units above 0xFF occur and the vector path must treat their high byte
    // as the scalar path does.
    for (auto& u : units) u = static_cast<uint16_t>(rng());
    std::vector<uint8_t> narrow_scalar(n), narrow(n);
    std::vector<uint16_t> wide_scalar(n), wide(n);
    paths::strip_high_bits_scalar(bytes.data(), n, narrow_scalar.data());
    paths::strip_high_bits_sse2(bytes.data(), n, narrow.data());
    ASSERT_EQ(narrow, narrow_scalar) << "strip, length " << n;
    // The two narrow buffers are used again here; both functions are given the same n, so the
    // strip results are overwritten before the comparison.
    paths::narrow_utf16_scalar(units.data(), n, narrow_scalar.data());
    paths::narrow_utf16_sse2(units.data(), n, narrow.data());
    ASSERT_EQ(narrow, narrow_scalar) << "narrow, length " << n;
    paths::widen_latin1_scalar(bytes.data(), n, wide_scalar.data());
    paths::widen_latin1_sse2(bytes.data(), n, wide.data());
    ASSERT_EQ(wide, wide_scalar) << "widen, length " << n;
  }
}

TEST(VectorPaths, Base64AndHexAgreeWithScalar) {
  std::mt19937 rng(2);
  for (size_t n = 0; n <= kMaxLength; ++n) {
    const std::vector<uint8_t> in = random_bytes(rng, n);
    // Four characters for each started group of three bytes, padding included: n = 4 gives (4 + 2)
    // / 3 * 4 = 8.
    std::string expected((n + 2) / 3 * 4, '\0'), got(expected.size(), '\0');
    paths::base64_encode_scalar(in.data(), n, expected.data());
    if (cpu_has_ssse3()) {
      paths::base64_encode_ssse3(in.data(), n, got.data());
      ASSERT_EQ(got, expected) << "ssse3 base64, length " << n;
    }
    if (cpu_has_avx2()) {
      paths::base64_encode_avx2(in.data(), n, got.data());
      ASSERT_EQ(got, expected) << "avx2 base64, length " << n;
    }
    // Decodes the scalar encoder's text, so the decoder is tested even on a CPU where the vector
    // encoders are skipped.
    ASSERT_EQ(base64_decode(expected), in) << "round trip, length " << n;

    std::string hex_expected(2 * n, '\0'), hex_got(2 * n, '\0');
    paths::hex_encode_scalar(in.data(), n, hex_expected.data());
    if (cpu_has_ssse3()) {
      paths::hex_encode_ssse3(in.data(), n, hex_got.data());
      ASSERT_EQ(hex_got, hex_expected) << "ssse3 hex, length " << n;
    }
    ASSERT_EQ(hex_decode(hex_expected), in);
  }
}

// The vector decoders take whole blocks of plain digits and leave everything from the
// first block with anything else to the scalar loop. A leading space (which both
// decodings skip) keeps the vector path out entirely, so it gives the scalar result.
TEST(VectorPaths, DecodersAgreeWithScalarAroundStrayCharacters) {
  std::mt19937 rng(3);
  const std::string hex_chars = "0123456789abcdefABCDEF";
  const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Chosen to fall near the alphabets: '-' and '_' belong to the URL form of base64, 'g' is the
  // first letter past the hex digits, and the last two have the high bit set.
  const std::string strays = " \n=-_g\x80\xff";
  auto text_of = [&](const std::string& alphabet, size_t n) {
    std::string text(n, '\0');
    for (auto& c : text) c = alphabet[rng() % alphabet.size()];
    // Most inputs carry a stray character at a random place; some carry none.
    if (n > 0 && rng() % 4) text[rng() % n] = strays[rng() % strays.size()];
    return text;
  };
  for (size_t n = 0; n <= 1024; ++n) {
    const std::string hex = text_of(hex_chars, n);
    ASSERT_EQ(hex_decode(hex), hex_decode(" " + hex)) << hex;
    const std::string base64 = text_of(base64_chars, n);
    ASSERT_EQ(base64_decode(base64), base64_decode(" " + base64)) << base64;
  }
}

// Every byte value at places across a vector block: only the alphabet's 64 characters pass
// the block's classification, so the text decodes as the scalar loop decodes it.
TEST(VectorPaths, Base64BlockClassifiesEveryByte) {
  for (int b = 0; b < 256; ++b) {
    // These places are the first byte, one inside the first 16 bytes, the start of the second 16,
    // the end of a 32-byte block and the end of the third 16.
    for (const size_t at : {0, 5, 16, 31, 47}) {
      // 'Q' is in the alphabet, so the byte under test is the one character that can break the
      // run.
      std::string text(64, 'Q');
      text[at] = static_cast<char>(b);
      ASSERT_EQ(base64_decode(text), base64_decode(" " + text)) << "byte " << b << " at " << at;
    }
  }
}

TEST(VectorPaths, BackwardSearchAndMismatchAgreeWithScalar) {
  std::mt19937 rng(3);
  for (size_t n = 1; n <= kMaxLength; ++n) {
    // A small alphabet makes first-byte hits and partial matches common.
    const std::vector<uint8_t> hay = random_bytes(rng, n, 4);
    const size_t needle_n = 1 + rng() % std::min<size_t>(n, 5);
    // Keeps the needle inside the haystack: with n = 10 and a needle of 3, from is at most 7.
    const size_t from = rng() % (n - needle_n + 1);
    std::vector<uint8_t> needle(hay.begin() + from, hay.begin() + from + needle_n);
    // The haystack holds 0 to 3, so a needle that ends in 9 cannot match.
    if (rng() % 4 == 0) needle.back() = 9;  // sometimes absent
    // Reaches up to n + 7, so starts past the end are covered too.
    const size_t start = rng() % (n + 8);
    const auto expected = paths::find_backward_scalar(hay.data(), n, needle.data(), needle_n, start);
    if (cpu_has_avx2()) {
      ASSERT_EQ(paths::find_backward_avx2(hay.data(), n, needle.data(), needle_n, start), expected)
          << "length " << n << " start " << start;
    }

    std::vector<uint8_t> other = hay;
    const size_t diff = rng() % (n + 1);  // n: no difference
    // Flipping a bit makes the byte differ for certain, and as it is the sole difference, the
    // expected index is exactly diff.
    if (diff < n) other[diff] ^= 0x80;
    ASSERT_EQ(paths::mismatch_scalar(hay.data(), other.data(), n), diff);
    ASSERT_EQ(paths::mismatch_sse2(hay.data(), other.data(), n), diff) << n;
    if (cpu_has_avx2()) {
      ASSERT_EQ(paths::mismatch_avx2(hay.data(), other.data(), n), diff) << n;
    }
  }
}

TEST(ByteSearch, ForwardBackwardAndCompareTable) {
  // The bytes spell "abcab", with "ab" at 0 and 3. An empty needle matches at the start offset,
  // clamped to the length, so 9 and 10 both give 5.
  const std::vector<uint8_t> hay = {0x61, 0x62, 0x63, 0x61, 0x62};
  const std::vector<uint8_t> ab = {0x61, 0x62}, none;
  EXPECT_EQ(find_bytes_forward(hay, ab, 0), 0u);
  EXPECT_EQ(find_bytes_forward(hay, ab, 1), 3u);
  EXPECT_EQ(find_bytes_forward(hay, ab, 4), std::nullopt);
  EXPECT_EQ(find_bytes_forward(hay, none, 9), 5u);
  EXPECT_EQ(find_bytes_backward(hay, ab, 10), 3u);
  EXPECT_EQ(find_bytes_backward(hay, ab, 2), 0u);
  EXPECT_EQ(find_bytes_backward(hay, none, 10), 5u);
  EXPECT_EQ(find_bytes_backward(ab, hay, 10), std::nullopt);

  // Two-byte needle at 3 and 70 in 100 bytes.
  std::vector<uint8_t> big(100, 0);
  big[3] = big[70] = 7;
  big[4] = big[71] = 8;
  const std::vector<uint8_t> needle = {7, 8};
  EXPECT_EQ(find_bytes_backward(big, needle, 100), 70u);
  // The start bounds where a match may begin: 69 already excludes the one at 70, and 2 excludes
  // the one at 3.
  EXPECT_EQ(find_bytes_backward(big, needle, 69), 3u);
  EXPECT_EQ(find_bytes_backward(big, needle, 2), std::nullopt);

  struct Case {
    std::vector<uint8_t> a, b;
    int expected;
  };
  std::vector<uint8_t> x(64, 5), y(64, 5);
  // Index 40 puts the difference beyond the first 32 bytes.
  y[40] = 6;
  // Bytes compare as unsigned (0x80 is above 0x7f), a proper prefix sorts first, and the result is
  // exactly -1, 0 or 1.
  const Case cases[] = {
      {{1, 2}, {1, 3}, -1}, {{1, 2}, {1, 2, 0}, -1}, {{2}, {1, 0xff}, 1}, {{0x80}, {0x7f}, 1},
      {x, x, 0},           {x, y, -1},              {y, x, 1},          {{}, {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_bytes(c.a, c.b), c.expected);
  EXPECT_TRUE(bytes_equal(x, x));
  EXPECT_FALSE(bytes_equal(x, y));
  EXPECT_FALSE(bytes_equal(ab, hay));
}

}  // namespace
