/*
 * Converts between UTF-8 and UTF-16 and measures UTF-8 in UTF-16 units. The two converters replace
 * malformed input with U+FFFD and carry on, whereas utf8_utf16_length stops at the first malformed
 * sequence, and utf8_is_valid is just that result reduced to yes or no. utf8_utf16_units checks
 * nothing and only classifies bytes. The functions share no state, and replace_lone_surrogates is
 * the one that edits its input.
 */
#include "common/utf.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char16_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string utf8_to_wide(std::string_view text) {
  std::u16string out;
  if (text.empty()) return out;
  // No byte yields more than one UTF-16 unit (a four-byte sequence gives two), so this reservation
  // is enough and the string never grows again.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    // Sequence length and the allowed range of the second byte (Unicode table 3-7);
    // anything outside it ends the maximal subpart, which becomes one U+FFFD.
    int len;
    // Narrowing the second byte is what rules out bad code points, so none needs checking after
    // decoding: E0 and F0 raise the lower bound against overlong forms, ED lowers the upper one
    // against surrogates, and F4 lowers it against values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3; cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4; cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      const unsigned char lower = k == 1 ? lo : 0x80, upper = k == 1 ? hi : 0xBF;
      if (j >= n || s[j] < lower || s[j] > upper) { ok = false; break; }
      cp = (cp << 6) | (s[j] & 0x3F);
    }
    if (!ok) {
      out.push_back(kReplacement);
      // The byte that broke the sequence is not consumed, since it may start a character of its
      // own: E2 82 41 gives one U+FFFD and then "A". As j is at least i + 1, the loop still
      // advances.
      i = j;  // the bytes consumed so far form the maximal subpart
      continue;
    }
    if (cp >= 0x10000) {
      // Splits the remaining 20 bits into two halves of ten: U+1F600 leaves 0xF600, whose halves
      // 0x3D and 0x200 give D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i = j;
  }
  return out;
}

std::string wide_to_utf8(std::u16string_view text) {
  std::string out;
  if (text.empty() || text.size() > 0x7FFFFFFFu) return out;
  // An estimate between one byte per unit for ASCII and three for the rest of the basic plane;
  // longer output simply grows the string.
  out.reserve(text.size() * 3 / 2);
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t u = text[i];
    // A high surrogate counts as a pair only with a low one right after it. Otherwise the next
    // branch replaces it alone, and the following unit is examined by itself.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

void replace_lone_surrogates(char* text, size_t size) {
  // Only the lead byte ED starts a surrogate's form; memchr finds the rare lead fast.
  char* p = text;
  char* const end = text + size;
  while (end - p >= 3) {
    // Leaving the last two bytes out of the search guarantees that p[1] and p[2] lie inside the
    // buffer.
    p = static_cast<char*>(std::memchr(p, '\xED', static_cast<size_t>(end - p - 2)));
    if (!p) return;
    const auto second = static_cast<unsigned char>(p[1]);
    const auto third = static_cast<unsigned char>(p[2]);
    if (second >= 0xA0 && second <= 0xBF && third >= 0x80 && third <= 0xBF) {
      p[0] = '\xEF';
      p[1] = '\xBF';
      p[2] = '\xBD';
      p += 3;
    } else {
      // ED also leads valid characters such as U+D7FF (ED 9F BF), which stay untouched.
      ++p;
    }
  }
}

std::optional<size_t> utf8_utf16_length(std::string_view text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length;
    uint32_t cp;
    if (lead < 0x80) {
      ++units;
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      cp = lead & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Smallest code point for each sequence length, indexed by that length. C0 80 decodes to 0,
    // below the 0x80 that two bytes require, and is refused as overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    units += cp >= 0x10000 ? 2 : 1;
    i += length;
  }
  return units;
}

bool utf8_is_valid(std::string_view text) { return utf8_utf16_length(text).has_value(); }

size_t utf8_utf16_units(std::string_view text) {
  size_t units = 0;
  for (unsigned char c : text) {
    // Skipping continuation bytes counts each character at its lead: "a" followed by F0 9F 98 80
    // gives 1 + 2 = 3 units.
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}
