/*
 * Turns shortcut text into modifier bits and one virtual key. parse_accelerator upper-cases and
 * splits the text, tries each token as a modifier and passes the others to key_table_code, which
 * tries single characters, function keys and the word table in that order.
 */
#include "modules/desktop/accelerator.h"

#include <array>
#include <string>

#include "platform/x11/virtual_keys.h"

namespace {

struct Word {
  std::string_view token;
  uint32_t code;
};

// Matching is exact, so entries must be upper case and free of blanks: "page up" arrives here as
// PAGEUP.
constexpr std::array<Word, 31> kWords{{
    {"SPACE", 0x20},      {"ENTER", 0x0D},    {"RETURN", 0x0D},    {"TAB", 0x09},        {"ESC", 0x1B},
    {"ESCAPE", 0x1B},     {"BACKSPACE", 0x08}, {"BACK", 0x08},     {"DELETE", 0x2E},     {"DEL", 0x2E},
    {"INSERT", 0x2D},     {"INS", 0x2D},      {"HOME", 0x24},      {"END", 0x23},        {"PAGEUP", 0x21},
    {"PGUP", 0x21},       {"PAGEDOWN", 0x22}, {"PGDN", 0x22},      {"ARROWUP", 0x26},    {"UP", 0x26},
    {"ARROWDOWN", 0x28},  {"DOWN", 0x28},     {"ARROWLEFT", 0x25}, {"LEFT", 0x25},       {"ARROWRIGHT", 0x27},
    {"RIGHT", 0x27},      {"BACKQUOTE", 0xC0}, {"GRAVE", 0xC0},    {"TILDE", 0xC0},      {"PLUS", 0xBB},
    {"MINUS", 0xBD},
}};

}  // namespace

// The token must not be empty, because its first character is read unchecked; parse_accelerator
// skips empty tokens.
uint32_t key_table_code(std::string_view token, const CharacterKeyLookup& lookup) {
  if (token.size() == 1) {
    const char c = token[0];
    // For letters and digits the virtual key equals the ASCII code: V is 0x56.
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<unsigned char>(c);
    return lookup ? lookup(c) & 0xFF : 0;
  }
  // F1 to F24: the leading digits after F decide, whatever follows them.
  if (token[0] == 'F' && token.size() > 1 && token[1] >= '0' && token[1] <= '9') {
    unsigned number = 0;
    // Stopping once the number passes 24 keeps it from overflowing: F999 stops at 99 and falls
    // through to the word table.
    for (size_t i = 1; i < token.size() && token[i] >= '0' && token[i] <= '9' && number <= 24; ++i)
      number = number * 10 + static_cast<unsigned>(token[i] - '0');
    // F1 becomes 0x70 and F24 becomes 0x87.
    if (number >= 1 && number <= 24) return 0x6F + number;
  }
  for (const Word& word : kWords)
    if (word.token == token) return word.code;
  return 0;
}

ParsedAccelerator parse_accelerator(std::string_view text, bool repeat, const CharacterKeyLookup& lookup) {
  ParsedAccelerator result;
  uint32_t modifiers = 0;
  uint32_t key = 0;
  bool any_token = false;
  std::string token;
  auto finish = [&] {
    if (token.empty()) return;
    any_token = true;
    if (token == "CTRL" || token == "CONTROL") {
      modifiers |= platform::x11::kModControl;
    } else if (token == "ALT") {
      modifiers |= platform::x11::kModAlt;
    } else if (token == "SHIFT") {
      modifiers |= platform::x11::kModShift;
    } else if (token == "WIN" || token == "META" || token == "SUPER") {
      modifiers |= platform::x11::kModWin;
    } else if (const uint32_t code = key_table_code(token, lookup)) {
      // A token that names no key leaves the earlier key alone, so "A+FOO" still gives A.
      key = code;
    }
    token.clear();
  };
  for (const char c : text) {
    if (c == ' ' || c == '\t') continue;
    if (c == '+') {
      finish();
      continue;
    }
    token.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  // The last token has no '+' behind it and must be finished here.
  finish();
  if (!any_token || key == 0) return result;
  result.modifiers = modifiers | (repeat ? 0 : platform::x11::kModNoRepeat);
  result.virtual_key = key;
  result.ok = true;
  return result;
}
