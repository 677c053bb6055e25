#pragma once

// Conversions between bytes and text for every Node-compatible module: Buffer,
// string_decoder, stream writes, the file system, the text decoder. Text inside native
// code is UTF-8 in std::string; bytes are std::vector<uint8_t> or read-only spans.
//
// Every operation is a pure function. A refused input gives an empty optional and no
// reason: the caller words the error. An engaged empty value is a success.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace NodeCompat {

enum class BufferEncoding : int32_t {
  Utf8 = 0,
  Utf16le = 1,
  Latin1 = 2,
  Ascii = 3,
  Hex = 4,
  Base64 = 5,
};

struct DecodeOptions {
  bool fatal = false;      // ill-formed UTF-8 fails the decoding instead of giving U+FFFD
  bool strip_bom = false;  // a leading EF BB BF is dropped before decoding
};

using ByteSpan = std::span<const uint8_t>;

// Lower-cased (A-Z only) with every space, "-" and "_" removed.
std::string normalize_encoding_name(std::string_view name);
// "utf8" (and the empty name), "utf16le"/"ucs2", "latin1"/"binary", "ascii", "hex",
// "base64", after normalisation.
std::optional<BufferEncoding> parse_encoding(std::string_view name);
// Like parse_encoding, but only the four text encodings.
std::optional<BufferEncoding> parse_text_encoding(std::string_view name);
// "utf-8", "utf-16le", "latin1", "ascii", "hex", "base64"; "utf-8" for any other value.
std::string encoding_canonical_name(BufferEncoding encoding);

// Bytes to UTF-8 text.
std::optional<std::string> decode_bytes(ByteSpan bytes, BufferEncoding encoding, DecodeOptions options = {});
std::optional<std::string> decode_byte_vector(const std::vector<uint8_t>& bytes, BufferEncoding encoding,
                                              DecodeOptions options = {});
std::optional<std::string> decode_bytes_named(const std::vector<uint8_t>& bytes, std::string_view name,
                                              DecodeOptions options = {});
std::optional<std::string> decode_span_named(ByteSpan bytes, std::string_view name, DecodeOptions options = {});

// UTF-8 text to bytes. As UTF-8, the text's bytes with each lone surrogate that engine
// text carries turned into U+FFFD (replace_lone_surrogates).
std::optional<std::vector<uint8_t>> encode_string(std::string_view text, BufferEncoding encoding);
std::optional<std::vector<uint8_t>> encode_string_named(std::string_view text, std::string_view name);
// The length of encode_string_named's result.
std::optional<size_t> encoded_length_named(std::string_view text, std::string_view name);

// Every code point must be below U+0100 and the text well-formed.
std::optional<std::vector<uint8_t>> utf8_to_latin1_strict(ByteSpan text);

bool is_ascii(ByteSpan bytes);
bool is_valid_utf8(ByteSpan bytes);

// Between the text encodings only; characters the target cannot hold become "?".
std::optional<std::vector<uint8_t>> transcode_bytes(ByteSpan bytes, std::string_view from, std::string_view to);
std::optional<std::pair<std::unique_ptr<uint8_t[]>, size_t>> transcode_buffer(ByteSpan bytes, std::string_view from,
                                                                              std::string_view to);

// The building blocks of decode_bytes and encode_string.
std::string base64_encode(ByteSpan bytes);
// Sizes `out` to 4 * ceil(n / 3) and encodes into it.
void base64_encode_into_string(ByteSpan bytes, std::string& out);
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
std::string hex_encode(ByteSpan bytes);
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);
// The same encodings into caller memory of exactly the encoded length.
constexpr size_t base64_encoded_length(size_t bytes) { return (bytes + 2) / 3 * 4; }
void base64_encode_into(ByteSpan bytes, char* out);
void hex_encode_into(ByteSpan bytes, char* out);
// The same decodings into caller memory, which has room for the capacity below; the
// number of bytes written, or none.
constexpr size_t base64_decoded_capacity(size_t characters) { return (characters + 3) / 4 * 3; }
constexpr size_t hex_decoded_capacity(size_t characters) { return characters / 2; }
std::optional<size_t> base64_decode_into(std::string_view text, uint8_t* out);
std::optional<size_t> hex_decode_into(std::string_view text, uint8_t* out);
std::optional<std::string> decode_utf8(ByteSpan bytes, DecodeOptions options = {});
std::optional<std::string> decode_utf16le(ByteSpan bytes);
std::optional<std::vector<uint8_t>> encode_utf16le(std::string_view text);
// Latin-1 and ASCII encoding: one byte (the low eight bits) per code point, "?" per
// ill-formed position. Never fails.
std::vector<uint8_t> utf8_to_latin1(std::string_view text);

// Text as the script engine stores it: one byte per character (Latin-1) or UTF-16 units.
// Each conversion writes into caller memory of the length its companion gives.
using Utf16Span = std::span<const uint16_t>;
// ASCII decoding: each byte with its high bit cleared.
void ascii_decode_into(ByteSpan bytes, uint8_t* out);
// Latin-1 and ASCII encoding: the low byte of each unit (n bytes).
void utf16_low_bytes_into(Utf16Span units, uint8_t* out);
// UTF-16LE encoding of one-byte text (n units).
void latin1_widen_into(ByteSpan chars, uint16_t* out);
// UTF-8 encoding; a lone surrogate becomes U+FFFD, as in encode_string.
size_t latin1_utf8_length(ByteSpan chars);
void latin1_to_utf8_into(ByteSpan chars, uint8_t* out);
size_t utf16_utf8_length(Utf16Span units);
void utf16_to_utf8_into(Utf16Span units, uint8_t* out);
// UTF-8 decoding as decode_utf8 does it (U+FFFD per ill-formed position) into UTF-16
// units; `out` has room for bytes.size() units, the most the text can take. Answers the
// units written and whether every one is below U+0100.
struct Utf8Measure {
  size_t units = 0;
  bool one_byte = true;
};
Utf8Measure utf8_to_utf16_into(ByteSpan bytes, uint16_t* out);

// Processor probes, made once per process.
bool cpu_has_avx2();
bool cpu_has_ssse3();

}  // namespace NodeCompat
