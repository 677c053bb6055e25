#include "nodecompat/data/zlib_transform.h"

#include <zlib.h>

#include <algorithm>

namespace NodeCompat {

namespace {

constexpr size_t kStep = 65536;
constexpr uint64_t kSingleStreamLimit = 4294967295ULL;

ZlibResult fail(std::string* message, std::string_view text) {
  if (message) *message = text;
  return {};
}

ZlibResult succeed(std::vector<uint8_t> output) { return {true, std::move(output)}; }

uint32_t read_u32_le(ZlibBytes input, size_t at) {
  return uint32_t(input[at]) | uint32_t(input[at + 1]) << 8 | uint32_t(input[at + 2]) << 16 |
         uint32_t(input[at + 3]) << 24;
}

// The room for the next library call: at most one step, never past the limit.
size_t next_room(const std::vector<uint8_t>& out, uint64_t limit) {
  return static_cast<size_t>(std::min<uint64_t>(limit - out.size(), kStep));
}

}  // namespace

std::optional<ZlibKind> parse_zlib_kind(std::string_view name) {
  static constexpr std::pair<std::string_view, ZlibKind> kNames[] = {
      {"deflate", ZlibKind::Deflate}, {"inflate", ZlibKind::Inflate}, {"deflateRaw", ZlibKind::DeflateRaw},
      {"inflateRaw", ZlibKind::InflateRaw}, {"gzip", ZlibKind::Gzip}, {"gunzip", ZlibKind::Gunzip},
      {"unzip", ZlibKind::Unzip}};
  for (const auto& [text, kind] : kNames) {
    if (text == name) return kind;
  }
  return std::nullopt;
}

std::string format_miniz_error(std::string_view step, int code) {
  return std::string(step) + " failed (miniz " + std::to_string(code) + ")";
}

void append_u32_le(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t zlib_crc32(ZlibBytes bytes, uint32_t initial) {
  return static_cast<uint32_t>(crc32_z(initial, bytes.data(), bytes.size()));
}

ZlibResult deflate_bytes(ZlibBytes input, int window_bits, const ZlibOptions& options, std::string* message) {
  if (input.size() > kSingleStreamLimit) return fail(message, "input exceeds miniz single-stream limit");
  if (options.level < -1 || options.level > 9) return fail(message, "level must be between -1 and 9");
  z_stream stream{};
  const int init = deflateInit2(&stream, options.level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  if (init != Z_OK) return fail(message, format_miniz_error("deflateInit", init));
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  std::vector<uint8_t> out;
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
    out.resize(before + room - stream.avail_out);
    if (code == Z_OK) continue;
    deflateEnd(&stream);
    if (code == Z_STREAM_END) return succeed(std::move(out));
    return fail(message, format_miniz_error("deflate", code));
  }
}

namespace {

// Inflates `input`. `size_hint` (an untrusted length, capped by the limit) only sizes the
// first allocation; `crc`, when given, receives the CRC-32 of the output, computed step by
// step while the bytes are still in cache.
ZlibResult inflate_stream(ZlibBytes input, int window_bits, const ZlibOptions& options, std::string* message,
                          uint64_t size_hint, uint32_t* crc) {
  if (input.size() > kSingleStreamLimit) return fail(message, "input exceeds miniz single-stream limit");
  z_stream stream{};
  const int init = inflateInit2(&stream, window_bits);
  if (init != Z_OK) return fail(message, format_miniz_error("inflateInit", init));
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(size_hint, options.maxOutputLength)));
  uint32_t running = 0;
  for (;;) {
    if (out.size() >= options.maxOutputLength) {
      inflateEnd(&stream);
      return fail(message, "decompressed output exceeds maxOutputLength");
    }
    const size_t before = out.size();
    const size_t room = next_room(out, options.maxOutputLength);
    if (out.capacity() < before + room) out.reserve(std::max(out.capacity() * 2, before + room));
    out.resize(before + room);
    stream.next_out = out.data() + before;
    stream.avail_out = static_cast<uInt>(room);
    const uInt avail_in = stream.avail_in;
    const int code = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = room - stream.avail_out;
    out.resize(before + produced);
    if (crc) running = static_cast<uint32_t>(crc32_z(running, out.data() + before, produced));
    if (code == Z_STREAM_END) {
      inflateEnd(&stream);
      if (crc) *crc = running;
      return succeed(std::move(out));
    }
    if (code == Z_OK && (produced > 0 || stream.avail_in != avail_in)) continue;
    inflateEnd(&stream);
    return fail(message, format_miniz_error("inflate", code == Z_OK ? Z_BUF_ERROR : code));
  }
}

}  // namespace

