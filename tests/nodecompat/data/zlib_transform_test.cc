// The deflate family against the gzip command and python3's zlib, gzip framing and its
// refusals, output limits and CRC-32.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "nodecompat/data/zlib_transform.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using NodeCompat::ZlibKind;
using NodeCompat::ZlibOptions;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Uses EXPECT because a fatal gtest assertion needs a void function. When a transform fails, its
// message is recorded and the caller's comparison still runs.
Bytes run(ZlibKind kind, const Bytes& input, ZlibOptions options = {}) {
  std::string message;
  NodeCompat::ZlibResult result = NodeCompat::zlib_transform(kind, input, options, &message);
  EXPECT_TRUE(result.ok) << message;
  return result.output;
}

// Checks the rule for refusals as well as the text: a failed transform hands back no output, not
// even the part decoded before the error.
std::string failure(ZlibKind kind, const Bytes& input, ZlibOptions options = {}) {
  std::string message;
  NodeCompat::ZlibResult result = NodeCompat::zlib_transform(kind, input, options, &message);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.output.empty());
  return message;
}

// Random bytes hardly compress, so they exercise the case where packing does not shrink the data.
Bytes random_bytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// The generator is seeded anew in each call, so equal sizes give equal text, and a shorter text is
// a prefix of a longer one.
Bytes text_bytes(size_t size) {
  static const std::string words[] = {"alpha ", "beta ", "gamma\n", "delta, ", "epsilon; "};
  Bytes out;
  out.reserve(size);
  std::mt19937 gen(7);
  while (out.size() < size) {
    const std::string& w = words[gen() % 5];
    out.insert(out.end(), w.begin(), w.end());
  }
  // The loop may overshoot by part of a word; this cuts the text to the exact size.
  out.resize(size);
  return out;
}

// The input goes to the program's standard input and its standard output is returned.
std::string python(const std::string& program, const std::string& input = "") {
  const auto result = testing_support::run_process({"/usr/bin/python3", "-c", program}, {}, input);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

TEST(ZlibTransform, RoundTripsEveryKindByteExact) {
  const std::vector<Bytes> inputs = {{}, {0x42}, random_bytes(1 << 20, 1), text_bytes(64u << 20)};
  const std::pair<ZlibKind, ZlibKind> pairs[] = {{ZlibKind::Deflate, ZlibKind::Inflate},
                                                 {ZlibKind::DeflateRaw, ZlibKind::InflateRaw},
                                                 {ZlibKind::Gzip, ZlibKind::Gunzip},
                                                 {ZlibKind::Gzip, ZlibKind::Unzip},
                                                 {ZlibKind::Deflate, ZlibKind::Unzip}};
  for (const Bytes& input : inputs) {
    // Keeps the packed form per kind, so Gzip and Deflate, which each appear in two pairs,
    // compress an input once.
    std::map<ZlibKind, Bytes> packed;
    for (const auto& [pack, unpack] : pairs) {
      SCOPED_TRACE(std::to_string(input.size()) + " bytes, kind " + std::to_string(int(pack)));
      if (input.size() > (1u << 20) && pack != ZlibKind::Gzip) continue;  // one large run is enough
      if (!packed.contains(pack)) packed[pack] = run(pack, input);
      EXPECT_EQ(run(unpack, packed[pack]), input);
    }
  }
  const Bytes text = text_bytes(65536);
  // Level -1 is zlib's default, and 0 stores the data without compressing it.
  for (int level = -1; level <= 9; ++level) {
    EXPECT_EQ(run(ZlibKind::Inflate, run(ZlibKind::Deflate, text, {level, 1u << 30})), text) << level;
  }
}

TEST(ZlibTransform, GzipMembersInteroperateWithTheGzipCommand) {
  const Bytes input = text_bytes(300000);
  const Bytes member = run(ZlibKind::Gzip, input, {9, 1u << 30});
  // The time field is zero, so packing the same input again gives the same header. The 2 is the
  // byte that depends on the level.
  const Bytes header = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2, 0xFF};
  EXPECT_EQ(Bytes(member.begin(), member.begin() + 10), header);
  EXPECT_EQ(run(ZlibKind::Gzip, input)[8], 0);  // XFL is 2 only at level 9
  // The command checks the trailer as well, so exit code 0 also confirms our CRC and size.
  const auto unpacked = testing_support::run_process({"/usr/bin/gzip", "-dc"}, {}, text_of(member));
  EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
  EXPECT_EQ(unpacked.out, text_of(input));

  // gzip -9 of a named file writes FNAME; the member reads back.
  testing_support::TempDir dir;
  const auto file = dir.write("named.txt", text_of(input));
  const auto packed = testing_support::run_process({"/usr/bin/gzip", "-9", "-c", file.string()});
  ASSERT_EQ(packed.exit_code, 0);
  // Makes sure that the name flag is really set; without it the next line would not show that
  // Gunzip skips a file name.
  EXPECT_EQ(bytes_of(packed.out)[3] & 8, 8);
  EXPECT_EQ(run(ZlibKind::Gunzip, bytes_of(packed.out)), input);
}

