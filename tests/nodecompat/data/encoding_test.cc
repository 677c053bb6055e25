/*
 * Checks the text encodings in both directions, along with name parsing, length calculation, byte
 * predicates and transcoding. Most tests are tables: inputs are written as hex or text, run
 * through one function, and the result is turned by shown() into a string that is compared with
 * the expected one. Refusals appear in the same tables as successes, since a missing result has
 * its own text. The rules differ between functions, above all on malformed input and on characters
 * the target cannot hold, so a row from one table does not carry over to another.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "byte_text.h"
#include "nodecompat/data/buffer_encoding.h"

namespace {

using namespace NodeCompat;
using data_testing::bytes;
using data_testing::hex;
using data_testing::text;

// Distinct from "", which stands for a successful result without bytes. Rows such as empty hex
// input depend on that difference.
constexpr auto kNone = "(none)";

// Decoded text as hex bytes, or "(none)".
std::string shown(const std::optional<std::string>& s) { return s ? hex(*s) : kNone; }
std::string shown(const std::optional<std::vector<uint8_t>>& b) { return b ? hex(*b) : kNone; }

TEST(EncodingNames, ParseAndCanonicalNames) {
  struct Case {
    const char* name;
    // Expected from parse_encoding, while the next field is for parse_text_encoding, which refuses
    // hex and base64.
    std::optional<BufferEncoding> any;
    std::optional<BufferEncoding> text_only;
  };
  // Case, spaces, hyphens and underscores are dropped before the lookup. That is why "-" acts like
  // the empty name and means utf8. UTF-16 needs its byte order spelled out: "utf-16le" is known,
  // "utf16" is not.
  const Case cases[] = {
      {"", BufferEncoding::Utf8, BufferEncoding::Utf8},
      {"-", BufferEncoding::Utf8, BufferEncoding::Utf8},
      {"UTF_8", BufferEncoding::Utf8, BufferEncoding::Utf8},
      {"utf8", BufferEncoding::Utf8, BufferEncoding::Utf8},
      {"UCS-2", BufferEncoding::Utf16le, BufferEncoding::Utf16le},
      {"utf-16le", BufferEncoding::Utf16le, BufferEncoding::Utf16le},
      {"Binary", BufferEncoding::Latin1, BufferEncoding::Latin1},
      {"Latin-1", BufferEncoding::Latin1, BufferEncoding::Latin1},
      {" a s c i i ", BufferEncoding::Ascii, BufferEncoding::Ascii},
      {"hex", BufferEncoding::Hex, std::nullopt},
      {"BASE64", BufferEncoding::Base64, std::nullopt},
      {"utf16", std::nullopt, std::nullopt},
      {"utf-16", std::nullopt, std::nullopt},
      {"base64url", std::nullopt, std::nullopt},
      {"utf32", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_encoding(c.name), c.any) << c.name;
    EXPECT_EQ(parse_text_encoding(c.name), c.text_only) << c.name;
  }
  EXPECT_EQ(normalize_encoding_name("U T-F_8"), "utf8");
  EXPECT_EQ(encoding_canonical_name(BufferEncoding::Utf8), "utf-8");
  EXPECT_EQ(encoding_canonical_name(BufferEncoding::Utf16le), "utf-16le");
  EXPECT_EQ(encoding_canonical_name(BufferEncoding::Base64), "base64");
  // The name lookup falls back to utf-8 for the cast value 9. Decoding and encoding have no such
  // fallback: the casts 6 and -1 in the tests below give no result.
  EXPECT_EQ(encoding_canonical_name(static_cast<BufferEncoding>(9)), "utf-8");
}

TEST(EncodingDecode, BytesToTextTable) {
  struct Case {
    BufferEncoding encoding;
    const char* input;  // hex bytes
    DecodeOptions options;
    const char* expected;  // hex bytes of the UTF-8 text, or "(none)"
  };
  // The first option refuses malformed input instead of replacing it, the second strips a leading
  // byte order mark. An incomplete mark, "ef bb", is not stripped but treated as two bad bytes.
  const DecodeOptions none{}, fatal{true, false}, bom{false, true};
  // Replacement goes by byte, not by sequence: the truncated "e2 82" gives two U+FFFD and "f4 90
  // 80 80", past U+10FFFF, gives four. In UTF-16, "3d d8 00 de" is the pair D83D DE00, so 0x10000
  // + (0x3D << 10) + 0x200 = U+1F600. Ascii keeps the low seven bits, turning ff into 7f. Hex and
  // base64 run the other way and yield digits as text: byte 41 becomes "QQ==".
  const Case cases[] = {
      // utf8: valid input copied, one U+FFFD per offending byte, BOM kept unless stripped
      {BufferEncoding::Utf8, "", none, ""},
      {BufferEncoding::Utf8, "ef bb bf 41", none, "ef bb bf 41"},
      {BufferEncoding::Utf8, "ef bb bf 41", bom, "41"},
      {BufferEncoding::Utf8, "ef bb bf", bom, ""},
      {BufferEncoding::Utf8, "ef bb", bom, "ef bf bd ef bf bd"},
      {BufferEncoding::Utf8, "c3 28", none, "ef bf bd 28"},
      {BufferEncoding::Utf8, "c3 28", fatal, kNone},
      {BufferEncoding::Utf8, "ed a0 80", none, "ef bf bd ef bf bd ef bf bd"},
      {BufferEncoding::Utf8, "e2 82", none, "ef bf bd ef bf bd"},
      {BufferEncoding::Utf8, "c0 80 41", none, "ef bf bd ef bf bd 41"},
      {BufferEncoding::Utf8, "f4 90 80 80", none, "ef bf bd ef bf bd ef bf bd ef bf bd"},
      {BufferEncoding::Utf8, "f8 41 ff", none, "ef bf bd 41 ef bf bd"},
      {BufferEncoding::Utf8, "f0 9f 98 80 e2 82 ac", fatal, "f0 9f 98 80 e2 82 ac"},
      // utf16le: a last odd byte left out, lone surrogates U+FFFD
      {BufferEncoding::Utf16le, "41 00 e9 00", none, "41 c3 a9"},
      {BufferEncoding::Utf16le, "3d d8 00 de", none, "f0 9f 98 80"},
      {BufferEncoding::Utf16le, "41 00 42", none, "41"},
      {BufferEncoding::Utf16le, "00 dc", none, "ef bf bd"},
      {BufferEncoding::Utf16le, "3d d8", none, "ef bf bd"},
      {BufferEncoding::Utf16le, "3d d8 41 00", none, "ef bf bd 41"},
      // latin1 and ascii
      {BufferEncoding::Latin1, "80 ff 41", none, "c2 80 c3 bf 41"},
      {BufferEncoding::Ascii, "80 ff 41", none, "00 7f 41"},
      // hex and base64 produce text
      {BufferEncoding::Hex, "0a ff", none, "30 61 66 66"},
      {BufferEncoding::Base64, "41", none, "51 51 3d 3d"},
      {BufferEncoding::Base64, "41 42", none, "51 55 49 3d"},
      {BufferEncoding::Base64, "41 42 43", none, "51 55 4a 44"},
      {BufferEncoding::Base64, "", none, ""},
      {static_cast<BufferEncoding>(6), "41", none, kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(decode_bytes(bytes(c.input), c.encoding, c.options)), c.expected)
        << "encoding " << int(c.encoding) << " input " << c.input;
  }
  // The named variants parse the encoding name first, so an unknown name gives no result. Decoding
  // "hi" as hex yields the four characters 6869, shown here as their own bytes.
  EXPECT_EQ(shown(decode_bytes_named(bytes("68 69"), "UTF-8")), "68 69");
  EXPECT_EQ(shown(decode_bytes_named(bytes("68 69"), "utf32")), kNone);
  EXPECT_EQ(shown(decode_span_named(bytes("68 69"), "hex")), "36 38 36 39");
}

TEST(EncodingEncode, TextToBytesTable) {
  struct Case {
    BufferEncoding encoding;
    std::string input;
    const char* expected;
  };
  // Latin1 and ascii both keep the low byte of the code point: U+20AC gives ac and U+1F600 gives
  // 00, while a malformed byte becomes 3f, a question mark. For utf8 only a complete encoded
  // surrogate is replaced; "ed 9f bf" is U+D7FF, just below that range, and stays. Utf16le refuses
  // what utf8 lets through. In base64, "QR==" is 16 and 17: 16 << 2 | 17 >> 4 = 0x41, and the low
  // four bits of 17 are dropped. A lone "Q" carries six bits, too few for a byte.
  const Case cases[] = {
      {BufferEncoding::Utf8, text("ff 41"), "ff 41"},  // no validation
      // the engine's form of a lone surrogate becomes U+FFFD; its neighbours stay
      {BufferEncoding::Utf8, text("41 ed a0 80 ed bf bf"), "41 ef bf bd ef bf bd"},
      {BufferEncoding::Utf8, text("ed 9f bf ed a0"), "ed 9f bf ed a0"},
      {BufferEncoding::Utf8, text("ed ed a0 80"), "ed ef bf bd"},
      {BufferEncoding::Utf16le, "A\xc3\xa9", "41 00 e9 00"},
      {BufferEncoding::Utf16le, text("f0 9f 98 80"), "3d d8 00 de"},
      {BufferEncoding::Utf16le, text("ed a0 80"), kNone},  // an encoded lone surrogate
      {BufferEncoding::Utf16le, text("c3"), kNone},
      {BufferEncoding::Latin1, text("e2 82 ac"), "ac"},
      {BufferEncoding::Ascii, text("e2 82 ac"), "ac"},
      {BufferEncoding::Latin1, text("ff 41"), "3f 41"},
      {BufferEncoding::Latin1, text("f0 9f 98 80"), "00"},
      {BufferEncoding::Latin1, text("c3 a9"), "e9"},
      // hex: whitespace skipped, odd or foreign digits refused
      {BufferEncoding::Hex, "0a0B", "0a 0b"},
      {BufferEncoding::Hex, " 0 a\n0\tB\r\f\v", "0a 0b"},
      {BufferEncoding::Hex, "abc", kNone},
      {BufferEncoding::Hex, "zz", kNone},
      {BufferEncoding::Hex, "0g", kNone},
      {BufferEncoding::Hex, "", ""},
      // base64: optional padding, whitespace, strict alphabet, text after padding
      {BufferEncoding::Base64, "QQ", "41"},
      {BufferEncoding::Base64, "QQ==", "41"},
      {BufferEncoding::Base64, "QUI", "41 42"},
      {BufferEncoding::Base64, "QUJD", "41 42 43"},
      {BufferEncoding::Base64, "Q", kNone},
      {BufferEncoding::Base64, "QUJDR", kNone},
      {BufferEncoding::Base64, "Q Q = =", "41"},
      {BufferEncoding::Base64, " \n\t", ""},
      {BufferEncoding::Base64, "QQ==QQ==", "41 41"},
      {BufferEncoding::Base64, "QR==", "41"},  // left-over bits ignored
      {BufferEncoding::Base64, "Pz8-", kNone},
      {BufferEncoding::Base64, "Pz8_", kNone},
      {BufferEncoding::Base64, "=QQQ", kNone},
      {BufferEncoding::Base64, "Q=QQ", kNone},
      {BufferEncoding::Base64, "QQ=Q", "41 10"},
      {BufferEncoding::Base64, "+/+/", "fb ff bf"},
      {BufferEncoding::Base64, text("51 51 c3 a9"), kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(encode_string(c.input, c.encoding)), c.expected)
        << "encoding " << int(c.encoding) << " input " << hex(c.input);
  }
  EXPECT_EQ(shown(encode_string("x", static_cast<BufferEncoding>(-1))), kNone);
  // Names are normalized here too, so "Base-64" works, but base64url stays unknown.
  EXPECT_EQ(shown(encode_string_named("aGk=", "Base-64")), "68 69");
  EXPECT_EQ(shown(encode_string_named("hi", "base64url")), kNone);
}

TEST(EncodingLengths, EncodedLengthNamed) {
  // The length is that of the encoded bytes, not of the text: "aGk=" stands for two bytes. Input
  // that cannot be encoded, like the odd digit count in "abc", has no length. The character U+00E9
  // takes two bytes in utf8 and ucs2 but one in latin1.
  EXPECT_EQ(encoded_length_named("aGk=", "base64"), 2u);
  EXPECT_EQ(encoded_length_named("abc", "hex"), std::nullopt);
  EXPECT_EQ(encoded_length_named("\xc3\xa9", "utf8"), 2u);
  EXPECT_EQ(encoded_length_named("\xc3\xa9", "ucs2"), 2u);
  EXPECT_EQ(encoded_length_named("\xc3\xa9", "latin1"), 1u);
  EXPECT_EQ(encoded_length_named("x", "nope"), std::nullopt);
}

TEST(EncodingPredicates, AsciiUtf8AndStrictLatin1) {
  EXPECT_TRUE(is_ascii({}));
  EXPECT_TRUE(is_valid_utf8({}));
  // The sizes lie on and around 16, 32 and 256, and the one non-ASCII byte is put last. A scan
  // that works in blocks therefore has to handle its remainder correctly to pass.
  for (size_t n : {1u, 15u, 16u, 31u, 32u, 255u, 256u, 257u, 1000u}) {
    std::vector<uint8_t> ascii(n, 'a');
    EXPECT_TRUE(is_ascii(ascii)) << n;
    EXPECT_TRUE(is_valid_utf8(ascii)) << n;
    ascii[n - 1] = 0x80;
    EXPECT_FALSE(is_ascii(ascii)) << n;
  }
  // U+10FFFF is the highest valid code point and "f4 90 80 80" the first beyond it. "c0 80" is an
  // overlong form of NUL, and "e2 82" lacks its third byte.
  EXPECT_TRUE(is_valid_utf8(bytes("f4 8f bf bf")));
  EXPECT_FALSE(is_valid_utf8(bytes("f4 90 80 80")));
  EXPECT_FALSE(is_valid_utf8(bytes("c0 80")));
  EXPECT_FALSE(is_valid_utf8(bytes("e2 82")));

  // Unlike encode_string, the strict form loses nothing silently: U+00FF fits one byte, but U+0100
  // gives no result instead of its low byte, and so does malformed input.
  EXPECT_EQ(shown(utf8_to_latin1_strict(bytes("c3 bf"))), "ff");
  EXPECT_EQ(shown(utf8_to_latin1_strict(bytes("c4 80"))), kNone);
  EXPECT_EQ(shown(utf8_to_latin1_strict(bytes("ff"))), kNone);
  EXPECT_EQ(shown(utf8_to_latin1_strict(bytes("68 69"))), "68 69");
}

TEST(EncodingTranscode, PairsTable) {
  struct Case {
    const char* input;
    const char* from;
    const char* to;
    const char* expected;
  };
  // The input is validated even when both names are the same: "ff" is refused from utf8 to utf8,
  // and an odd byte count from ucs2 to ucs2. Characters the target lacks become 3f, so U+00E9
  // turns into a question mark in ascii, where encode_string keeps the low byte. From ascii, bytes
  // above 7f become U+FFFD in utf8 but are copied when the target is ascii too. Hex and base64 are
  // accepted on neither side.
  const Case cases[] = {
      {"c3 a9", "utf8", "latin1", "e9"},
      {"c3 a9", "utf8", "ascii", "3f"},
      {"c3 a9", "utf8", "utf16le", "e9 00"},
      {"c3 a9", "utf8", "hex", kNone},
      {"c3 a9", "base64", "utf8", kNone},
      {"80", "ascii", "utf8", "ef bf bd"},
      {"80 ff 00", "latin1", "binary", "80 ff 00"},
      {"80 ff", "ascii", "ascii", "80 ff"},
      {"ff", "utf8", "utf16le", kNone},
      {"ff", "utf8", "utf8", kNone},
      {"41 00 42", "ucs2", "ucs2", kNone},
      {"00 dc", "utf16le", "utf8", kNone},
      {"ac 20 3d d8 00 de", "utf16le", "utf8", "e2 82 ac f0 9f 98 80"},
      {"ac 20", "utf16le", "latin1", "3f"},
      {"e9", "latin1", "utf16le", "e9 00"},
      {"f0 9f 98 80", "utf8", "ucs2", "3d d8 00 de"},
      {"61 62", "UTF-8", "UTF-16LE", "61 00 62 00"},
      {"", "utf8", "utf16le", ""},
  };
  for (const auto& c : cases) {
    const auto via_bytes = transcode_bytes(bytes(c.input), c.from, c.to);
    EXPECT_EQ(shown(via_bytes), c.expected) << c.input << " " << c.from << " -> " << c.to;
    // The same conversion, returned as a pointer and a length. Both forms must agree on success as
    // well as on the bytes, so the second is checked against the first before its content is read.
    const auto via_buffer = transcode_buffer(bytes(c.input), c.from, c.to);
    ASSERT_EQ(via_buffer.has_value(), via_bytes.has_value());
    if (via_buffer) {
      EXPECT_EQ(hex(std::vector<uint8_t>(via_buffer->first.get(), via_buffer->first.get() + via_buffer->second)),
                c.expected);
    }
  }
}

}  // namespace
