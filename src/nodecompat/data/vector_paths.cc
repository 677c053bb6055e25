/*
 * Runs the heavy byte loops behind text encoding and search: ASCII tests and widening, base64 and
 * hex both ways, Latin-1 conversion, backward search and first mismatch. Most vector functions
 * take whole blocks with unaligned loads and hand the tail to a narrower level, ending in the
 * scalar loop. The two decoders instead stop at a block they cannot take and report how far they
 * got. A CPU probe must have said yes before an SSSE3 or AVX2 function runs, since an unsupported
 * instruction faults. The shared state is the cached probe answers and the base64 pair table, both
 * made on first use.
 */
#include "nodecompat/data/vector_paths.h"

#include <cpuid.h>
#include <immintrin.h>

#include <array>
#include <cstring>

#include "nodecompat/data/buffer_encoding.h"

// The vector functions carry their instruction set in a target attribute, so the rest of
// the program keeps the SSE2 baseline and the dispatchers decide at run time.
#define PLIM_TARGET_SSSE3 __attribute__((target("ssse3")))
#define PLIM_TARGET_AVX2 __attribute__((target("avx2")))

namespace NodeCompat {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The 16 digits are also loaded as one vector by hex_encode_ssse3, so the order and the length
// both matter.
constexpr char kHexDigits[] = "0123456789abcdef";

// Reads the register that tells which vector states the operating system saves. The instruction
// faults unless OSXSAVE is set, so probe_avx2 tests that bit first.
uint64_t read_xcr0() {
  uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

// AVX2 needs three agreements: the processor has AVX, the system saves the wide registers, and
// leaf 7 reports AVX2 itself. The order matters, because each query relies on the one before it.
bool probe_avx2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool osxsave = (ecx >> 27) & 1u;
  const bool avx = (ecx >> 28) & 1u;
  if (!osxsave || !avx) return false;
  if ((read_xcr0() & 0x6) != 0x6) return false;  // XMM and YMM state enabled
  // Leaf 7 has subleaves, so the subleaf must be given; the call returns 0 when the processor does
  // not have the leaf.
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx >> 5) & 1u;
}

// Needs no check of the saved state, because the SSE registers belong to the x86-64 baseline.
bool probe_ssse3() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx >> 9) & 1u;
}

}  // namespace

bool cpu_has_avx2() {
  // A local static runs the probe once, even when several threads arrive together; later calls
  // just read the answer.
  static const bool has = probe_avx2();
  return has;
}

bool cpu_has_ssse3() {
  static const bool has = probe_ssse3();
  return has;
}

// Entry v (12 bits) holds alphabet[v >> 6] followed by alphabet[v & 63].
using Base64PairTable = std::array<char, 8192>;

Base64PairTable build_base64_pair_table() {
  Base64PairTable table{};
  // For example v = 0x4D6 (1238) stores "TW" at 2476, since 1238 >> 6 is 19 (T) and 1238 & 63 is
  // 22 (W).
  for (size_t v = 0; v < 4096; ++v) {
    table[2 * v] = kBase64Alphabet[v >> 6];
    table[2 * v + 1] = kBase64Alphabet[v & 63];
  }
  return table;
}

const Base64PairTable& base64_pair_table() {
  static const Base64PairTable table = build_base64_pair_table();
  return table;
}

namespace paths {

// ---- ASCII test ----------------------------------------------------------------------

bool is_ascii_scalar(const uint8_t* p, size_t n) {
  // An empty range counts as ASCII.
  for (size_t i = 0; i < n; ++i)
    if (p[i] & 0x80) return false;
  return true;
}

bool is_ascii_sse2(const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // The mask gathers the top bit of each byte, so any set bit means a byte of 0x80 or more.
    if (_mm_movemask_epi8(v) != 0) return false;
  }
  return is_ascii_scalar(p + i, n - i);
}

PLIM_TARGET_AVX2 bool is_ascii_avx2(const uint8_t* p, size_t n) {
  size_t i = 0;
  const auto* v = reinterpret_cast<const __m256i*>(p);
  // Eight vectors are ORed before one test, which saves seven branches per 256 bytes; a high bit
  // in any of them survives the OR. The pointer v and the index i advance together, because the
  // tail call below goes by i.
  for (; i + 256 <= n; i += 256, v += 8) {
    __m256i acc = _mm256_loadu_si256(v);
    for (int k = 1; k < 8; ++k) acc = _mm256_or_si256(acc, _mm256_loadu_si256(v + k));
    if (_mm256_movemask_epi8(acc) != 0) return false;
  }
  for (; i + 32 <= n; i += 32, ++v)
    if (_mm256_movemask_epi8(_mm256_loadu_si256(v)) != 0) return false;
  return is_ascii_sse2(p + i, n - i);
}