TEST(ZlibTransform, DeflateInteroperatesWithPythonZlib) {
  const Bytes data = text_bytes(100000);
  const std::string text = text_of(data);
  // Theirs to ours: zlib wrapper and raw deflate.
  const std::string program =
      "import sys, zlib\n"
      "d = sys.stdin.buffer.read()\n"
      "c = zlib.compressobj(6, zlib.DEFLATED, WBITS)\n"
      "sys.stdout.write((c.compress(d) + c.flush()).hex())";
  // Window bits of 15 select the zlib wrapper, and the negative value selects raw deflate.
  for (const auto& [bits, kind] : {std::pair{"15", ZlibKind::Inflate}, std::pair{"-15", ZlibKind::InflateRaw}}) {
    std::string p = program;
    p.replace(p.find("WBITS"), 5, bits);
    const std::string hex = python(p, text);
    Bytes compressed;
    // The program prints hex because its stdout is in text mode. Each pair of digits becomes one
    // byte, so "78" gives 120.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) compressed.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    EXPECT_EQ(run(kind, compressed), data) << bits;
  }
  // Ours to theirs.
  for (const auto& [bits, kind] : {std::pair{"15", ZlibKind::Deflate}, std::pair{"-15", ZlibKind::DeflateRaw}}) {
    const Bytes compressed = run(kind, data);
    const std::string out = python(std::string("import sys, zlib\nsys.stdout.write(zlib.decompress(sys.stdin.buffer.read(), ") +
                                       bits + ").decode())",
                                   text_of(compressed));
    EXPECT_EQ(out, text) << bits;
  }
}

// A gzip member with the given flag byte, optional header bytes and body of `data`.
Bytes member_with(uint8_t flags, const Bytes& extra_header, const Bytes& data) {
  Bytes body = run(ZlibKind::DeflateRaw, data);
  Bytes out = {0x1F, 0x8B, 8, flags, 0, 0, 0, 0, 0, 3};
  out.insert(out.end(), extra_header.begin(), extra_header.end());
  out.insert(out.end(), body.begin(), body.end());
  NodeCompat::append_u32_le(out, NodeCompat::zlib_crc32(data, 0));
  NodeCompat::append_u32_le(out, static_cast<uint32_t>(data.size()));
  return out;
}

// A member of only a header, `middle` and an all-zero trailer (no body).
Bytes bare_member(uint8_t flags, const Bytes& middle) {
  Bytes out = {0x1F, 0x8B, 8, flags, 0, 0, 0, 0, 0, 3};
  out.insert(out.end(), middle.begin(), middle.end());
  // The eight added bytes are zero. Even so, a name "abc" with no terminator must count as
  // truncated, so the header scan may not run into the trailer to find its NUL.
  out.resize(out.size() + 8);
  return out;
}

