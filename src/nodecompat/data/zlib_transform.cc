/*
 * Compresses and decompresses byte buffers in zlib, raw deflate and gzip form under an output
 * limit. zlib_transform picks the function for a kind; deflate_bytes and inflate_into drive the
 * library in steps, growing the output as they go. The gzip functions put a header and trailer
 * around a raw deflate body, or check them when reading. Failures come back as an empty result,
 * with the reason in `message` when one is given, and a stream that was opened is closed on each
 * way out.
 */
#include "nodecompat/data/zlib_transform.h"

#include <zlib.h>

#include <algorithm>

namespace NodeCompat {

namespace {

// The output grows by at most this much per library call, so a small limit or a small result does
// not cost a large buffer.
constexpr size_t kStep = 65536;
// The library counts available input in 32 bits, so a longer input would be cut short by the casts
// below.
constexpr uint64_t kSingleStreamLimit = 4294967295ULL;

// `message` may be null when the caller does not want the reason.
ZlibResult fail(std::string* message, std::string_view text) {
  if (message) *message = text;
  return {};
}

ZlibResult succeed(std::vector<uint8_t> output) { return {true, std::move(output)}; }

uint32_t read_u32_le(ZlibBytes input, size_t at) {
  // The caller must make sure that four bytes exist at `at`; nothing is checked here.
  return uint32_t(input[at]) | uint32_t(input[at + 1]) << 8 | uint32_t(input[at + 2]) << 16 |
         uint32_t(input[at + 3]) << 24;
}

// The room for the next library call: at most one step, never past the limit.
size_t next_room(const std::vector<uint8_t>& out, uint64_t limit) {
  // The size must be below the limit or the subtraction wraps; both loops check that first. With a
  // limit of 100000 the rooms are 65536 and then 34464.
  return static_cast<size_t>(std::min<uint64_t>(limit - out.size(), kStep));
}

}  // namespace

std::optional<ZlibKind> parse_zlib_kind(std::string_view name) {
  static constexpr std::pair<std::string_view, ZlibKind> kNames[] = {
      {"deflate", ZlibKind::Deflate}, {"inflate", ZlibKind::Inflate}, {"deflateRaw", ZlibKind::DeflateRaw},
      {"inflateRaw", ZlibKind::InflateRaw}, {"gzip", ZlibKind::Gzip}, {"gunzip", ZlibKind::Gunzip},
      {"unzip", ZlibKind::Unzip}};
  // Names must match exactly, including case.
  for (const auto& [text, kind] : kNames) {
    if (text == name) return kind;
  }
  return std::nullopt;
}

std::string format_miniz_error(std::string_view step, int code) {
  return std::string(step) + " failed (miniz " + std::to_string(code) + ")";
}

void append_u32_le(std::vector<uint8_t>& out, uint32_t value) {
  // The low byte goes first: 0x01020304 is appended as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t zlib_crc32(ZlibBytes bytes, uint32_t initial) {
  // `initial` is the checksum of the bytes before these, or 0 at the start, so a long input can be
  // summed in pieces.
  return static_cast<uint32_t>(crc32_z(initial, bytes.data(), bytes.size()));
}

// The sign of `window_bits` picks the format: 15 adds the zlib header and checksum, -15 writes a
// bare deflate body.
ZlibResult deflate_bytes(ZlibBytes input, int window_bits, const ZlibOptions& options, std::string* message) {
  if (input.size() > kSingleStreamLimit) return fail(message, "input exceeds miniz single-stream limit");
  if (options.level < -1 || options.level > 9) return fail(message, "level must be between -1 and 9");
  // Zeroing leaves the allocator fields null, which makes the library use its default allocator.
  z_stream stream{};
  const int init = deflateInit2(&stream, options.level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  if (init != Z_OK) return fail(message, format_miniz_error("deflateInit", init));
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  std::vector<uint8_t> out;
  // The bound is the library's worst case for this input, capped by the limit; it saves
  // reallocations and does not affect the result.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(options.maxOutputLength, deflateBound(&stream, stream.avail_in))));
  for (;;) {
    if (out.size() >= options.maxOutputLength) {
      deflateEnd(&stream);
      return fail(message, "compressed output exceeds maxOutputLength");
    }
    const size_t before = out.size();
    const size_t room = next_room(out, options.maxOutputLength);
    out.resize(before + room);
    stream.next_out = out.data() + before;
    stream.avail_out = static_cast<uInt>(room);
    const int code = deflate(&stream, Z_FINISH);
    // Trims the unused room so that size() is the true output length when the limit is checked
    // again.
    out.resize(before + room - stream.avail_out);
    // With Z_FINISH, Z_OK means that the output room ran out before the end, so another step is
    // needed.
    if (code == Z_OK) continue;
    deflateEnd(&stream);
    if (code == Z_STREAM_END) return succeed(std::move(out));
    return fail(message, format_miniz_error("deflate", code));
  }
}

namespace {

// Inflates `input`, appending to `out`; the limit bounds the whole of `out`. `size_hint`
// (an untrusted length, capped by the limit) only sizes the first allocation; `crc`, when
// given, receives the CRC-32 of the bytes this call appended, computed step by step while
// they are still in cache; `consumed`, when given, the input bytes the stream took (input
// after its end is left).
bool inflate_into(std::vector<uint8_t>& out, ZlibBytes input, int window_bits, const ZlibOptions& options,
                  std::string* message, uint64_t size_hint, uint32_t* crc, size_t* consumed) {
  auto refuse = [&](std::string_view text) {
    if (message) *message = text;
    return false;
  };
  if (input.size() > kSingleStreamLimit) return refuse("input exceeds miniz single-stream limit");
  z_stream stream{};
  const int init = inflateInit2(&stream, window_bits);
  if (init != Z_OK) return refuse(format_miniz_error("inflateInit", init));
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  out.reserve(static_cast<size_t>(std::min<uint64_t>(out.size() + size_hint, options.maxOutputLength)));
  uint32_t running = 0;
  for (;;) {
    if (out.size() >= options.maxOutputLength) {
      inflateEnd(&stream);
      return refuse("decompressed output exceeds maxOutputLength");
    }
    const size_t before = out.size();
    const size_t room = next_room(out, options.maxOutputLength);
    // Reserving at least double keeps the growth geometric; growing by one step each time could
    // copy a large output again and again.
    if (out.capacity() < before + room) out.reserve(std::max(out.capacity() * 2, before + room));
    out.resize(before + room);
    stream.next_out = out.data() + before;
    stream.avail_out = static_cast<uInt>(room);
    // Kept to tell whether the call below made progress.
    const uInt avail_in = stream.avail_in;
    const int code = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = room - stream.avail_out;
    out.resize(before + produced);
    // Covers just the bytes of this step, so what `out` held before the call does not enter the
    // checksum.
    if (crc) running = static_cast<uint32_t>(crc32_z(running, out.data() + before, produced));
    if (code == Z_STREAM_END) {
      if (crc) *crc = running;
      if (consumed) *consumed = input.size() - stream.avail_in;
      inflateEnd(&stream);
      return true;
    }
    // Z_OK without any byte read or written would repeat forever, so it is reported as a buffer
    // error. Truncated input also ends in a refusal, because the stream end is never reached.
    if (code == Z_OK && (produced > 0 || stream.avail_in != avail_in)) continue;
    inflateEnd(&stream);
    return refuse(format_miniz_error("inflate", code == Z_OK ? Z_BUF_ERROR : code));
  }
}

}  // namespace

ZlibResult inflate_bytes(ZlibBytes input, int window_bits, const ZlibOptions& options, std::string* message) {
  std::vector<uint8_t> out;
  // Success needs a complete stream, but input after its end is ignored, since no consumed count
  // is asked for. On failure the partial output is dropped.
  if (!inflate_into(out, input, window_bits, options, message, 0, nullptr, nullptr)) return {};
  return succeed(std::move(out));
}

ZlibResult gzip_bytes(ZlibBytes input, const ZlibOptions& options, std::string* message) {
  // The limit first applies to the body alone; the 18 bytes of header and trailer are counted in
  // the later check. A body of 90 bytes makes 108 in all.
  ZlibResult body = deflate_bytes(input, -15, options, message);
  if (!body.ok) return body;
  // The ten header bytes: magic, method 8, no flags, no time, a marker for the highest level, and
  // an unknown system.
  std::vector<uint8_t> out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, static_cast<uint8_t>(options.level == 9 ? 2 : 0), 255};
  out.reserve(out.size() + body.output.size() + 8);
  out.insert(out.end(), body.output.begin(), body.output.end());
  append_u32_le(out, zlib_crc32(input, 0));
  // Fits in 32 bits, because deflate_bytes has already refused longer inputs.
  append_u32_le(out, static_cast<uint32_t>(input.size()));
  if (out.size() > options.maxOutputLength) return fail(message, "compressed output exceeds maxOutputLength");
  return succeed(std::move(out));
}

std::optional<size_t> skip_gzip_zero_terminated(ZlibBytes input, size_t position, size_t limit) {
  // Returns the position after the zero: a five-letter name at 10 has its zero at 15, so the next
  // field starts at 16. Without a zero before `limit` the field is truncated.
  for (size_t i = position; i < limit; ++i) {
    if (input[i] == 0) return i + 1;
  }
  return std::nullopt;
}

namespace {

bool starts_with_gzip_magic(ZlibBytes input) { return input.size() >= 2 && input[0] == 0x1F && input[1] == 0x8B; }

// Reads the gzip member at the start of `input` into `out` and returns the length of the
// member (header, body and trailer), or nothing with `message` set. The trailer is the
// eight bytes right after the compressed body, wherever the input ends.
std::optional<size_t> read_gzip_member(std::vector<uint8_t>& out, ZlibBytes input, const ZlibOptions& options,
                                       std::string* message, uint64_t size_hint) {
  constexpr uint8_t kHeaderCrc = 2, kExtra = 4, kName = 8, kComment = 16;
  auto refuse = [&](std::string_view text) {
    if (message) *message = text;
    return std::optional<size_t>();
  };
  const size_t length = input.size();
  // The smallest length is 10 bytes of header plus 8 of trailer; the check also makes `limit`
  // below at least 10.
  if (length < 18 || input[0] != 0x1F || input[1] != 0x8B || input[2] != 8) return refuse("invalid gzip header");
  const uint8_t flags = input[3];
  // The top three flag bits are reserved, and the header could not be measured if one of them
  // meant another field.
  if (flags & 0xE0) return refuse("invalid gzip flags");
  // No member field can reach into the last eight bytes, which at the least the trailer takes.
  const size_t limit = length - 8;
  size_t p = 10;
  // The optional fields are read in the order in which the format stores them, each moving `p` to
  // the start of the next.
  if (flags & kExtra) {
    if (limit < 12) return refuse("truncated gzip extra header");
    const size_t xlen = input[10] | size_t(input[11]) << 8;
    // The field's two length bytes sit at 10 and 11 and its data at 12; a length of 5 moves `p` to
    // 17.
    if (12 + xlen > limit) return refuse("truncated gzip extra field");
    p = 12 + xlen;
  }
  if (flags & kName) {
    const auto next = skip_gzip_zero_terminated(input, p, limit);
    if (!next) return refuse("truncated gzip filename");
    p = *next;
  }
  if (flags & kComment) {
    const auto next = skip_gzip_zero_terminated(input, p, limit);
    if (!next) return refuse("truncated gzip comment");
    p = *next;
  }
  if (flags & kHeaderCrc) {
    if (p + 2 > limit) return refuse("truncated gzip header checksum");
    const uint32_t expected = input[p] | uint32_t(input[p + 1]) << 8;
    // The checksum covers the header bytes before it and keeps the low 16 bits of their CRC-32.
    if (expected != (zlib_crc32(input.first(p), 0) & 0xFFFF)) return refuse("gzip header checksum mismatch");
    p += 2;
  }
  if (p > limit) return refuse("invalid gzip payload");
  // Earlier members may already be in `out`, and the size in the trailer counts this member alone.
  const size_t before = out.size();
  uint32_t crc = 0;
  size_t consumed = 0;
  // The body is cut off at `limit`, so at least eight bytes follow whatever was consumed, and the
  // trailer reads below stay inside the input.
  if (!inflate_into(out, input.subspan(p, limit - p), -15, options, message, size_hint, &crc, &consumed)) return {};
  const size_t trailer = p + consumed;
  if (read_u32_le(input, trailer) != crc) return refuse("gzip data checksum mismatch");
  // The stored size is modulo 2^32, hence the cast.
  if (read_u32_le(input, trailer + 4) != static_cast<uint32_t>(out.size() - before)) {
    return refuse("gzip size checksum mismatch");
  }
  return trailer + 8;
}

}  // namespace

ZlibResult gunzip_bytes(ZlibBytes input, const ZlibOptions& options, std::string* message) {
  // Members written one after another (concatenated files, appended logs) make one
  // stream; whatever else follows a good member, such as zero padding, is ignored.
  std::vector<uint8_t> out;
  // With a single member and nothing after it, the last four bytes are its unpacked size.
  // Otherwise the value may be wrong, which is acceptable because it just sizes the first
  // allocation.
  const uint64_t size_hint = input.size() >= 4 ? read_u32_le(input, input.size() - 4) : 0;
  size_t at = 0;
  // The first member is read without a look at the magic, so input that is not gzip gets an error
  // and not an empty result. A member takes at least 18 bytes, so `at` moves forward and the loop
  // ends. A later one that has the magic but is damaged fails the whole call.
  do {
    const auto member = read_gzip_member(out, input.subspan(at), options, message, at == 0 ? size_hint : 0);
    if (!member) return {};
    at += *member;
  } while (starts_with_gzip_magic(input.subspan(at)));
  return succeed(std::move(out));
}

ZlibResult zlib_transform(ZlibKind kind, ZlibBytes input, const ZlibOptions& options, std::string* message) {
  // Checked once here for all kinds, before any stream is opened.
  if (options.maxOutputLength == 0) return fail(message, "maxOutputLength must be greater than zero");
  switch (kind) {
    case ZlibKind::Deflate: return deflate_bytes(input, 15, options, message);
    case ZlibKind::Inflate: return inflate_bytes(input, 15, options, message);
    case ZlibKind::DeflateRaw: return deflate_bytes(input, -15, options, message);
    case ZlibKind::InflateRaw: return inflate_bytes(input, -15, options, message);
    case ZlibKind::Gzip: return gzip_bytes(input, options, message);
    case ZlibKind::Gunzip: return gunzip_bytes(input, options, message);
    case ZlibKind::Unzip:
      // The two formats cannot be confused: a zlib stream has method 8 in the low four bits of its
      // first byte, while 0x1F has 15 there.
      if (starts_with_gzip_magic(input)) return gunzip_bytes(input, options, message);
      return inflate_bytes(input, 15, options, message);
  }
  return fail(message, "unknown zlib transform");
}

}  // namespace NodeCompat
