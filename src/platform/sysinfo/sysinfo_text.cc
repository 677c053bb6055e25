/*
 * Turns raw system text into numbers and UTF-8 strings. The number parsers skip leading space,
 * take one sign themselves and ignore whatever follows the number, throwing when there is none or
 * it does not fit. The text functions cut at the first NUL and give an empty string for input that
 * cannot be valid UTF-8.
 */
#include "platform/sysinfo/sysinfo_text.h"

#include "common/utf.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sysinfo {
namespace {

// The range covers tab, newline, vertical tab, form feed and carriage return, without the locale
// that isspace consults.
bool is_space(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

std::string_view skip_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  return text.substr(i);
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return utf8_is_valid(text); }

int64_t parse_int64(std::string_view text) {
  std::string_view rest = skip_space(text);
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) throw std::invalid_argument("invalid stoll argument");
  // Accumulated as a negative number, whose range includes the most negative value.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (size_t i = 0; i < digits; ++i) {
    const int digit = rest[i] - '0';
    // Tests value * 10 - digit against kMin without overflowing. Division rounds towards zero: at
    // value -922337203685477580, digit 8 gives a limit of -922337203685477580 and passes, digit 9
    // gives -922337203685477579 and throws.
    if (value < (kMin + digit) / 10) throw std::out_of_range("stoll argument out of range");
    value = value * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 fits only with a minus sign; negating it here would overflow.
    if (value == kMin) throw std::out_of_range("stoll argument out of range");
    value = -value;
  }
  return value;
}

double parse_double(std::string_view text) {
  std::string_view rest = skip_space(text);
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // from_chars takes neither a sign of its own here nor a '+', and ignores the locale.
  if (rest.empty() || rest[0] == '-') throw std::invalid_argument("invalid stod argument");
  double value = 0;
  // Parsing ends at the first foreign character, so "3.5GHz" gives 3.5.
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error == std::errc::invalid_argument) throw std::invalid_argument("invalid stod argument");
  if (error == std::errc::result_out_of_range) throw std::out_of_range("stod argument out of range");
  (void)end;
  return negative ? -value : value;
}

int64_t sysinfo_read_int64(const std::optional<std::string>& text) {
  // Text that is present but holds no number still throws.
  if (!text) return -1;
  return parse_int64(*text);
}

std::string to_utf8(std::u16string_view text) {
  const size_t nul = text.find(u'\0');
  if (nul != std::u16string_view::npos) text = text.substr(0, nul);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return {};
      // Joins the pair and steps over its low half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return {};
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // Two bytes carry 5 and 6 bits: U+00E9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string clean_text(std::string_view raw) {
  const size_t nul = raw.find('\0');
  if (nul != std::string_view::npos) raw = raw.substr(0, nul);
  // Trimming comes after the cut at the NUL, so space padding in front of the NUL goes too.
  raw = skip_space(raw);
  while (!raw.empty() && is_space(raw.back())) raw.remove_suffix(1);
  if (!is_valid_utf8(raw)) return {};
  return std::string(raw);
}

const std::string& unknown_placeholder() {
  static const std::string text = "<unknwon>";
  return text;
}

}  // namespace sysinfo
