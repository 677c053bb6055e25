/*
 * Pins down how raw system data becomes values: number parsing in the manner of std::stoll and
 * std::stod, text conversion and cleaning, file lookups below a root directory, and the decoding
 * of SMBIOS memory devices. The parsers take strings and SysinfoSource takes its root as an
 * argument, so the results do not depend on the hardware that runs the tests. Memory devices come
 * from a stored table and from single records that device_with_size builds byte by byte.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/sysinfo/smbios_table.h"
#include "platform/sysinfo/sysinfo_source.h"
#include "platform/sysinfo/sysinfo_text.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using namespace sysinfo;

// Each case: the text and either its value or the error kind and message.
TEST(SysinfoText, Int64ParseRules) {
  // Blanks and one sign may lead, and parsing stops at the first character that is no digit, so
  // "12abc" is 12. A digit has to follow the sign directly, which makes " - 1" invalid. One past
  // either end of the range is an error, not a clamped value.
  const struct {
    const char* text;
    int64_t value;
    const char* error;  // null: parses
  } cases[] = {
      {"1234567890123", 1234567890123, nullptr},
      {"  -42", -42, nullptr},
      {"\t+7", 7, nullptr},
      {"12abc", 12, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "stoll argument out of range"},
      {"-9223372036854775809", 0, "stoll argument out of range"},
      {"99999999999999999999999", 0, "stoll argument out of range"},
      {"abc", 0, "invalid stoll argument"},
      {"", 0, "invalid stoll argument"},
      {"-", 0, "invalid stoll argument"},
      {" - 1", 0, "invalid stoll argument"},
  };
  for (const auto& c : cases) {
    if (!c.error) {
      EXPECT_EQ(parse_int64(c.text), c.value) << c.text;
      continue;
    }
    // Only these two exception types are caught; another type would end the test as a failure.
    try {
      parse_int64(c.text);
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error) << c.text;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), c.error) << c.text;
    }
  }
  // A missing reading becomes -1 instead of an exception.
  EXPECT_EQ(sysinfo_read_int64(std::nullopt), -1);
  EXPECT_EQ(sysinfo_read_int64(std::string("512")), 512);
}

TEST(SysinfoText, DoubleParseRules) {
  EXPECT_DOUBLE_EQ(parse_double("112.3"), 112.3);
  EXPECT_DOUBLE_EQ(parse_double("  -2.5e3x"), -2500);
  EXPECT_DOUBLE_EQ(parse_double("+50"), 50);
  EXPECT_THROW(parse_double("n/a"), std::invalid_argument);
  EXPECT_THROW(parse_double("--1"), std::invalid_argument);
  // The largest double is about 1.8e308, so this overflows and must throw instead of giving
  // infinity.
  EXPECT_THROW(parse_double("1e999"), std::out_of_range);
  try {
    parse_double("");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid stod argument");
  }
  try {
    parse_double("-1e999");
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "stod argument out of range");
  }
}

TEST(SysinfoText, Utf8Conversions) {
  EXPECT_EQ(to_utf8(u""), "");
  // One character for each UTF-8 length from one to four bytes; the last is a surrogate pair in
  // UTF-16 and has to be joined first.
  EXPECT_EQ(to_utf8(u"h\u00e9\u20ac\U0001F600"), "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  // The explicit length 5 gets the NUL into the string; without it the constructor would stop
  // there by itself and the cut would go untested.
  EXPECT_EQ(to_utf8(std::u16string(u"ab\0cd", 5)), "ab");
  // A surrogate without its partner empties the whole result; the valid "a" before it is not kept.
  EXPECT_EQ(to_utf8(std::u16string{u'a', char16_t(0xD800), u'b'}), "");
  EXPECT_EQ(to_utf8(std::u16string{u'a', char16_t(0xDC00)}), "");
  EXPECT_EQ(clean_text("  ATA     \n"), "ATA");
  EXPECT_EQ(clean_text(std::string("abc\0def", 7)), "abc");
  // The byte 0xff never occurs in UTF-8, and one bad byte empties the whole text.
  EXPECT_EQ(clean_text("bad \xff text"), "");
  EXPECT_EQ(unknown_placeholder(), "<unknwon>");
}

TEST(SysinfoSource, FilesBelowTheRoot) {
  testing_support::TempDir root;
  root.write("run/udev/data/b8:0", "S:disk/by-id/x\nE:ID_SERIAL=A_B\nE:ID_SERIAL_SHORT= B \n");
  root.write("sys/block/b/x", "1\n");
  root.write("sys/block/a/x", "2\n");
  const SysinfoSource source(root.path().string());
  // The property name has to match in full up to the "=", so ID_SERIAL and ID_SERIAL_SHORT do not
  // answer for each other. Blanks around the value are trimmed.
  EXPECT_EQ(source.udev_property("b8:0", "ID_SERIAL_SHORT"), "B");
  EXPECT_EQ(source.udev_property("b8:0", "ID_SERIAL"), "A_B");
  EXPECT_EQ(source.udev_property("b8:0", "ID_MODEL"), std::nullopt);
  EXPECT_EQ(source.udev_property("b8:1", "ID_SERIAL"), std::nullopt);
  // The listing is sorted, although "b" was written first, and a path with a leading slash is
  // still looked up below the root.
  EXPECT_EQ(source.list_dir("/sys/block"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(source.list_dir("sys/none").empty());
  EXPECT_EQ(source.read_text("sys/block/a/x"), "2");
  EXPECT_EQ(source.read_file("sys/block/none"), std::nullopt);
  // A directory that is no link gives an empty target, not an error.
  EXPECT_EQ(source.read_link("sys/block/a"), "");
}

std::string fixture_table() {
  return testing_support::read_file(
      testing_support::source_path("tests/fixtures/sysinfo/machine/sys/firmware/dmi/tables/DMI"));
}

TEST(SmbiosTable, MemoryDevicesOfTheFixture) {
  const auto devices = parse_memory_devices(fixture_table());
  ASSERT_EQ(devices.size(), 2u);  // the empty slot is left out
  EXPECT_EQ(devices[0].manufacturer, "80CE000080CE");
  // The trailing blank stays: the table parser hands strings on untrimmed.
  EXPECT_EQ(devices[0].part_number, "M378A1K43CB2-CTD ");
  EXPECT_EQ(devices[0].serial_number, "1234ABCD");
  EXPECT_EQ(devices[0].size_bytes, 8LL << 30);
  EXPECT_EQ(devices[0].configured_speed, 3200);
  EXPECT_EQ(devices[0].memory_type, 26);
  EXPECT_EQ(devices[1].manufacturer, "80AD000080AD");
}

// A memory device of the given size word (and extended size), no strings.
std::string device_with_size(uint16_t size, uint32_t extended) {
  // The formatted part of a type 17 structure, 0x28 bytes long, with the type in byte 0 and the
  // length in byte 1. Numbers are little-endian: the size word 0x8200 is stored as 00 82.
  std::string s(0x28, '\0');
  s[0] = 17;
  s[1] = 0x28;
  s[0x0C] = static_cast<char>(size & 0xFF);
  s[0x0D] = static_cast<char>(size >> 8);
  for (int i = 0; i < 4; ++i) s[0x1C + i] = static_cast<char>((extended >> (8 * i)) & 0xFF);
  s[0x17] = 5;  // a string number past the end of the set: absent
  // The two NULs close an empty string set. Their length is given because a plain literal would
  // count as empty.
  return s + std::string("\0\0", 2);
}

TEST(SmbiosTable, SizeEncodingsAndShortTables) {
  // The size word counts megabytes, or kilobytes when bit 15 is set: 0x8000 | 512 is 512 KiB.
  // 0x7FFF refers to the extended size, here 65536 MiB. Zero is an empty slot and 0xFFFF an
  // unknown size, and both are left out.
  const struct {
    uint16_t size;
    uint32_t extended;
    int64_t bytes;  // 0: left out
  } cases[] = {
      {2048, 0, 2048LL << 20}, {0x8000 | 512, 0, 512LL << 10}, {0x7FFF, 65536, 65536LL << 20},
      {0, 0, 0},               {0xFFFF, 0, 0},
  };
  for (const auto& c : cases) {
    const auto devices = parse_memory_devices(device_with_size(c.size, c.extended));
    if (c.bytes == 0) {
      EXPECT_TRUE(devices.empty()) << c.size;
    } else {
      ASSERT_EQ(devices.size(), 1u) << c.size;
      EXPECT_EQ(devices[0].size_bytes, c.bytes) << c.size;
      EXPECT_EQ(devices[0].manufacturer, std::nullopt);
    }
  }
  // Every cut of the table parses without reading past its end and keeps whole devices only.
  const std::string table = fixture_table();
  // Each cut is a string of its own, so a read past its end cannot land unnoticed on the rest of
  // the table.
  for (size_t n = 0; n <= table.size(); ++n) EXPECT_LE(parse_memory_devices(table.substr(0, n)).size(), 2u);
}

}  // namespace
