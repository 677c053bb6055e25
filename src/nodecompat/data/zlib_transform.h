#pragma once

// One-shot compression and decompression in the deflate family (zlib wrapper, raw
// deflate, gzip members framed here) over zlib. Whole inputs go to the library in one
// piece; output grows in steps of at most 64 KiB and never beyond maxOutputLength, so a
// decompression bomb stops at the limit. No engine, no state between calls.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace NodeCompat {

enum class ZlibKind : int { Deflate = 0, Inflate = 1, DeflateRaw = 2, InflateRaw = 3, Gzip = 4, Gunzip = 5, Unzip = 6 };

struct ZlibOptions {
  int32_t level = -1;                    // -1 (the library's default) to 9
  uint64_t maxOutputLength = 268435456;  // 0 is refused
};

struct ZlibResult {
  bool ok = false;
  std::vector<uint8_t> output;
};

using ZlibBytes = std::span<const uint8_t>;

// The kind named exactly "deflate", "inflate", "deflateRaw", "inflateRaw", "gzip",
// "gunzip" or "unzip".
std::optional<ZlibKind> parse_zlib_kind(std::string_view name);

// Runs one transform; on failure `message` (when given) receives the reason.
ZlibResult zlib_transform(ZlibKind kind, ZlibBytes input, const ZlibOptions& options, std::string* message);
// The CRC-32 of the bytes continuing from `initial` (0 starts a new one).
uint32_t zlib_crc32(ZlibBytes bytes, uint32_t initial);

// The steps, for callers that know the kind.
ZlibResult deflate_bytes(ZlibBytes input, int window_bits, const ZlibOptions& options, std::string* message);
ZlibResult inflate_bytes(ZlibBytes input, int window_bits, const ZlibOptions& options, std::string* message);
ZlibResult gzip_bytes(ZlibBytes input, const ZlibOptions& options, std::string* message);
// Every member while the rest of the input begins with the gzip magic (1F 8B); other bytes
// after a good member are ignored. maxOutputLength bounds all members together.
ZlibResult gunzip_bytes(ZlibBytes input, const ZlibOptions& options, std::string* message);

// "<step> failed (miniz <code>)": the codes are zlib's, which are the same numbers.
std::string format_miniz_error(std::string_view step, int code);
void append_u32_le(std::vector<uint8_t>& out, uint32_t value);
// The position just after the zero byte at or after `position`, looking only below
// `limit`; empty when there is none.
std::optional<size_t> skip_gzip_zero_terminated(ZlibBytes input, size_t position, size_t limit);

}  // namespace NodeCompat