// ---- base64 ----------------------------------------------------------------------------

void base64_encode_scalar(const uint8_t* p, size_t n, char* out) {
  const char* pairs = base64_pair_table().data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes make two 12-bit table indexes. "Man" (4D 61 6E) gives 0x4D6 and 0x16E, which
    // look up "TW" and "Fu".
    const unsigned b0 = p[i], b1 = p[i + 1], b2 = p[i + 2];
    const unsigned first = (b0 << 4) | (b1 >> 4);
    const unsigned second = ((b1 & 0xF) << 8) | b2;
    std::memcpy(out, pairs + 2 * first, 2);
    std::memcpy(out + 2, pairs + 2 * second, 2);
    out += 4;
  }
  // Zero, one or two bytes remain; with zero, nothing more is written and the text has no pad.
  const size_t left = n - i;
  if (left == 1) {
    // Eight bits fill one character and a quarter, the rest being zero bits: "M" (4D) gives 19 and
    // 16, so "TQ==".
    const unsigned b0 = p[i];
    out[0] = kBase64Alphabet[b0 >> 2];
    out[1] = kBase64Alphabet[(b0 << 4) & 0x3F];
    out[2] = '=';
    out[3] = '=';
  } else if (left == 2) {
    // Sixteen bits fill two characters and four bits of a third: "Ma" gives 19, 22 and 4, so
    // "TWE=".
    const unsigned b0 = p[i], b1 = p[i + 1];
    out[0] = kBase64Alphabet[b0 >> 2];
    out[1] = kBase64Alphabet[((b0 << 4) | (b1 >> 4)) & 0x3F];
    out[2] = kBase64Alphabet[(b1 << 2) & 0x3F];
    out[3] = '=';
  }
}

namespace {

// Spreads 3-byte groups (at bytes 0-2, 3-5, ... of each 12-byte lane window, already
// shuffled into place) into four 6-bit values per 32-bit lane.
PLIM_TARGET_SSSE3 __m128i base64_split_sse(__m128i in) {
  in = _mm_shuffle_epi8(in, _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
  // After the shuffle a 32-bit lane holds b0:b1 in its low half and b1:b2 in its high half. This
  // mask keeps the first and third values, and the high multiply acts as a right shift by 10 and
  // by 6 in the two halves. For "Man" the halves are 0x4D61 and 0x616E, which give 19 and 5.
  const __m128i t0 = _mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00));
  const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
  // The second and fourth values move up by 4 and by 8 through the low multiply, landing in the
  // odd bytes that t1 leaves zero: 22 and 46 for "Man".
  const __m128i t2 = _mm_and_si128(in, _mm_set1_epi32(0x003f03f0));
  const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
  return _mm_or_si128(t1, t3);
}

// 6-bit values to characters: one offset per range (A-Z, a-z, 0-9, "+", "/").
PLIM_TARGET_SSSE3 __m128i base64_map_sse(__m128i v) {
  // The amount to add, by range index: 0 for A-Z, 1 for a-z, 2 to 11 for digits, 12 for "+", 13
  // for "/". The last two entries are not reached by six-bit values.
  const __m128i offsets = _mm_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  // The saturating subtraction leaves 0 for values up to 51 and 1 to 12 above. The compare then
  // yields -1 for values over 25, and subtracting it adds one. So 62 becomes index 12, and 62 - 19
  // is 43, "+".
  __m128i index = _mm_subs_epu8(v, _mm_set1_epi8(51));
  index = _mm_sub_epi8(index, _mm_cmpgt_epi8(v, _mm_set1_epi8(25)));
  return _mm_add_epi8(v, _mm_shuffle_epi8(offsets, index));
}

// The same arithmetic as base64_split_sse on two lanes. Byte shuffles do not cross lanes, so the
// low lane must hold its 12 bytes at 4-15 and the high lane at 0-11, as base64_encode_avx2
// arranges.
PLIM_TARGET_AVX2 __m256i base64_split_avx2(__m256i in) {
  in = _mm256_shuffle_epi8(in, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                               14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
  const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}

PLIM_TARGET_AVX2 __m256i base64_map_avx2(__m256i v) {
  // The table appears twice because each lane looks up in its own half.
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m256i index = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
  index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, index));
}

