/*
 * Feeds accelerator strings through parse_accelerator and compares success, modifier bits and
 * virtual key with a table, then calls key_table_code directly for single characters. The layout
 * lookup is passed in as a callback, so us_layout fixes the answers whatever keyboard the machine
 * has.
 */
#include <gtest/gtest.h>

#include "modules/desktop/accelerator.h"

namespace {

// A US layout: '=' and '+' share a key, ',' has its own, '@' is on the digit 2.
uint32_t us_layout(char c) {
  switch (c) {
    case '=':
    case '+': return 0xBB;
    case ',': return 0xBC;
    case '@': return 0x32;
    // Zero means that the layout has no key for the character, which is why "ctrl+#" fails to
    // parse in the table below.
    default: return 0;
  }
}

TEST(Accelerator, ParsesTheTable) {
  struct Case {
    const char* text;
    bool repeat;
    bool ok;
    // The low bits add up: alt 1, ctrl 2, shift 4, win 8. 0x4000 is added when repeat is false, so
    // ctrl+shift+v gives 0x4000 + 2 + 4 = 0x4006, while "Ctrl++K" with repeat on gives plain
    // 0x0002.
    uint32_t modifiers;
    uint32_t key;
  };
  // Empty and unknown parts are skipped, and the last key wins: "Ctrl+A+B" yields B. Function keys
  // count up from 0x70, so F24 is 0x70 + 23 = 0x87.
  const Case cases[] = {
      {"ctrl + shift + v", false, true, 0x4006, 0x56},
      {"CONTROL+Shift+V", false, true, 0x4006, 0x56},
      {"Ctrl+Shift", false, false, 0, 0},
      {"", false, false, 0, 0},
      {" + \t+", false, false, 0, 0},
      {"K", false, true, 0x4000, 0x4B},
      {"alt+page up", false, true, 0x4001, 0x21},
      {"Ctrl++K", true, true, 0x0002, 0x4B},
      {"Ctrl+A+B", false, true, 0x4002, 0x42},
      {"Ctrl+Foo+K", false, true, 0x4002, 0x4B},
      {"Ctrl+K+Foo", false, true, 0x4002, 0x4B},
      {"win+meta+super+esc", false, true, 0x4008, 0x1B},
      {"F9", false, true, 0x4000, 0x78},
      {"f1", false, true, 0x4000, 0x70},
      {"F24", false, true, 0x4000, 0x87},
      {"F5x", false, true, 0x4000, 0x74},
      {"F", false, true, 0x4000, 0x46},
      {"F25", false, false, 0, 0},
      {"F0", false, false, 0, 0},
      {"Fx", false, false, 0, 0},
      {"Alt+Enter", false, true, 0x4001, 0x0D},
      {"return", false, true, 0x4000, 0x0D},
      {"Shift+Tab", false, true, 0x4004, 0x09},
      {"escape", false, true, 0x4000, 0x1B},
      {"back", false, true, 0x4000, 0x08},
      {"ctrl+del", false, true, 0x4002, 0x2E},
      {"ins", false, true, 0x4000, 0x2D},
      {"home", false, true, 0x4000, 0x24},
      {"End", false, true, 0x4000, 0x23},
      {"pgdn", false, true, 0x4000, 0x22},
      {"ArrowUp", false, true, 0x4000, 0x26},
      {"down", false, true, 0x4000, 0x28},
      {"left", false, true, 0x4000, 0x25},
      {"ArrowRight", false, true, 0x4000, 0x27},
      {"space", false, true, 0x4000, 0x20},
      {"tilde", false, true, 0x4000, 0xC0},
      {"ctrl+plus", true, true, 0x0002, 0xBB},
      {"ctrl+minus", false, true, 0x4002, 0xBD},
      {"ctrl+7", false, true, 0x4002, 0x37},
      {"ctrl+=", false, true, 0x4002, 0xBB},
      {"alt+,", false, true, 0x4001, 0xBC},
      {"ctrl+@", false, true, 0x4002, 0x32},
      {"ctrl+#", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    const ParsedAccelerator parsed = parse_accelerator(c.text, c.repeat, us_layout);
    EXPECT_EQ(parsed.ok, c.ok) << c.text;
    // A failed parse promises nothing about the other fields, so the zeros in those rows are not
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(parsed.modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed.virtual_key, c.key) << c.text;
  }
}

TEST(Accelerator, SingleCharactersUseTheLowByteOfTheLayoutsKey) {
  // 0x1BB has a bit above the low byte, and 0x1BB & 0xFF leaves 0xBB.
  EXPECT_EQ(key_table_code("=", [](char) { return 0x1BBu; }), 0xBBu);
  // Letters resolve without a layout callback; punctuation such as '?' needs one and yields 0 when
  // it is null.
  EXPECT_EQ(key_table_code("Q", nullptr), 0x51u);
  EXPECT_EQ(key_table_code("?", nullptr), 0u);
}

}  // namespace
