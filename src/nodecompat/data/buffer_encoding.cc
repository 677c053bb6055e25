/*
 * Converts bytes to and from text in six buffer encodings, and UTF-8 to and from the engine's
 * string units. Calls that take an encoding name resolve it with parse_encoding or
 * parse_text_encoding, then switch on the enum to reach a converter. Strict converters return
 * nullopt on malformed input, while lenient ones put in U+FFFD or '?' and go on. The `_into`
 * functions write to a buffer the caller has already sized, so a length function and its writer
 * must agree to the byte. Several operations pick a vector kernel by a CPU check made on each
 * call.
 */
#include "nodecompat/data/buffer_encoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/utf.h"
#include "nodecompat/data/vector_paths.h"

namespace NodeCompat {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool is_c_space(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The well-formed UTF-8 sequence at `p` (with `avail` bytes left): its length and code
// point, or 0 when the position is ill-formed.
size_t utf8_sequence(const uint8_t* p, size_t avail, uint32_t& cp) {
  // Read without a look at `avail`, so callers must have at least one byte left. The `cont` test
  // checks the bound before it reads a later byte.
  const uint8_t b = p[0];
  auto cont = [&](size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  if (b >= 0xC0 && b <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (uint32_t(b & 0x1F) << 6) | (p[1] & 0x3F);
    // The range test rejects overlong forms: C1 BF would decode to 0x7F, which one byte can hold.
    return cp >= 0x80 ? 2 : 0;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    cp = (uint32_t(b & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    // Besides overlong forms this refuses encoded surrogates: ED A0 80 comes to 0xD800.
    return (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF7) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    cp = (uint32_t(b & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    // F4 90 80 80 comes to 0x110000, just past the last code point, and is refused here.
    return (cp >= 0x10000 && cp <= 0x10FFFF) ? 4 : 0;
  }
  // Left over are bytes that cannot start a sequence: stray continuation bytes 80 to BF, and F8 to
  // FF.
  return 0;
}

// Works for std::string and byte vectors alike, since the element type comes from the container.
// U+20AC takes the three-byte branch and gives E2 82 AC. The code point is not checked, so callers
// replace surrogates first.
template <typename Out>
void append_utf8(Out& out, uint32_t cp) {
  using T = typename Out::value_type;
  if (cp < 0x80) {
    out.push_back(T(cp));
  } else if (cp < 0x800) {
    out.push_back(T(0xC0 | (cp >> 6)));
    out.push_back(T(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(T(0xE0 | (cp >> 12)));
    out.push_back(T(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(T(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(T(0xF0 | (cp >> 18)));
    out.push_back(T(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(T(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(T(0x80 | (cp & 0x3F)));
  }
}

void append_utf16le_unit(std::vector<uint8_t>& out, uint32_t unit) {
  out.push_back(uint8_t(unit & 0xFF));
  out.push_back(uint8_t(unit >> 8));
}

void append_utf16le(std::vector<uint8_t>& out, uint32_t cp) {
  if (cp < 0x10000) {
    append_utf16le_unit(out, cp);
  } else {
    // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset after the shift. For U+1F600
    // the shift gives 0x7D, so the pair is D83D DE00.
    append_utf16le_unit(out, 0xD7C0 + (cp >> 10));
    append_utf16le_unit(out, 0xDC00 | (cp & 0x3FF));
  }
}

// Reads UTF-16LE code points; false on an odd length or a lone surrogate.
template <typename Fn>
bool each_utf16le_code_point(ByteSpan bytes, Fn&& fn) {
  // On a false result `fn` may already have run for earlier code points, so callers must drop what
  // they gathered.
  if (bytes.size() % 2 != 0) return false;
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) { return uint32_t(bytes[2 * i]) | (uint32_t(bytes[2 * i + 1]) << 8); };
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units) return false;
      const uint32_t low = unit(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // The reverse of the split in append_utf16le: D83D DE00 gives 0xF400 | 0x200, and adding
      // 0x10000 makes U+1F600.
      fn(0x10000 + (((u - 0xD800) << 10) | (low - 0xDC00)));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      fn(u);
    }
  }
  return true;
}

// Reads UTF-8 code points strictly; false at the first ill-formed position.
template <typename Fn>
bool each_utf8_code_point(ByteSpan bytes, Fn&& fn) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp = 0;
    const size_t len = utf8_sequence(bytes.data() + i, bytes.size() - i, cp);
    // As with the UTF-16 reader, `fn` has by now seen everything before the bad position.
    if (len == 0) return false;
    fn(cp);
    i += len;
  }
  return true;
}

ByteSpan text_bytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// -1: not in the alphabet; -2: the pad character.
constexpr std::array<int8_t, 256> make_base64_values() {
  std::array<int8_t, 256> t{};
  // Zero is the value of 'A', so unknown characters need a mark of their own.
  for (auto& v : t) v = -1;
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[uint8_t(alphabet[i])] = int8_t(i);
  t[uint8_t('=')] = -2;
  return t;
}
constexpr std::array<int8_t, 256> kBase64Values = make_base64_values();

constexpr std::array<int8_t, 256> make_hex_values() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 10; ++i) t['0' + i] = int8_t(i);
  // Both letter cases share the values 10 to 15, so decoding needs no case folding.
  for (int i = 0; i < 6; ++i) t['a' + i] = t['A' + i] = int8_t(10 + i);
  return t;
}
constexpr std::array<int8_t, 256> kHexValues = make_hex_values();

void encode_code_point(std::vector<uint8_t>& out, uint32_t cp, BufferEncoding target) {
  switch (target) {
    case BufferEncoding::Utf8:
      append_utf8(out, cp);
      break;
    case BufferEncoding::Utf16le:
      append_utf16le(out, cp);
      break;
    case BufferEncoding::Latin1:
      // One '?' stands for a whole code point, so U+1F600 becomes one byte here, not two or four.
      out.push_back(cp < 256 ? uint8_t(cp) : uint8_t('?'));
      break;
    // Ascii lands here. Hex and Base64 do not, because transcode_bytes gets its target from
    // parse_text_encoding, which refuses them.
    default:
      out.push_back(cp < 128 ? uint8_t(cp) : uint8_t('?'));
      break;
  }
}

std::optional<std::vector<uint8_t>> transcode_from_utf8(ByteSpan bytes, BufferEncoding target) {
  std::vector<uint8_t> out;
  // This is enough for the whole result: one UTF-8 byte grows to at most two UTF-16LE bytes, and
  // longer sequences do not grow. For the other targets the output is no longer than the input.
  out.reserve(target == BufferEncoding::Utf16le ? bytes.size() * 2 : bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] < 0x80) {
      // An ASCII run needs no decoding.
      size_t end = i;
      while (end < bytes.size() && bytes[end] < 0x80) ++end;
      if (target == BufferEncoding::Utf16le) {
        for (size_t k = i; k < end; ++k) append_utf16le_unit(out, bytes[k]);
      } else {
        // ASCII bytes are the same in UTF-8, Latin-1 and ASCII, so the run is copied whole.
        out.insert(out.end(), bytes.begin() + i, bytes.begin() + end);
      }
      i = end;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = utf8_sequence(bytes.data() + i, bytes.size() - i, cp);
    if (len == 0) return std::nullopt;
    encode_code_point(out, cp, target);
    i += len;
  }
  return out;
}

std::optional<std::vector<uint8_t>> transcode_from_utf16le(ByteSpan bytes, BufferEncoding target) {
  std::vector<uint8_t> out;
  // Only a first guess: a two-byte unit such as U+20AC takes three bytes in UTF-8, and the vector
  // then grows.
  out.reserve(bytes.size());
  if (!each_utf16le_code_point(bytes, [&](uint32_t cp) { encode_code_point(out, cp, target); })) return std::nullopt;
  return out;
}

bool widen_ascii(ByteSpan bytes, uint8_t* out) {
  if (cpu_has_avx2()) return paths::widen_ascii_avx2(bytes.data(), bytes.size(), out);
  return paths::widen_ascii_sse2(bytes.data(), bytes.size(), out);
}

}  // namespace

// ---- names ---------------------------------------------------------------------------------

std::string normalize_encoding_name(std::string_view name) {
  // "UTF-16 LE", "utf_16le" and "utf16le" all become "utf16le". Only ASCII letters are lowered,
  // whatever the locale.
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out.push_back((c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c);
  }
  return out;
}

std::optional<BufferEncoding> parse_encoding(std::string_view name) {
  const std::string n = normalize_encoding_name(name);
  // An empty name means UTF-8, and so does one made only of spaces, dashes or underscores, since
  // normalizing leaves nothing of it.
  if (n.empty() || n == "utf8") return BufferEncoding::Utf8;
  if (n == "utf16le" || n == "ucs2") return BufferEncoding::Utf16le;
  if (n == "latin1" || n == "binary") return BufferEncoding::Latin1;
  if (n == "ascii") return BufferEncoding::Ascii;
  if (n == "hex") return BufferEncoding::Hex;
  if (n == "base64") return BufferEncoding::Base64;
  return std::nullopt;
}

std::optional<BufferEncoding> parse_text_encoding(std::string_view name) {
  auto encoding = parse_encoding(name);
  // An unknown name gives an empty optional, which equals neither value and is returned as it is.
  // Hex and Base64 are refused because they spell out bytes and are not character sets.
  if (encoding == BufferEncoding::Hex || encoding == BufferEncoding::Base64) return std::nullopt;
  return encoding;
}

// Aliases fold into one name: "binary" is reported as "latin1" and "ucs2" as "utf-16le". The names
// returned here parse back to the same encoding.
std::string encoding_canonical_name(BufferEncoding encoding) {
  switch (encoding) {
    case BufferEncoding::Utf16le:
      return "utf-16le";
    case BufferEncoding::Latin1:
      return "latin1";
    case BufferEncoding::Ascii:
      return "ascii";
    case BufferEncoding::Hex:
      return "hex";
    case BufferEncoding::Base64:
      return "base64";
    default:
      return "utf-8";
  }
}

// ---- predicates ------------------------------------------------------------------------------

bool is_ascii(ByteSpan bytes) {
  if (cpu_has_avx2()) return paths::is_ascii_avx2(bytes.data(), bytes.size());
  // SSE2 is used without a check, so the build must target processors that have it.
  return paths::is_ascii_sse2(bytes.data(), bytes.size());
}

bool is_valid_utf8(ByteSpan bytes) {
  // The vector scan settles plain ASCII text at once; only mixed text pays for the
  // sequence-by-sequence walk below.
  if (is_ascii(bytes)) return true;
  size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = utf8_sequence(bytes.data() + i, bytes.size() - i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// ---- building blocks -----------------------------------------------------------------------

void base64_encode_into(ByteSpan bytes, char* out) {
  if (cpu_has_avx2()) {
    paths::base64_encode_avx2(bytes.data(), bytes.size(), out);
  } else if (cpu_has_ssse3()) {
    paths::base64_encode_ssse3(bytes.data(), bytes.size(), out);
  } else {
    paths::base64_encode_scalar(bytes.data(), bytes.size(), out);
  }
}

void base64_encode_into_string(ByteSpan bytes, std::string& out) {
  // Replaces the string's contents but can reuse its capacity, which helps a caller that encodes
  // repeatedly into one string.
  out.resize(base64_encoded_length(bytes.size()));
  base64_encode_into(bytes, out.data());
}

std::string base64_encode(ByteSpan bytes) {
  std::string out;
  base64_encode_into_string(bytes, out);
  return out;
}

namespace {

std::optional<size_t> base64_decode_scalar(std::string_view text, uint8_t* out_start) {
  // Whitespace is rare: copy only when there is some to drop.
  std::string clean;
  // May come to point into `clean`, which is therefore declared outside the block and lives as
  // long as the view.
  std::string_view input = text;
  if (std::any_of(text.begin(), text.end(), [](char c) { return is_c_space(uint8_t(c)); })) {
    clean.reserve(text.size());
    for (char c : text)
      if (!is_c_space(uint8_t(c))) clean.push_back(c);
    input = clean;
  }
  // Empty text, or text of white space only, decodes to zero bytes and is not an error.
  if (input.empty()) return 0;
  const size_t rest = input.size() % 4;
  // One leftover character carries six bits, too few for a byte.
  if (rest == 1) return std::nullopt;
  const size_t full = input.size() - rest;  // characters in complete quads
  uint8_t* o = out_start;
  auto quad = [&](int v1, int v2, int v3, int v4) {
    // Pad characters are -2, so the sign test refuses them in the first two places, while the last
    // two places refuse only -1. "TWE=" has the values 19, 22, 4 and -2, which pack to 0x4D6100;
    // the last byte is not written, leaving 4D 61.
    if (v1 < 0 || v2 < 0 || v3 == -1 || v4 == -1) return false;
    const uint32_t v = (uint32_t(v1) << 18) | (uint32_t(v2) << 12) | (uint32_t(v3 < 0 ? 0 : v3) << 6) |
                       uint32_t(v4 < 0 ? 0 : v4);
    *o++ = uint8_t(v >> 16);
    if (v3 >= 0) *o++ = uint8_t((v >> 8) & 0xFF);
    if (v4 >= 0) *o++ = uint8_t(v & 0xFF);
    return true;
  };
  const auto* in = reinterpret_cast<const uint8_t*>(input.data());
  for (size_t i = 0; i < full; i += 4) {
    if (!quad(kBase64Values[in[i]], kBase64Values[in[i + 1]], kBase64Values[in[i + 2]], kBase64Values[in[i + 3]]))
      return std::nullopt;
  }
  if (rest != 0) {  // the missing pad characters count as "="
    // With two characters left, both missing places count as padding: "TQ" gives the one byte 4D.
    // With three, the third is looked up, so "TWE" decodes as "TWE=" does.
    const int v3 = rest == 3 ? kBase64Values[in[full + 2]] : -2;
    if (!quad(kBase64Values[in[full]], kBase64Values[in[full + 1]], v3, -2)) return std::nullopt;
  }
  return static_cast<size_t>(o - out_start);
}

std::optional<size_t> hex_decode_scalar(std::string_view text, uint8_t* out) {
  size_t n = 0;
  // -1 means no digit is waiting; otherwise this holds the upper half of the next byte.
  int high = -1;
  for (char ch : text) {
    const uint8_t c = uint8_t(ch);
    const int v = kHexValues[c];
    if (v < 0) {
      // White space leaves `high` alone, so it may even split a pair: "4 1" decodes to 0x41.
      if (is_c_space(c)) continue;
      return std::nullopt;
    }
    if (high < 0) {
      high = v;
    } else {
      out[n++] = uint8_t((high << 4) | v);
      high = -1;
    }
  }
  // A digit without a partner makes the whole text invalid.
  if (high >= 0) return std::nullopt;
  return n;
}

}  // namespace

// The vector path takes the leading blocks of plain alphabet characters; the scalar one
// the rest, with white space and padding. Both blocks and quads start at multiples of
// four characters, so the split changes no result.
std::optional<size_t> base64_decode_into(std::string_view text, uint8_t* out) {
  const size_t done = cpu_has_avx2() ? paths::base64_decode_avx2(text.data(), text.size(), out) : 0;
  const auto rest = base64_decode_scalar(text.substr(done), out + done / 4 * 3);
  // By now the vector path may have filled part of `out`, so its contents mean nothing after a
  // failure.
  if (!rest) return std::nullopt;
  return done / 4 * 3 + *rest;
}

std::optional<size_t> hex_decode_into(std::string_view text, uint8_t* out) {
  // `done` counts characters, two to a byte, hence the halving below. Without AVX2 it is 0 and the
  // scalar decoder reads the whole text.
  const size_t done = cpu_has_avx2() ? paths::hex_decode_avx2(text.data(), text.size(), out) : 0;
  const auto rest = hex_decode_scalar(text.substr(done), out + done / 2);
  if (!rest) return std::nullopt;
  return done / 2 + *rest;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  // Sized for the largest possible result, because white space and padding are only found while
  // decoding; the resize below cuts it to the bytes written.
  std::vector<uint8_t> out(base64_decoded_capacity(text.size()));
  const auto size = base64_decode_into(text, out.data());
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

// `out` must have room for two characters per byte.
void hex_encode_into(ByteSpan bytes, char* out) {
  if (cpu_has_ssse3()) {
    paths::hex_encode_ssse3(bytes.data(), bytes.size(), out);
  } else {
    paths::hex_encode_scalar(bytes.data(), bytes.size(), out);
  }
}

std::string hex_encode(ByteSpan bytes) {
  std::string out(bytes.size() * 2, '\0');
  hex_encode_into(bytes, out.data());
  return out;
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  // An upper bound, since every byte needs two digits and white space only lowers the count.
  std::vector<uint8_t> out(text.size() / 2);
  const auto size = hex_decode_into(text, out.data());
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

std::optional<std::string> decode_utf8(ByteSpan bytes, DecodeOptions options) {
  // The mark is removed before validation, so input that is only EF BB BF gives an empty string,
  // also in fatal mode.
  if (options.strip_bom && bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
    bytes = bytes.subspan(3);
  if (bytes.empty()) return std::string();
  // Valid input is already the result and is copied in one go. The slow loop below runs only when
  // something must be replaced.
  if (is_valid_utf8(bytes)) return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (options.fatal) return std::nullopt;
  std::string out;
  // An estimate: a bad byte turns into three bytes, so badly damaged input can outgrow it.
  out.reserve(bytes.size() + bytes.size() / 2);
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp = 0;
    const size_t len = utf8_sequence(bytes.data() + i, bytes.size() - i, cp);
    if (len == 0) {
      append_utf8(out, kReplacement);
      // Moves on by one byte, not by the length the lead byte promised, so a sequence cut off
      // after E2 82 gives two U+FFFD. walk_utf8 must step the same way.
      ++i;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
      i += len;
    }
  }
  return out;
}

std::optional<std::string> decode_utf16le(ByteSpan bytes) {
  // As Buffer decodes it: a last odd byte is no code unit and is left out; a lone
  // surrogate, which UTF-8 cannot carry, becomes U+FFFD.
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) { return uint32_t(bytes[2 * i]) | (uint32_t(bytes[2 * i + 1]) << 8); };
  std::string out;
  // Covers the worst case of three UTF-8 bytes per unit; a surrogate pair needs four bytes for its
  // two units.
  out.reserve(bytes.size() + bytes.size() / 2);
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = unit(i);
    // The index test has to come before unit(i + 1), or a high surrogate in the last unit would
    // read past the end.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      append_utf8(out, 0x10000 + (((u - 0xD800) << 10) | (unit(i + 1) - 0xDC00)));
      ++i;
    } else {
      append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> encode_utf16le(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 2);
  // Strict: malformed UTF-8 gives nullopt, and so does a surrogate encoded as three bytes, because
  // utf8_sequence refuses it.
  if (!each_utf8_code_point(text_bytes(text), [&](uint32_t cp) { append_utf16le(out, cp); })) return std::nullopt;
  return out;
}

std::vector<uint8_t> utf8_to_latin1(std::string_view text) {
  const ByteSpan bytes = text_bytes(text);
  std::vector<uint8_t> out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp = 0;
    const size_t len = utf8_sequence(bytes.data() + i, bytes.size() - i, cp);
    if (len == 0) {
      out.push_back('?');
      ++i;
    } else {
      // Keeps the low byte of the code point, so U+0141 becomes 0x41. This differs from
      // encode_code_point, which writes '?' for what Latin-1 cannot hold; here '?' marks only
      // malformed bytes.
      out.push_back(uint8_t(cp & 0xFF));
      i += len;
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> utf8_to_latin1_strict(ByteSpan text) {
  std::vector<uint8_t> out;
  out.reserve(text.size());
  bool fits = true;
  const bool well_formed = each_utf8_code_point(text, [&](uint32_t cp) {
    // The callback cannot stop the walk, so a misfit is only noted and the truncated output is
    // thrown away afterwards.
    if (cp >= 256) fits = false;
    out.push_back(uint8_t(cp));
  });
  if (!well_formed || !fits) return std::nullopt;
  return out;
}

// ---- engine text -----------------------------------------------------------------------------

namespace {

// The top bit of each of eight bytes; a word that has none of them set is all ASCII.
constexpr uint64_t kHighBits8 = 0x8080808080808080ull;
// The same test for four 16-bit units: any bit above the low seven means the unit is not ASCII.
constexpr uint64_t kNonAscii16 = 0xFF80FF80FF80FF80ull;

uint64_t load_word(const void* p) {
  uint64_t w;
  // Copying puts no alignment demand on `p`, so words can be read from any offset in a string.
  std::memcpy(&w, p, sizeof w);
  return w;
}

bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code point that starts at units[i] and how many units it takes; a lone surrogate
// reads as U+FFFD.
uint32_t utf16_code_point(Utf16Span units, size_t i, size_t& taken) {
  const uint32_t u = units[i];
  taken = 1;
  if (u < 0xD800 || u > 0xDFFF) return u;
  // The bound is checked before the next unit is read. `i` itself must be in range, which the
  // caller ensures.
  if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
    taken = 2;
    return 0x10000 + (((u - 0xD800) << 10) | (uint32_t(units[i + 1]) - 0xDC00));
  }
  return kReplacement;
}

// Same encoding as append_utf8, but into raw memory: the caller must have room for up to four
// bytes and goes on from the returned pointer.
uint8_t* put_utf8(uint8_t* out, uint32_t cp) {
  if (cp < 0x80) {
    *out++ = uint8_t(cp);
  } else if (cp < 0x800) {
    *out++ = uint8_t(0xC0 | (cp >> 6));
    *out++ = uint8_t(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = uint8_t(0xE0 | (cp >> 12));
    *out++ = uint8_t(0x80 | ((cp >> 6) & 0x3F));
    *out++ = uint8_t(0x80 | (cp & 0x3F));
  } else {
    *out++ = uint8_t(0xF0 | (cp >> 18));
    *out++ = uint8_t(0x80 | ((cp >> 12) & 0x3F));
    *out++ = uint8_t(0x80 | ((cp >> 6) & 0x3F));
    *out++ = uint8_t(0x80 | (cp & 0x3F));
  }
  return out;
}

// Walks UTF-8 as decode_utf8 reads it: `ascii(p, n)` for each run of ASCII bytes, `other(cp)`
// for each other code point, U+FFFD for each ill-formed position.
template <typename Ascii, typename Other>
void walk_utf8(ByteSpan bytes, Ascii&& ascii, Other&& other) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // The run is extended eight bytes at a time while a full word remains, then byte by byte up to
    // the first non-ASCII byte or the end.
    size_t end = i;
    while (end + 8 <= n && (load_word(p + end) & kHighBits8) == 0) end += 8;
    while (end < n && p[end] < 0x80) ++end;
    if (end > i) ascii(p + i, end - i);
    i = end;
    // The run may have reached the end, and utf8_sequence needs at least one byte.
    if (i >= n) break;
    uint32_t cp = 0;
    const size_t len = utf8_sequence(p + i, n - i, cp);
    if (len == 0) {
      other(kReplacement);
      ++i;
    } else {
      other(cp);
      i += len;
    }
  }
}

}  // namespace

void ascii_decode_into(ByteSpan bytes, uint8_t* out) { paths::strip_high_bits_sse2(bytes.data(), bytes.size(), out); }

void utf16_low_bytes_into(Utf16Span units, uint8_t* out) { paths::narrow_utf16_sse2(units.data(), units.size(), out); }

void latin1_widen_into(ByteSpan chars, uint16_t* out) { paths::widen_latin1_sse2(chars.data(), chars.size(), out); }

size_t latin1_utf8_length(ByteSpan chars) {
  if (is_ascii(chars)) return chars.size();
  size_t high = 0, i = 0;
  // Latin-1 bytes from 0x80 up take two bytes in UTF-8, so the length is the byte count plus the
  // number of such bytes. The mask leaves one bit for each, and popcount adds up eight at a time.
  // For 61 E9 the total is 2 + 1 = 3.
  for (; i + 8 <= chars.size(); i += 8) high += size_t(std::popcount(load_word(chars.data() + i) & kHighBits8));
  for (; i < chars.size(); ++i) high += chars[i] >> 7;
  return chars.size() + high;
}

// `out` must hold latin1_utf8_length(chars) bytes.
void latin1_to_utf8_into(ByteSpan chars, uint8_t* out) {
  if (is_ascii(chars)) {
    // An empty span may have a null pointer, which memcpy does not accept even for zero bytes.
    if (!chars.empty()) std::memcpy(out, chars.data(), chars.size());
    return;
  }
  const uint8_t* p = chars.data();
  const size_t n = chars.size();
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && (load_word(p + i) & kHighBits8) == 0) {
      std::memcpy(out, p + i, 8);
      out += 8;
      i += 8;
      continue;
    }
    // Encodes one byte, then tries a whole word again from the next position, so accented letters
    // in long ASCII text cost little.
    out = put_utf8(out, p[i++]);
  }
}

namespace {

// Walks UTF-16 units: `ascii(p, 4)` for each group of four ASCII units, `other(cp)` for
// each other code point, U+FFFD for each lone surrogate.
template <typename Ascii, typename Other>
void walk_utf16(Utf16Span units, Ascii&& ascii, Other&& other) {
  size_t i = 0;
  while (i < units.size()) {
    if (i + 4 <= units.size() && (load_word(units.data() + i) & kNonAscii16) == 0) {
      // Only the pointer is passed; the group is four units long, and callbacks count on that.
      ascii(units.data() + i);
      i += 4;
      continue;
    }
    // A group with any non-ASCII unit, or a tail shorter than four, comes here one code point at a
    // time. `other` therefore also receives ASCII and has to handle it.
    size_t taken = 0;
    other(utf16_code_point(units, i, taken));
    i += taken;
  }
}

}  // namespace

size_t utf16_utf8_length(Utf16Span units) {
  size_t total = 0;
  // Uses the same walk as utf16_to_utf8_into, so both see the same code points and the measured
  // size fits what is written. A lone surrogate counts three bytes, the length of U+FFFD.
  walk_utf16(
      units, [&](const uint16_t*) { total += 4; },
      [&](uint32_t cp) { total += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; });
  return total;
}

// `out` must hold utf16_utf8_length(units) bytes.
void utf16_to_utf8_into(Utf16Span units, uint8_t* out) {
  walk_utf16(
      units,
      [&](const uint16_t* p) {
        for (size_t k = 0; k < 4; ++k) *out++ = uint8_t(p[k]);
      },
      [&](uint32_t cp) { out = put_utf8(out, cp); });
}

// The result has at most one unit per input byte: ASCII and ill-formed bytes give one each, and a
// four-byte sequence gives two.
Utf8Measure utf8_to_utf16_into(ByteSpan bytes, uint16_t* out) {
  uint16_t* const start = out;
  bool one_byte = true;
  walk_utf8(
      bytes,
      [&](const uint8_t* p, size_t n) {
        paths::widen_latin1_sse2(p, n, out);
        out += n;
      },
      [&](uint32_t cp) {
        // `one_byte` stays true only if every code point fits in Latin-1. Malformed input clears
        // it too, as U+FFFD is above the limit.
        if (cp >= 0x100) one_byte = false;
        if (cp < 0x10000) {
          *out++ = uint16_t(cp);
        } else {
          *out++ = uint16_t(0xD7C0 + (cp >> 10));
          *out++ = uint16_t(0xDC00 | (cp & 0x3FF));
        }
      });
  return {static_cast<size_t>(out - start), one_byte};
}

// ---- dispatch --------------------------------------------------------------------------------

std::optional<std::string> decode_bytes(ByteSpan bytes, BufferEncoding encoding, DecodeOptions options) {
  switch (encoding) {
    case BufferEncoding::Utf8:
      // Only this branch reads the options; the others ignore `fatal` and `strip_bom`.
      return decode_utf8(bytes, options);
    case BufferEncoding::Utf16le:
      return decode_utf16le(bytes);
    case BufferEncoding::Latin1: {
      std::string out;
      // Bytes from 0x80 up become two UTF-8 bytes, so this is the worst case.
      out.reserve(bytes.size() * 2);
      for (uint8_t b : bytes) append_utf8(out, b);
      return out;
    }
    case BufferEncoding::Ascii: {
      std::string out(bytes.size(), '\0');
      // The top bit is dropped, not replaced: 0xC1 reads as 'A', 0x41. This also keeps the result
      // valid UTF-8.
      for (size_t i = 0; i < bytes.size(); ++i) out[i] = char(bytes[i] & 0x7F);
      return out;
    }
    case BufferEncoding::Hex:
      return hex_encode(bytes);
    case BufferEncoding::Base64: {
      std::string out;
      base64_encode_into_string(bytes, out);
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::string> decode_byte_vector(const std::vector<uint8_t>& bytes, BufferEncoding encoding,
                                              DecodeOptions options) {
  return decode_bytes(bytes, encoding, options);
}

std::optional<std::string> decode_span_named(ByteSpan bytes, std::string_view name, DecodeOptions options) {
  const auto encoding = parse_encoding(name);
  if (!encoding) return std::nullopt;
  return decode_bytes(bytes, *encoding, options);
}

std::optional<std::string> decode_bytes_named(const std::vector<uint8_t>& bytes, std::string_view name,
                                              DecodeOptions options) {
  return decode_span_named(bytes, name, options);
}

std::optional<std::vector<uint8_t>> encode_string(std::string_view text, BufferEncoding encoding) {
  switch (encoding) {
    case BufferEncoding::Utf8: {
      const ByteSpan bytes = text_bytes(text);
      std::vector<uint8_t> out(bytes.begin(), bytes.end());
      // Works in place and so cannot change the size, which encoded_length_named relies on when it
      // returns text.size().
      replace_lone_surrogates(reinterpret_cast<char*>(out.data()), out.size());
      return out;
    }
    case BufferEncoding::Utf16le:
      return encode_utf16le(text);
    case BufferEncoding::Latin1:
    case BufferEncoding::Ascii:
      // ASCII is written as Latin-1 is, so U+00E9 is stored as E9. Decoding that byte as ASCII
      // masks it to 0x69, so such text does not come back unchanged.
      return utf8_to_latin1(text);
    case BufferEncoding::Hex:
      // Here the text is read as digits, so malformed text gives nullopt.
      return hex_decode(text);
    case BufferEncoding::Base64:
      return base64_decode(text);
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> encode_string_named(std::string_view text, std::string_view name) {
  const auto encoding = parse_encoding(name);
  if (!encoding) return std::nullopt;
  return encode_string(text, *encoding);
}

std::optional<size_t> encoded_length_named(std::string_view text, std::string_view name) {
  const auto encoding = parse_encoding(name);
  if (!encoding) return std::nullopt;
  if (*encoding == BufferEncoding::Utf8) return text.size();  // a replaced surrogate keeps its length
  // The other encodings are really encoded, at the cost of a temporary buffer, so the length
  // agrees with encode_string and malformed hex or base64 gives nullopt.
  const auto bytes = encode_string(text, *encoding);
  if (!bytes) return std::nullopt;
  return bytes->size();
}

std::optional<std::vector<uint8_t>> transcode_bytes(ByteSpan bytes, std::string_view from, std::string_view to) {
  const auto source = parse_text_encoding(from);
  const auto target = parse_text_encoding(to);
  if (!source || !target) return std::nullopt;
  // Equal encodings still validate UTF-8 and UTF-16LE, so malformed input fails as it would for a
  // different target. Latin-1 and ASCII bytes are copied unchecked.
  if (*source == *target) {
    if (*source == BufferEncoding::Utf8 && !is_valid_utf8(bytes)) return std::nullopt;
    if (*source == BufferEncoding::Utf16le && !each_utf16le_code_point(bytes, [](uint32_t) {})) return std::nullopt;
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  switch (*source) {
    case BufferEncoding::Utf8:
      return transcode_from_utf8(bytes, *target);
    case BufferEncoding::Utf16le:
      return transcode_from_utf16le(bytes, *target);
    case BufferEncoding::Latin1: {
      std::vector<uint8_t> out;
      // Two bytes are the most a Latin-1 byte can need, in UTF-8 as well as in UTF-16LE.
      out.reserve(bytes.size() * 2);
      for (uint8_t b : bytes) encode_code_point(out, b, *target);
      return out;
    }
    default: {
      std::vector<uint8_t> out;
      out.reserve(bytes.size() * 2);
      // Only ASCII reaches this branch. A byte from 0x80 up is no ASCII character and is passed on
      // as U+FFFD: EF BF BD in UTF-8, FD FF in UTF-16LE, '?' in Latin-1.
      for (uint8_t b : bytes) encode_code_point(out, b < 0x80 ? b : kReplacement, *target);
      return out;
    }
  }
}

std::optional<std::pair<std::unique_ptr<uint8_t[]>, size_t>> transcode_buffer(ByteSpan bytes, std::string_view from,
                                                                              std::string_view to) {
  if (parse_text_encoding(from) == BufferEncoding::Utf8 && parse_text_encoding(to) == BufferEncoding::Utf16le) {
    // Left uninitialized because widen_ascii is to fill it; each ASCII byte becomes two bytes.
    auto out = std::make_unique_for_overwrite<uint8_t[]>(bytes.size() * 2);
    // When widen_ascii returns false, this buffer is dropped and the general path below starts
    // again from the first byte.
    if (widen_ascii(bytes, out.get())) return std::make_pair(std::move(out), bytes.size() * 2);
  }
  auto converted = transcode_bytes(bytes, from, to);
  if (!converted) return std::nullopt;
  auto out = std::make_unique_for_overwrite<uint8_t[]>(converted->size());
  // An empty vector may have a null data pointer, so the copy is skipped; the caller still gets a
  // result, with size 0.
  if (!converted->empty()) std::memcpy(out.get(), converted->data(), converted->size());
  return std::make_pair(std::move(out), converted->size());
}

}  // namespace NodeCompat
