#pragma once

// The bulk loops of the encodings and of byte search, one function per instruction
// level. The dispatching operations (buffer_encoding.h, byte_search.h) pick the best
// level the processor has; tests and benchmarks call the levels directly to compare
// every vector path with the scalar one. A level is callable only when the matching
// probe (cpu_has_ssse3, cpu_has_avx2) is true; SSE2 is always there on x86-64.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace NodeCompat::paths {

bool is_ascii_scalar(const uint8_t* p, size_t n);
bool is_ascii_sse2(const uint8_t* p, size_t n);
bool is_ascii_avx2(const uint8_t* p, size_t n);

// Writes exactly 4 * ceil(n / 3) characters to `out`.
void base64_encode_scalar(const uint8_t* p, size_t n, char* out);
void base64_encode_ssse3(const uint8_t* p, size_t n, char* out);
void base64_encode_avx2(const uint8_t* p, size_t n, char* out);

// Writes exactly 2n characters to `out`.
void hex_encode_scalar(const uint8_t* p, size_t n, char* out);
void hex_encode_ssse3(const uint8_t* p, size_t n, char* out);

// Decode whole blocks of 32 characters (16 bytes of hex, 24 of base64 to `out`) and stop
// before the first block that holds anything else than hex digits, or than characters of
// the standard base64 alphabet (no pad, no white space). Return the characters consumed,
// a multiple of 32; the caller decodes the rest.
size_t hex_decode_avx2(const char* p, size_t n, uint8_t* out);
size_t base64_decode_avx2(const char* p, size_t n, uint8_t* out);

// Widens ASCII bytes to UTF-16LE units (2n bytes to `out`); false, with `out` partly
// written, when a byte has its high bit set.
bool widen_ascii_scalar(const uint8_t* p, size_t n, uint8_t* out);
bool widen_ascii_sse2(const uint8_t* p, size_t n, uint8_t* out);
bool widen_ascii_avx2(const uint8_t* p, size_t n, uint8_t* out);

// One-byte text: each byte with its high bit cleared (ASCII decoding), each byte as a
// UTF-16 unit (Latin-1 to UTF-16), the low byte of each UTF-16 unit (Latin-1 and ASCII
// encoding of engine text). n counts input elements; `out` has room for n of its own.
void strip_high_bits_scalar(const uint8_t* p, size_t n, uint8_t* out);
void strip_high_bits_sse2(const uint8_t* p, size_t n, uint8_t* out);
void widen_latin1_scalar(const uint8_t* p, size_t n, uint16_t* out);
void widen_latin1_sse2(const uint8_t* p, size_t n, uint16_t* out);
void narrow_utf16_scalar(const uint16_t* p, size_t n, uint8_t* out);
void narrow_utf16_sse2(const uint16_t* p, size_t n, uint8_t* out);

// Highest candidate position <= min(start, hay_n - needle_n) where the needle occurs.
// The needle is not empty and not longer than the haystack.
std::optional<size_t> find_backward_scalar(const uint8_t* hay, size_t hay_n, const uint8_t* needle, size_t needle_n,
                                           size_t start);
std::optional<size_t> find_backward_avx2(const uint8_t* hay, size_t hay_n, const uint8_t* needle, size_t needle_n,
                                         size_t start);

// The first position below n where a and b differ, or n.
size_t mismatch_scalar(const uint8_t* a, const uint8_t* b, size_t n);
size_t mismatch_sse2(const uint8_t* a, const uint8_t* b, size_t n);
size_t mismatch_avx2(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace NodeCompat::paths