// 12 bytes to 16 characters while 16 input bytes can be loaded; returns bytes consumed.
PLIM_TARGET_SSSE3 size_t base64_blocks_ssse3(const uint8_t* p, size_t n, char*& out) {
  size_t i = 0;
  // A step loads 16 bytes but uses 12, so the bound is on the load. With n = 28 the steps at 0 and
  // 12 run and 4 bytes stay for the caller. `out` is a reference and moves along with the output.
  for (; i + 16 <= n; i += 12) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), base64_map_sse(base64_split_sse(in)));
    out += 16;
  }
  return i;
}

}  // namespace

PLIM_TARGET_SSSE3 void base64_encode_ssse3(const uint8_t* p, size_t n, char* out) {
  // The count is a multiple of 12 and so of 3, which keeps the tail on a group boundary; otherwise
  // padding could land in the middle of the text.
  const size_t done = base64_blocks_ssse3(p, n, out);
  base64_encode_scalar(p + done, n - done, out);
}

PLIM_TARGET_AVX2 void base64_encode_avx2(const uint8_t* p, size_t n, char* out) {
  size_t i = 0;
  if (n >= 32) {
    // Block b reads up to byte 24 * b + 28, so the last load ends at 24 * blocks + 4, never past
    // n. For n = 52 there are 2 blocks, and the second load covers bytes 20 to 51. The first load
    // needs the full 32 bytes, hence the test above.
    const size_t blocks = (n - 4) / 24;
    // Each 128-bit lane takes 12 input bytes at its bytes 4-15 (low lane) and 0-11 (high
    // lane), so every block but the first loads from 4 bytes before its data; the first
    // loads from the start and moves everything up by one 32-bit word.
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    in = _mm256_permutevar8x32_epi32(in, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
    for (size_t b = 0; b < blocks; ++b) {
      if (b > 0) in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i - 4));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), base64_map_avx2(base64_split_avx2(in)));
      out += 32;
      i += 24;
    }
  }
  // The blocks consumed multiples of 24, so the narrower levels also start on a three-byte group.
  const size_t done = base64_blocks_ssse3(p + i, n - i, out);
  base64_encode_scalar(p + i + done, n - i - done, out);
}

// ---- hex -------------------------------------------------------------------------------

void hex_encode_scalar(const uint8_t* p, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) {
    // The high nibble comes first: 0xAF is written as "af".
    out[2 * i] = kHexDigits[p[i] >> 4];
    out[2 * i + 1] = kHexDigits[p[i] & 0xF];
  }
}

PLIM_TARGET_SSSE3 void hex_encode_ssse3(const uint8_t* p, size_t n, char* out) {
  const __m128i digits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kHexDigits));
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // There is no shift for single bytes; the 16-bit shift drags in bits of the neighbouring byte,
    // which the mask removes before the lookup.
    const __m128i hi = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(v, 4), low_nibble));
    const __m128i lo = _mm_shuffle_epi8(digits, _mm_and_si128(v, low_nibble));
    // Interleaving puts each high digit before its low digit; the first 8 bytes fill the first 16
    // characters, the other 8 the next 16.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(hi, lo));
  }
  hex_encode_scalar(p + i, n - i, out + 2 * i);
}

// ---- hex and base64 decoding ------------------------------------------------------------

namespace {

// 0xFF in each byte of `c` that lies in [lo, hi]; bytes from 0x80 up compare as negative
// and so lie in no range of ASCII characters.
PLIM_TARGET_AVX2 __m256i in_range_avx2(__m256i c, char lo, char hi) {
  // The compares are strict, so the bounds are widened by one on both sides to make the range
  // inclusive.
  return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(lo - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi + 1)), c));
}

// Gives `value` where the mask is set and 0 elsewhere, so results for ranges that do not overlap
// can be joined with OR.
PLIM_TARGET_AVX2 __m256i masked_avx2(__m256i mask, int8_t value) {
  return _mm256_and_si256(mask, _mm256_set1_epi8(value));
}

}  // namespace