ZlibResult inflate_bytes(ZlibBytes input, int window_bits, const ZlibOptions& options, std::string* message) {
  return inflate_stream(input, window_bits, options, message, 0, nullptr);
}

ZlibResult gzip_bytes(ZlibBytes input, const ZlibOptions& options, std::string* message) {
  ZlibResult body = deflate_bytes(input, -15, options, message);
  if (!body.ok) return body;
  std::vector<uint8_t> out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, static_cast<uint8_t>(options.level == 9 ? 2 : 0), 255};
  out.reserve(out.size() + body.output.size() + 8);
  out.insert(out.end(), body.output.begin(), body.output.end());
  append_u32_le(out, zlib_crc32(input, 0));
  append_u32_le(out, static_cast<uint32_t>(input.size()));
  if (out.size() > options.maxOutputLength) return fail(message, "compressed output exceeds maxOutputLength");
  return succeed(std::move(out));
}

std::optional<size_t> skip_gzip_zero_terminated(ZlibBytes input, size_t position, size_t limit) {
  for (size_t i = position; i < limit; ++i) {
    if (input[i] == 0) return i + 1;
  }
  return std::nullopt;
}

ZlibResult gunzip_bytes(ZlibBytes input, const ZlibOptions& options, std::string* message) {
  constexpr uint8_t kHeaderCrc = 2, kExtra = 4, kName = 8, kComment = 16;
  const size_t length = input.size();
  if (length < 18 || input[0] != 0x1F || input[1] != 0x8B || input[2] != 8) {
    return fail(message, "invalid gzip header");
  }
  const uint8_t flags = input[3];
  if (flags & 0xE0) return fail(message, "invalid gzip flags");
  const size_t trailer = length - 8;
  size_t p = 10;
  if (flags & kExtra) {
    if (trailer < 12) return fail(message, "truncated gzip extra header");
    const size_t xlen = input[10] | size_t(input[11]) << 8;
    if (12 + xlen > trailer) return fail(message, "truncated gzip extra field");
    p = 12 + xlen;
  }
  if (flags & kName) {
    const auto next = skip_gzip_zero_terminated(input, p, trailer);
    if (!next) return fail(message, "truncated gzip filename");
    p = *next;
  }
  if (flags & kComment) {
    const auto next = skip_gzip_zero_terminated(input, p, trailer);
    if (!next) return fail(message, "truncated gzip comment");
    p = *next;
  }
  if (flags & kHeaderCrc) {
    if (p + 2 > trailer) return fail(message, "truncated gzip header checksum");
    const uint32_t expected = input[p] | uint32_t(input[p + 1]) << 8;
    if (expected != (zlib_crc32(input.first(p), 0) & 0xFFFF)) return fail(message, "gzip header checksum mismatch");
    p += 2;
  }
  if (p > trailer) return fail(message, "invalid gzip payload");
  uint32_t crc = 0;
  ZlibResult body =
      inflate_stream(input.subspan(p, trailer - p), -15, options, message, read_u32_le(input, trailer + 4), &crc);
  if (!body.ok) return body;
  if (read_u32_le(input, trailer) != crc) return fail(message, "gzip data checksum mismatch");
  if (read_u32_le(input, trailer + 4) != static_cast<uint32_t>(body.output.size())) {
    return fail(message, "gzip size checksum mismatch");
  }
  return body;
}

ZlibResult zlib_transform(ZlibKind kind, ZlibBytes input, const ZlibOptions& options, std::string* message) {
  if (options.maxOutputLength == 0) return fail(message, "maxOutputLength must be greater than zero");
  switch (kind) {
    case ZlibKind::Deflate: return deflate_bytes(input, 15, options, message);
    case ZlibKind::Inflate: return inflate_bytes(input, 15, options, message);
    case ZlibKind::DeflateRaw: return deflate_bytes(input, -15, options, message);
    case ZlibKind::InflateRaw: return inflate_bytes(input, -15, options, message);
    case ZlibKind::Gzip: return gzip_bytes(input, options, message);
    case ZlibKind::Gunzip: return gunzip_bytes(input, options, message);
    case ZlibKind::Unzip:
      if (input.size() >= 2 && input[0] == 0x1F && input[1] == 0x8B) return gunzip_bytes(input, options, message);
      return inflate_bytes(input, 15, options, message);
  }
  return fail(message, "unknown zlib transform");
}

}  // namespace NodeCompat