TEST(ZlibTransform, ReadsGzipHeaderFieldsAndRefusesBrokenMembers) {
  const Bytes data = bytes_of("hello gzip header fields");
  // The extra field starts with its length, 3 as two little-endian bytes. Flag 1 only marks the
  // data as text and adds no header bytes.
  const Bytes all = member_with(1 | 4 | 8 | 16, {3, 0, 'x', 'y', 'z', 'n', 0, 'c', 0}, data);
  EXPECT_EQ(run(ZlibKind::Gunzip, all), data);
  // Header CRC: the low 16 bits of the CRC-32 of every header byte before it.
  Bytes header = {0x1F, 0x8B, 8, 2 | 8, 0, 0, 0, 0, 0, 3, 'n', 0};
  const uint32_t crc = NodeCompat::zlib_crc32(header, 0);
  // The checksum is stored low byte first.
  Bytes with_crc = member_with(2 | 8, {'n', 0, uint8_t(crc), uint8_t(crc >> 8)}, data);
  EXPECT_EQ(run(ZlibKind::Gunzip, with_crc), data);
  EXPECT_EQ(run(ZlibKind::Gunzip, member_with(4 | 8 | 16, {2, 0, 'a', 'b', 'n', 0, 'c', 0}, data)), data);

  Bytes good = run(ZlibKind::Gzip, data);
  auto changed = [&](size_t at, uint8_t value) {
    Bytes copy = good;
    copy[at] = value;
    return copy;
  };
  Bytes bad_size = good;
  // The last byte of a member is the high byte of its size field.
  bad_size[bad_size.size() - 1] ^= 1;
  Bytes bad_body = good;
  // Our header is 10 bytes long, so this is the first body byte. 0xFF sets both block type bits, a
  // type that deflate reserves, so inflating fails at once.
  bad_body[10] = 0xFF;
  Bytes bad_header_crc = with_crc;
  // Ten fixed bytes and the two of the name "n" come first, which puts the checksum at indexes 12
  // and 13.
  bad_header_crc[12] ^= 1;
  // Each row breaks one thing, so the message shows which check caught it. Seventeen bytes are one
  // short of the smallest size, a 10-byte header plus an 8-byte trailer. The extra length 200 is
  // larger than the whole member, and size - 8 is the first CRC byte.
  const struct {
    Bytes input;
    const char* message;
  } rows[] = {
      {Bytes(good.begin(), good.begin() + 17), "invalid gzip header"},
      {changed(0, 0x1E), "invalid gzip header"},
      {changed(2, 7), "invalid gzip header"},
      {changed(3, 0x20), "invalid gzip flags"},
      {changed(3, 0x80), "invalid gzip flags"},
      {bare_member(4, {}), "truncated gzip extra header"},
      {member_with(4, {200, 0, 1, 2}, data), "truncated gzip extra field"},
      {bare_member(8, {'a', 'b', 'c'}), "truncated gzip filename"},
      {bare_member(16, {'a', 'b', 'c'}), "truncated gzip comment"},
      {bare_member(2 | 8, {'n', 0}), "truncated gzip header checksum"},
      {bad_header_crc, "gzip header checksum mismatch"},
      {changed(good.size() - 8, good[good.size() - 8] ^ 1), "gzip data checksum mismatch"},
      {bad_size, "gzip size checksum mismatch"},
      {bad_body, "inflate failed (miniz -3)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(failure(ZlibKind::Gunzip, row.input), row.message) << row.message;
  }
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(ZlibTransform, ReadsConsecutiveMembersAndIgnoresOtherTrailingBytes) {
  // Members as the gzip command writes them, joined as `cat a.gz b.gz` joins them.
  testing_support::TempDir dir;
  auto gzip_file = [&](const std::string& name, const std::string& text) {
    const auto packed = testing_support::run_process({"/usr/bin/gzip", "-c", dir.write(name, text).string()});
    EXPECT_EQ(packed.exit_code, 0) << packed.err;
    return bytes_of(packed.out);
  };
  const Bytes first = gzip_file("first.txt", "first member\n");
  const Bytes second = gzip_file("second.txt", "second member\n");
  const Bytes ours = run(ZlibKind::Gzip, bytes_of("third\n"));
  const Bytes both = bytes_of("first member\nsecond member\n");
  Bytes broken_second = second;
  // Damages the CRC in the second trailer and leaves the body intact.
  broken_second[broken_second.size() - 8] ^= 1;
  // After a complete member, bytes that begin with the two magic bytes must form another valid
  // member, and any other bytes are ignored. An error in a later member refuses the whole input,
  // although the first one decoded. A trailer that is cut short shows up as an inflate error, not
  // as a checksum mismatch.
  const struct {
    Bytes input;
    Bytes output;        // when it reads
    const char* refusal; // when it does not
  } rows[] = {
      {joined({first, second}), both, nullptr},
      {joined({first, second, ours}), joined({both, bytes_of("third\n")}), nullptr},
      {joined({first, Bytes(512)}), bytes_of("first member\n"), nullptr},   // zero padding
      {joined({first, second, Bytes(3)}), both, nullptr},
      {joined({first, bytes_of("trailing text")}), bytes_of("first member\n"), nullptr},
      {joined({first, {0x1F}}), bytes_of("first member\n"), nullptr},      // one byte is no magic
      {joined({first, broken_second}), {}, "gzip data checksum mismatch"},
      {joined({first, Bytes(second.begin(), second.begin() + 12)}), {}, "invalid gzip header"},
      {joined({first, Bytes(second.begin(), second.end() - 4)}), {}, "inflate failed (miniz -5)"},
      {Bytes(first.begin(), first.end() - 1), {}, "inflate failed (miniz -5)"},  // its own trailer cut
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    // Unzip recognises the format from the input, so it must behave like Gunzip on each row.
    for (ZlibKind kind : {ZlibKind::Gunzip, ZlibKind::Unzip}) {
      if (rows[i].refusal) {
        EXPECT_EQ(failure(kind, rows[i].input), rows[i].refusal);
      } else {
        EXPECT_EQ(run(kind, rows[i].input), rows[i].output);
      }
    }
  }
  // The gzip command reads the same joined members back to the same text.
  const auto theirs = testing_support::run_process({"/usr/bin/gzip", "-dc"}, {}, text_of(joined({first, second})));
  EXPECT_EQ(theirs.out, text_of(both));

  // The output limit bounds all members together.
  const Bytes half = run(ZlibKind::Gzip, text_bytes(1000));
  // Two members of 1000 bytes fit a limit of exactly 2000 and fail at 1999. Were the count
  // restarted for each member, both calls would pass.
  EXPECT_EQ(run(ZlibKind::Gunzip, joined({half, half}), {-1, 2000}).size(), 2000u);
  EXPECT_EQ(failure(ZlibKind::Gunzip, joined({half, half}), {-1, 1999}), "decompressed output exceeds maxOutputLength");
}

TEST(ZlibTransform, InflateErrorsLimitsAndKinds) {
  const Bytes data = text_bytes(50000);
  const Bytes packed = run(ZlibKind::Deflate, data);
  EXPECT_EQ(failure(ZlibKind::Inflate, Bytes(packed.begin(), packed.begin() + packed.size() / 2)),
            "inflate failed (miniz -5)");
  EXPECT_EQ(failure(ZlibKind::Inflate, bytes_of("not zlib data")), "inflate failed (miniz -3)");
  EXPECT_EQ(failure(ZlibKind::Unzip, {0x78}), "inflate failed (miniz -5)");  // one byte is zlib, truncated
  Bytes trailing = packed;
  trailing.push_back(0xAA);
  EXPECT_EQ(run(ZlibKind::Inflate, trailing), data);  // bytes after the stream's end are ignored
  // The limit is inclusive: the data is 50000 bytes long, so 49999 fails and 50000 passes.
  EXPECT_EQ(failure(ZlibKind::Inflate, packed, {-1, 49999}), "decompressed output exceeds maxOutputLength");
  EXPECT_EQ(run(ZlibKind::Inflate, packed, {-1, 50000}), data);
  EXPECT_EQ(failure(ZlibKind::Deflate, data, {-1, 10}), "compressed output exceeds maxOutputLength");
  // The limit includes the framing. A zlib wrapper adds 6 bytes and a gzip one 18, so the same
  // deflate body makes a member of packed.size() + 12 bytes, above the limit of packed.size() + 5.
  EXPECT_EQ(failure(ZlibKind::Gzip, data, {-1, packed.size() + 5}), "compressed output exceeds maxOutputLength");
  EXPECT_EQ(failure(ZlibKind::Deflate, data, {10, 100}), "level must be between -1 and 9");
  EXPECT_EQ(failure(ZlibKind::Deflate, data, {-1, 0}), "maxOutputLength must be greater than zero");
  // The cast makes a value that is none of the kinds used here, and it must be refused with a
  // message.
  EXPECT_EQ(failure(static_cast<ZlibKind>(9), data), "unknown zlib transform");
  EXPECT_EQ(NodeCompat::parse_zlib_kind("deflateRaw"), ZlibKind::DeflateRaw);
  // Kind names are case-sensitive.
  EXPECT_FALSE(NodeCompat::parse_zlib_kind("Deflate"));
}

TEST(ZlibTransform, CrcContinuesAcrossPieces) {
  const Bytes abc = bytes_of("abc");
  EXPECT_EQ(NodeCompat::zlib_crc32(abc, 0), 891568578u);
  const Bytes data = random_bytes(1000, 3);
  // The result for the first 400 bytes seeds the call for the other 600, which must equal one pass
  // over all 1000. A seed of 0 starts afresh.
  const uint32_t first = NodeCompat::zlib_crc32(std::span(data).first(400), 0);
  EXPECT_EQ(NodeCompat::zlib_crc32(std::span(data).subspan(400), first), NodeCompat::zlib_crc32(data, 0));
}

// On Linux ru_maxrss is in KiB. It is a peak that does not fall, so the difference of two readings
// is how far the peak rose in between.
long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(ZlibTransform, GzipBombStopsAtTheOutputLimit) {
  // 1 GiB of zeros, deflated piece by piece so the test never holds it.
  z_stream stream{};
  // Negative window bits give a raw deflate body, because the gzip header and trailer are added by
  // hand below.
  ASSERT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const Bytes zeros(1 << 20);
  Bytes body(2 << 20);
  size_t used = 0;
  for (int i = 0; i < 1024; ++i) {
    stream.next_in = const_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(zeros.size());
    // All 1024 pieces of 1 MiB belong to one stream, so only the last may finish it.
    const int flush = i == 1023 ? Z_FINISH : Z_NO_FLUSH;
    do {
      // Leaves at least 64 KiB of room for each call. Growing can move the storage, which is why
      // next_out is worked out again from data() and used on each pass.
      if (body.size() - used < 65536) body.resize(body.size() * 2);
      stream.next_out = body.data() + used;
      stream.avail_out = static_cast<uInt>(body.size() - used);
      deflate(&stream, flush);
      // avail_out is what deflate left unused, so the rest of the buffer is the output so far.
      used = body.size() - stream.avail_out;
    } while (stream.avail_in > 0 || (flush == Z_FINISH && stream.avail_out == 0));
  }
  deflateEnd(&stream);
  body.resize(used);
  Bytes bomb = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  bomb.insert(bomb.end(), body.begin(), body.end());
  // CRC and size are both given as zero, which does not match the content. The limit message
  // expected below therefore shows that inflating stops before the trailer is compared, and that
  // the stated size is not used to judge the output.
  NodeCompat::append_u32_le(bomb, 0);
  NodeCompat::append_u32_le(bomb, 0);
  const long before = max_rss_kib();
  EXPECT_EQ(failure(ZlibKind::Gunzip, bomb, {-1, 64u << 20}), "decompressed output exceeds maxOutputLength");
  EXPECT_LT(max_rss_kib() - before, 512L * 1024);  // far below the 1 GiB the member holds

  // Spread over many small members, the bomb stops at the same limit.
  const Bytes member = run(ZlibKind::Gzip, Bytes(1 << 20));
  Bytes members;
  for (int i = 0; i < 128; ++i) members.insert(members.end(), member.begin(), member.end());
  EXPECT_EQ(failure(ZlibKind::Gunzip, members, {-1, 64u << 20}), "decompressed output exceeds maxOutputLength");
}

}  // namespace