PLIM_TARGET_AVX2 size_t hex_decode_avx2(const char* p, size_t n, uint8_t* out) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i digit = in_range_avx2(c, '0', '9');
    const __m256i lower = in_range_avx2(c, 'a', 'f');
    const __m256i upper = in_range_avx2(c, 'A', 'F');
    // A mask of -1 means all 32 characters are hex digits. The break comes before the store, so
    // `out` holds the bytes of accepted blocks and nothing from this one.
    if (_mm256_movemask_epi8(_mm256_or_si256(digit, _mm256_or_si256(lower, upper))) != -1) break;
    // What to subtract from each character: 'd' is 100 and 'a' - 10 is 87, which leaves 13.
    const __m256i offset =
        _mm256_or_si256(masked_avx2(digit, '0'), _mm256_or_si256(masked_avx2(lower, 'a' - 10), masked_avx2(upper, 'A' - 10)));
    const __m256i nibbles = _mm256_sub_epi8(c, offset);
    // Each pair of nibbles to one byte (high * 16 + low), then the bytes of both lanes
    // side by side.
    const __m256i pairs = _mm256_maddubs_epi16(nibbles, _mm256_set1_epi16(0x0110));
    // The pack repeats the 8 bytes of a lane within that lane; the permute picks quarters 0 and 2
    // to bring the 16 distinct bytes together. The pair "4d" has become 4 * 16 + 13 = 77 by then.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i / 2), _mm256_castsi256_si128(packed));
  }
  // Also the number of characters accepted, so the bytes written are half of it; 0 means the
  // caller must decode from the start.
  return i;
}

// 32 characters per step, classified by their two nibbles: lut_hi gives each high nibble a
// class bit (0x10 for a nibble no base64 character has), lut_lo each low nibble the
// classes in which it makes no base64 character, so a character is outside the alphabet
// exactly where the two share a bit. The amount that turns a character into its six-bit
// value depends on its high nibble alone, once '/' is told from '+' (both 0x2_).
PLIM_TARGET_AVX2 size_t base64_decode_avx2(const char* p, size_t n, uint8_t* out) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                          0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // By high nibble, '/' counted as one less: '/' +16, '+' +19, digits +4, A-Z -65, a-z -71.
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                            -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  size_t i = 0;
  for (; i + 32 <= n; i += 32, out += 24) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    // As in hex encoding, the wide shift brings in bits of neighbouring bytes, so the mask is
    // needed.
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, _mm256_and_si256(c, nibble));
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    // Rejects the block before anything is stored. A pad "=" (0x3D) gets 0x02 from lut_hi and 0x1B
    // from lut_lo, which share a bit, so a block with padding is left to the caller.
    if (!_mm256_testz_si256(lo, hi)) break;
    // The compare yields -1 for '/', moving its index from 2 to 1: 47 + 16 is 63, while '+' stays
    // at 2 and 43 + 19 is 62.
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(c, slash), hi_nibbles));
    const __m256i values = _mm256_add_epi8(c, roll);
    // Four six-bit values to 24 bits per 32-bit element, their three bytes in order,
    // then the 12 bytes of each lane side by side.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    // Joins two 12-bit pairs as first * 4096 + second. "TWFu" gives 0x4D6 and 0x16E, then
    // 0x4D616E, whose bytes lie low end first and must be reversed by the shuffle below.
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i ordered = _mm256_shuffle_epi8(
        words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14,
                                13, 12, -1, -1, -1, -1));
    // Drops the four zeroed bytes at the end of the low lane so that the two 12-byte runs touch.
    const __m256i joined = _mm256_permutevar8x32_epi32(ordered, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    // Two stores of 16 and 8 bytes write exactly the 24 bytes of this block; one 32-byte store
    // would run past them.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(joined));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(joined, 1));
  }
  return i;
}

// ---- ASCII widening ----------------------------------------------------------------------

bool widen_ascii_scalar(const uint8_t* p, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) {
    // Bytes before the offending one are already widened in `out`, so a caller that gets false
    // must not use it as a complete result.
    if (p[i] & 0x80) return false;
    out[2 * i] = p[i];
    out[2 * i + 1] = 0;
  }
  return true;
}

bool widen_ascii_sse2(const uint8_t* p, size_t n, uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Tested before the stores, so a block holding a non-ASCII byte is not written at all.
    if (_mm_movemask_epi8(v) != 0) return false;
    // Interleaving with zero puts the zero in the upper byte of each little-endian unit.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(v, zero));
  }
  return widen_ascii_scalar(p + i, n - i, out + 2 * i);
}

PLIM_TARGET_AVX2 bool widen_ascii_avx2(const uint8_t* p, size_t n, uint8_t* out) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    if (_mm256_movemask_epi8(v) != 0) return false;
    // The halves are widened separately because a 256-bit unpack works per lane and would leave
    // the output out of order.
    const __m256i lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v));
    const __m256i hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i + 32), hi);
  }
  return widen_ascii_sse2(p + i, n - i, out + 2 * i);
}

// ---- one-byte text -------------------------------------------------------------------------

void strip_high_bits_scalar(const uint8_t* p, size_t n, uint8_t* out) {
  // Folds rather than rejects: 0xC1 becomes 0x41.
  for (size_t i = 0; i < n; ++i) out[i] = p[i] & 0x7F;
}

