// The crypto operations against the openssl command and python3's hashlib and
// cryptography packages, and their refusals.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "nodecompat/data/crypto_primitives.h"
#include "support/subprocess.h"

namespace {

using NodeCompat::CryptoBytes;
using NodeCompat::CryptoSpan;

// The span only points into the string, so the string must outlive it. A temporary, as in
// span_of("key"), lasts until the end of the full expression, which is enough for a direct call
// but not for a stored span.
CryptoSpan span_of(const std::string& text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// Lower case without separators, the form that both openssl and Python's hex() print, so results
// compare as plain strings.
std::string hex(const CryptoBytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Takes two digits at a time; the bound i + 1 < size leaves out an odd last digit, and empty text
// gives no bytes. std::stoi throws if a pair does not start with a number.
CryptoBytes unhex(const std::string& text) {
  CryptoBytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The hex digest that `openssl dgst` prints for stdin.
std::string openssl_dgst(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {"/usr/bin/openssl", "dgst"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = testing_support::run_process(argv, {}, input);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The digest is what follows the last "= " up to the line end. Without that marker the result is
  // an empty string, which then fails the caller's comparison.
  const size_t at = result.out.rfind("= ");
  return at == std::string::npos ? std::string() : result.out.substr(at + 2, result.out.find('\n', at) - at - 2);
}

// Returns the first output line alone, without its newline, so a program must print its whole
// result on one line.
std::string python(const std::string& program) {
  const auto result = testing_support::run_process({"/usr/bin/python3", "-c", program});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out.substr(0, result.out.find('\n'));
}

// Turns a refusal into text that can be compared. A call that does not throw yields "no error", so
// a lost check shows up as a mismatch instead of passing unnoticed.
std::string message_of(auto&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(CryptoPrimitives, HashesAndHmacsMatchOpenssl) {
  // The data holds a NUL and bytes above 0x7F. Building the string from sizeof - 1 keeps the NUL
  // and drops just the terminator; the plain char pointer constructor would stop after "binary".
  static constexpr char kRaw[] = "binary\0data \xFF\x80 ";
  const std::string data = std::string(kRaw, sizeof kRaw - 1) + std::string(1000, 'x');
  // HMAC treats keys longer than the hash's block differently. 100 bytes exceed the 64-byte block
  // of md5 to sha256, so the key is hashed first, but fit the 128-byte block of sha384 and sha512,
  // where it is padded.
  const std::string long_key(100, 'k');
  for (const char* name : {"md5", "sha1", "sha224", "sha256", "sha384", "sha512"}) {
    SCOPED_TRACE(name);
    const std::string flag = std::string("-") + name;
    EXPECT_EQ(hex(NodeCompat::crypto_digest(name, span_of(data))), openssl_dgst({flag}, data));
    EXPECT_EQ(hex(NodeCompat::crypto_hmac(name, span_of("key"), span_of(data))),
              openssl_dgst({flag, "-hmac", "key"}, data));
    EXPECT_EQ(hex(NodeCompat::crypto_hmac(name, span_of(long_key), span_of(data))),
              openssl_dgst({flag, "-hmac", long_key}, data));
    // Fed in pieces, the result is the same.
    auto context = NodeCompat::CryptoDigestContext::hash(name);
    context->update(span_of(data.substr(0, 5)));
    // The copy is taken after five bytes, so it must carry that state with it. Both contexts then
    // get the rest separately, and each must reach the one-shot digest without disturbing the
    // other.
    auto copy = context->copy();
    context->update(span_of(data.substr(5)));
    copy->update(span_of(data.substr(5)));
    const CryptoBytes whole = NodeCompat::crypto_digest(name, span_of(data));
    EXPECT_EQ(context->finish(), whole);
    EXPECT_EQ(copy->finish(), whole);
  }
  EXPECT_EQ(NodeCompat::supported_hashes(),
            (std::vector<std::string>{"md5", "sha1", "sha224", "sha256", "sha384", "sha512"}));
}

TEST(CryptoPrimitives, HashNamesAndKeyRules) {
  const CryptoBytes expected = NodeCompat::crypto_digest("sha256", span_of("abc"));
  // Case, hyphens and underscores do not count in a hash name, wherever they stand.
  for (const char* name : {"SHA-256", "sha_256", "Sha256", "S-H-A_2_5_6"}) {
    EXPECT_EQ(NodeCompat::crypto_digest(name, span_of("abc")), expected) << name;
  }
  // The refusal quotes the name as the caller wrote it: "sha3-256" keeps its hyphen.
  EXPECT_EQ(message_of([] { NodeCompat::crypto_digest("whirlpool", {}); }), "Digest method not supported: whirlpool");
  EXPECT_EQ(message_of([] { NodeCompat::crypto_hmac("sha3-256", {}, {}); }), "Digest method not supported: sha3-256");
  // HMAC pads a short key with zero bytes to the block size, so an empty key and a single zero
  // byte must give the same result.
  const uint8_t zero[1] = {0};
  EXPECT_EQ(NodeCompat::crypto_hmac("sha256", {}, span_of("m")), NodeCompat::crypto_hmac("sha256", zero, span_of("m")));
  const std::string long_key(100, 'q');
  // The other key rule: 100 bytes are more than sha256's 64-byte block, so the key is replaced by
  // its own digest, and passing that digest directly must change nothing.
  const CryptoBytes hashed_key = NodeCompat::crypto_digest("sha256", span_of(long_key));
  EXPECT_EQ(NodeCompat::crypto_hmac("sha256", span_of(long_key), span_of("m")),
            NodeCompat::crypto_hmac("sha256", hashed_key, span_of("m")));
}

TEST(CryptoPrimitives, Pbkdf2MatchesPythonHashlib) {
  // The lengths cover how output is put together: 20 and 32 are exactly one digest of sha1 and
  // sha256, 100 needs two 64-byte sha512 blocks with the second cut short, and 7 is less than one
  // md5 digest.
  const struct {
    const char* digest;
    uint32_t iterations;
    uint64_t length;
  } rows[] = {{"sha1", 1, 20}, {"sha256", 1000, 32}, {"sha512", 2, 100}, {"md5", 5, 7}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.digest);
    // The doubled backslash leaves the NUL escape for Python to read. On the C++ side the length 9
    // is given explicitly, since the password would otherwise end at the NUL.
    const std::string expected = python("import hashlib; print(hashlib.pbkdf2_hmac('" + std::string(row.digest) +
                                        "', b'pass\\x00word', b'salt', " + std::to_string(row.iterations) + ", " +
                                        std::to_string(row.length) + ").hex())");
    EXPECT_EQ(hex(NodeCompat::crypto_pbkdf2(span_of(std::string("pass\0word", 9)), span_of("salt"), row.iterations,
                                            row.length, row.digest)),
              expected);
  }
  // A length of zero is valid and gives no bytes, whereas zero iterations and a length of 2^32 are
  // refused by exception.
  EXPECT_TRUE(NodeCompat::crypto_pbkdf2(span_of("p"), span_of("s"), 1, 0, "sha256").empty());
  EXPECT_EQ(message_of([] { NodeCompat::crypto_pbkdf2({}, {}, 0, 1, "sha256"); }),
            "iterations must be greater than zero");
  EXPECT_EQ(message_of([] { NodeCompat::crypto_pbkdf2({}, {}, 1, 1ULL << 32, "sha256"); }),
            "derived key is too large");
}

TEST(CryptoPrimitives, AesGcmDecryptsPythonCiphertextsWithEveryTagLength) {
  // One encryption per key size; GCM tags of 12 to 16 bytes are prefixes of the full tag.
  for (const int key_size : {16, 24, 32}) {
    SCOPED_TRACE(key_size);
    // Key, iv, plaintext, ciphertext and full tag come back as five hex fields on one line. The 77
    // bytes of plaintext are four AES blocks and 13 bytes more, so a partial last block is
    // covered.
    const std::string line = python(
        "import os\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "key = os.urandom(" + std::to_string(key_size) + "); iv = os.urandom(12); pt = os.urandom(77)\n"
        "e = Cipher(algorithms.AES(key), modes.GCM(iv)).encryptor(); ct = e.update(pt) + e.finalize()\n"
        "print(' '.join(x.hex() for x in (key, iv, pt, ct, e.tag)))");
    std::vector<CryptoBytes> parts;
    // The last field ends at line.size(), which puts start one past it and stops the loop. With <=
    // an empty last field still counts as a part.
    for (size_t start = 0; start <= line.size();) {
      size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      parts.push_back(unhex(line.substr(start, end - start)));
      start = end + 1;
    }
    // Fatal, because the references below index all five parts.
    ASSERT_EQ(parts.size(), 5u);
    const CryptoBytes &key = parts[0], &iv = parts[1], &plain = parts[2], &cipher = parts[3], &tag = parts[4];
    for (size_t tag_size = 12; tag_size <= 16; ++tag_size) {
      const CryptoSpan short_tag(tag.data(), tag_size);
      EXPECT_EQ(NodeCompat::crypto_aes_gcm_decrypt(key, iv, cipher, short_tag), plain) << tag_size;
    }
    CryptoBytes flipped = cipher;
    // One changed bit must make the call throw instead of returning altered plaintext. Only the
    // start of the message is compared, as OpenSSL's own details follow.
    flipped[10] ^= 1;
    EXPECT_TRUE(message_of([&] { NodeCompat::crypto_aes_gcm_decrypt(key, iv, flipped, tag); })
                    .starts_with("AES-GCM authenticated decryption failed (OpenSSL "));
    CryptoBytes bad_tag = tag;
    bad_tag[0] ^= 0x80;
    EXPECT_TRUE(message_of([&] { NodeCompat::crypto_aes_gcm_decrypt(key, iv, cipher, bad_tag); })
                    .starts_with("AES-GCM authenticated decryption failed"));
  }
}

TEST(CryptoPrimitives, RefusalsAndComparisons) {
  // Zero-filled values of accepted sizes. Each row below replaces just one of them with a wrong
  // length, so the message shows which check refused it. Tag lengths are tried on both sides of
  // the range, 8 and 17.
  const CryptoBytes k16(16), iv12(12), tag16(16);
  const struct {
    CryptoBytes key, iv, tag;
    const char* message;
  } rows[] = {
      {CryptoBytes(15), iv12, tag16, "AES-GCM key must be 16, 24, or 32 bytes"},
      {k16, CryptoBytes(16), tag16, "AES-GCM iv must be 12 bytes"},
      {k16, iv12, CryptoBytes(8), "AES-GCM tag must be 12-16 bytes"},
      {k16, iv12, CryptoBytes(17), "AES-GCM tag must be 12-16 bytes"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(message_of([&] { NodeCompat::crypto_aes_gcm_decrypt(row.key, row.iv, {}, row.tag); }), row.message);
  }
  EXPECT_TRUE(NodeCompat::crypto_timing_safe_equal({}, {}));
  EXPECT_TRUE(NodeCompat::crypto_timing_safe_equal(span_of("abcd"), span_of("abcd")));
  EXPECT_FALSE(NodeCompat::crypto_timing_safe_equal(span_of("abcd"), span_of("abce")));
  // Different lengths are an error, not a plain false.
  EXPECT_EQ(message_of([] { NodeCompat::crypto_timing_safe_equal(span_of("abc"), span_of("abcd")); }),
            "Input buffers must have the same byte length");
  EXPECT_TRUE(NodeCompat::crypto_random(0).empty());
  EXPECT_EQ(NodeCompat::crypto_random(33).size(), 33u);
  // Two draws of 32 bytes would match by chance once in 2^256, so equality means the output is not
  // random.
  EXPECT_NE(NodeCompat::crypto_random(32), NodeCompat::crypto_random(32));
  EXPECT_EQ(NodeCompat::ensure_crypto_initialized(), 0);
}

}  // namespace
