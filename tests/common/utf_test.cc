/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, including malformed input. Bad
 * input never makes a conversion fail: it becomes U+FFFD, and the text around it is kept.
 */
#include <gtest/gtest.h>

#include "common/utf.h"

namespace {

struct Utf8Case {
  const char* name;
  std::string input;
  std::u16string expected;
};

TEST(Utf8ToWide, ConvertsAndReplacesMaximalSubparts) {
  // A cut-off but valid beginning counts as one error, so E2 82 before "z" gives one U+FFFD. E0 80
  // 80 gives three, because 80 may not follow E0 and each byte stands alone. The NUL row passes
  // its length, as a plain literal would end at the NUL.
  const Utf8Case cases[] = {
      {"empty", "", u""},
      {"ascii", "abc", u"abc"},
      {"two-byte", "Gr\xC3\xBC\xC3\x9F" "e", u"Grüße"},
      {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
      {"four-byte", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"lone 0xFF", "\xFF", u"\uFFFD"},
      {"lone continuation", "a\x80z", u"a\uFFFDz"},
      {"overlong two-byte", "\xC0\x80", u"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated three-byte is one subpart", "\xE2\x82z", u"\uFFFDz"},
      {"truncated at end", "ab\xF0\x9F\x98", u"ab\uFFFD"},
      {"embedded NUL kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_to_wide(c.input), c.expected) << c.name;
}

struct WideCase {
  const char* name;
  std::u16string input;
  std::string expected;
};

TEST(WideToUtf8, ConvertsAndReplacesLoneSurrogates) {
  const WideCase cases[] = {
      {"empty", u"", ""},
      {"ascii", u"abc", "abc"},
      {"umlaut", u"Grüße", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lone high", std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
      {"lone low", std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
      {"high then ascii", std::u16string{char16_t(0xD83D), u'x'}, "\xEF\xBF\xBDx"},
      {"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(wide_to_utf8(c.input), c.expected) << c.name;
}

TEST(Utf, RoundTripsEveryScalarValueClass) {
  std::u16string all;
  // The first and last values of the UTF-8 lengths, with 1 in place of NUL.
  for (char32_t cp : {U'\x01', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    if (cp >= 0x10000) {
      // Splits the value into a surrogate pair by hand: 0x10FFFF less 0x10000 is 0xFFFFF, which
      // gives DBFF and DFFF.
      all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      all.push_back(static_cast<char16_t>(cp));
    }
  }
  EXPECT_EQ(utf8_to_wide(wide_to_utf8(all)), all);
}

}  // namespace