void strip_high_bits_sse2(const uint8_t* p, size_t n, uint8_t* out) {
  const __m128i low7 = _mm_set1_epi8(0x7F);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_and_si128(v, low7));
  }
  strip_high_bits_scalar(p + i, n - i, out + i);
}

void widen_latin1_scalar(const uint8_t* p, size_t n, uint16_t* out) {
  // Latin-1 bytes equal their Unicode code points, so zero extension is the whole conversion.
  for (size_t i = 0; i < n; ++i) out[i] = p[i];
}

void widen_latin1_sse2(const uint8_t* p, size_t n, uint16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(v, zero));
  }
  widen_latin1_scalar(p + i, n - i, out + i);
}

void narrow_utf16_scalar(const uint16_t* p, size_t n, uint8_t* out) {
  // Units above 0xFF lose their upper byte without notice: 0x20AC becomes 0xAC.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(p[i]);
}

void narrow_utf16_sse2(const uint16_t* p, size_t n, uint8_t* out) {
  // The pack saturates instead of truncating: without this mask 0x20AC would come out as 0xFF and
  // not as the scalar loop's 0xAC.
  const __m128i low8 = _mm_set1_epi16(0x00FF);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), low8);
    const __m128i b = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 8)), low8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
  }
  narrow_utf16_scalar(p + i, n - i, out + i);
}

// ---- search and comparison -------------------------------------------------------------

std::optional<size_t> find_backward_scalar(const uint8_t* hay, size_t hay_n, const uint8_t* needle, size_t needle_n,
                                           size_t start) {
  // A needle longer than the haystack would wrap this subtraction, so callers must rule that out.
  // For "abab" and "ab" with start 3, the search begins at 2.
  size_t candidate = std::min(hay_n - needle_n, start);
  for (;;) {
    if (std::memcmp(hay + candidate, needle, needle_n) == 0) return candidate;
    // Tested before the decrement, since an unsigned position would wrap below zero.
    if (candidate == 0) return std::nullopt;
    --candidate;
  }
}

PLIM_TARGET_AVX2 std::optional<size_t> find_backward_avx2(const uint8_t* hay, size_t hay_n, const uint8_t* needle,
                                                          size_t needle_n, size_t start) {
  // Reads the needle without a length check, so the needle must not be empty.
  const uint8_t first = needle[0];
  const __m256i wanted = _mm256_set1_epi8(static_cast<char>(first));
// The first byte is already known to match, so only the rest is compared; for a one-byte needle
// there is no rest.
#define PLIM_REST_MATCHES(at) (needle_n == 1 || std::memcmp(hay + (at) + 1, needle + 1, needle_n - 1) == 0)
  // Candidates are [0, limit); blocks of 32 end at limit and never reach past hay_n.
  size_t limit = std::min(hay_n - needle_n, start) + 1;
  while (limit >= 32) {
    const size_t base = limit - 32;
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + base));
    uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, wanted)));
    while (mask != 0) {
      // Takes the highest set bit first to find the last occurrence; the loop guards against a
      // zero mask, for which the bit count is undefined. With mask 0x8004, position 15 is tried
      // before 2.
      const unsigned bit = 31u - static_cast<unsigned>(__builtin_clz(mask));
      if (PLIM_REST_MATCHES(base + bit)) return base + bit;
      mask &= ~(1u << bit);
    }
    limit = base;
  }
  // Fewer than 32 candidates remain at the front, and a full block there would start before the
  // haystack.
  while (limit > 0) {
    --limit;
    if (hay[limit] == first && PLIM_REST_MATCHES(limit)) return limit;
  }
  return std::nullopt;
#undef PLIM_REST_MATCHES
}

size_t mismatch_scalar(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

size_t mismatch_sse2(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(va, vb)));
    // The lowest zero bit marks the first difference: 0xFFF7 gives 3. Inverting also sets the
    // upper 16 bits, but a lower bit is present whenever this line returns.
    if (equal != 0xFFFFu) return i + static_cast<size_t>(__builtin_ctz(~equal));
  }
  return i + mismatch_scalar(a + i, b + i, n - i);
}

PLIM_TARGET_AVX2 size_t mismatch_avx2(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const uint32_t equal = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(va, vb)));
    // Here the mask fills all 32 bits, so the inverse has set bits just for differing bytes.
    if (equal != 0xFFFFFFFFu) return i + static_cast<size_t>(__builtin_ctz(~equal));
  }
  return i + mismatch_sse2(a + i, b + i, n - i);
}

}  // namespace paths
}  // namespace NodeCompat
