#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

// Accelerator texts ("Ctrl+Shift+V", "alt + page up", "F9") and the key table behind them.
struct ParsedAccelerator {
  uint32_t modifiers = 0;  // Alt 0x1, Ctrl 0x2, Shift 0x4, Win 0x8, no-repeat 0x4000
  uint32_t virtual_key = 0;
  bool ok = false;
};

// The virtual key of the key that types a character in the current keyboard layout,
// 0 when the layout has none.
using CharacterKeyLookup = std::function<uint32_t(char)>;

// The key table: the virtual key of one upper-cased token, 0 when it names no key. Single
// characters other than letters and digits go through `lookup`.
uint32_t key_table_code(std::string_view token, const CharacterKeyLookup& lookup);

// Spaces and tabs are dropped wherever they stand, '+' separates tokens, empty tokens
// are skipped; modifier words add their bit, the last token that names a key wins. Fails
// without a key. No-repeat is added unless `repeat`.
ParsedAccelerator parse_accelerator(std::string_view text, bool repeat, const CharacterKeyLookup& lookup);
