/*
 * Tests the keyboard lookups without an X server, on a map built by hand from the two tables a
 * server would send: keysyms per keycode and keycodes per modifier. The last test covers the fixed
 * tables between virtual keys, keysyms and modifier masks, which need no map.
 */
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <xcb/xproto.h>

#include <algorithm>

#include "platform/x11/keyboard_map.h"
#include "platform/x11/virtual_keys.h"

namespace {

using namespace platform::x11;

constexpr uint8_t kMin = 8;
constexpr uint8_t kMax = 210;

// A small layout: two levels per key; Num_Lock on Mod2, Scroll_Lock on Mod5, keycode 209
// the highest without a symbol.
KeyboardMap fixture_map() {
  // Keycodes start at kMin, so a key's symbols sit at (keycode - 8) * 2: K, keycode 45, has its
  // base symbol at 74 and its shifted one at 75.
  std::vector<uint32_t> syms((kMax - kMin + 1) * 2, 0);
  auto put = [&](uint8_t keycode, uint32_t base, uint32_t shifted) {
    syms[(keycode - kMin) * 2] = base;
    syms[(keycode - kMin) * 2 + 1] = shifted;
  };
  put(10, XK_1, XK_exclam);
  put(21, XK_equal, XK_plus);
  put(37, XK_Control_L, 0);
  put(45, XK_k, XK_K);
  put(50, XK_Shift_L, 0);
  put(64, XK_Alt_L, XK_Meta_L);
  put(77, XK_Num_Lock, 0);
  put(78, XK_Scroll_Lock, 0);
  put(108, XK_Alt_R, XK_Meta_R);
  put(133, XK_Super_L, 0);
  // Taking the top keycode makes the search for an unmapped one step down to 209.
  put(kMax, XK_F1, 0);
  // Shift, Lock, Control, Mod1 ... Mod5, two keycodes each.
  std::vector<uint8_t> mods{50, 0, 0, 0, 37, 0, 64, 108, 77, 0, 0, 0, 133, 0, 78, 0};
  return KeyboardMap(kMin, 2, syms, 2, mods);
}

TEST(KeyboardMap, FindsKeysForVirtualKeysAndCharacters) {
  const KeyboardMap map = fixture_map();
  const std::pair<uint32_t, uint8_t> keys[] = {{'K', 45}, {0xBB, 21}, {'1', 10}, {0x70, kMax}, {'Z', 0}, {0xE8, 0}};
  for (auto [vk, keycode] : keys) EXPECT_EQ(map.keycode_for_virtual_key(vk), keycode) << vk;

  // A character is typed by its key on either level; the key's virtual key is the answer.
  const std::pair<char, uint32_t> chars[] = {{'=', 0xBB}, {'+', 0xBB}, {'!', '1'}, {'k', 'K'}, {'@', 0}, {'\n', 0}};
  for (auto [c, vk] : chars) EXPECT_EQ(map.virtual_key_for_character(c), vk) << c;

  EXPECT_EQ(map.virtual_key_for_keycode(45), 'K');
  EXPECT_EQ(map.virtual_key_for_keycode(209), 0u);
  EXPECT_EQ(map.unmapped_keycode(), 209);
}

TEST(KeyboardMap, ModifiersAndLockMasks) {
  const KeyboardMap map = fixture_map();
  KeysDown down;
  down.set(37).set(108).set(45);
  // 37 is Control and 108 the right Alt; 45 is K, which adds no modifier.
  EXPECT_EQ(map.modifiers_down(down), kModControl | kModAlt);
  down.set(50).set(133);
  EXPECT_EQ(map.modifiers_down(down), kModKeys);
  EXPECT_TRUE(map.is_alt(64));
  EXPECT_TRUE(map.is_alt(108));
  EXPECT_FALSE(map.is_alt(37));

  std::vector<uint16_t> masks = map.lock_mask_combinations();
  // Sorted because the order of the combinations is not part of what is checked; three locks give
  // 2 * 2 * 2 = 8 masks.
  std::sort(masks.begin(), masks.end());
  const uint16_t lock = XCB_MOD_MASK_LOCK, num = XCB_MOD_MASK_2, scroll = XCB_MOD_MASK_5;
  EXPECT_EQ(masks, (std::vector<uint16_t>{0, lock, num, lock | num, scroll, lock | scroll, num | scroll,
                                          lock | num | scroll}));
  EXPECT_EQ(map.lock_masks(), lock | num | scroll);

  // Without Num_Lock and Scroll_Lock on any modifier only Lock remains.
  const KeyboardMap bare(kMin, 1, std::vector<uint32_t>(10, 0), 1, std::vector<uint8_t>(8, 0));
  // Lock counts even though its row is empty, leaving two masks. They are not sorted here, so 0
  // has to come first.
  EXPECT_EQ(bare.lock_mask_combinations(), (std::vector<uint16_t>{0, lock}));
}

TEST(VirtualKeys, EveryKeyOfTheTableRoundTrips) {
  std::vector<uint32_t> vks;
  for (uint32_t vk = 0x41; vk <= 0x5A; ++vk) vks.push_back(vk);
  for (uint32_t vk = 0x30; vk <= 0x39; ++vk) vks.push_back(vk);
  for (uint32_t vk = 0x70; vk <= 0x87; ++vk) vks.push_back(vk);
  for (uint32_t vk : {0x20, 0x0D, 0x09, 0x1B, 0x08, 0x2E, 0x2D, 0x24, 0x23, 0x21, 0x22, 0x26, 0x28, 0x25, 0x27,
                      0xC0, 0xBB, 0xBD, 0xBA, 0xBC, 0xBE, 0xBF, 0xDB, 0xDC, 0xDD, 0xDE})
    vks.push_back(vk);
  for (uint32_t vk : vks) {
    const uint32_t sym = keysym_for_virtual_key(vk);
    EXPECT_NE(sym, 0u) << vk;
    // The way back also fails if two virtual keys share a keysym, as one of them would then return
    // the other.
    EXPECT_EQ(virtual_key_for_keysym(sym), vk) << vk;
  }
  EXPECT_EQ(keysym_for_virtual_key(0xE8), 0u);
  // The shifted letter leads to the same key as the plain one.
  EXPECT_EQ(virtual_key_for_keysym(XK_Q), 0x51u);
  // The no-repeat flag has no X modifier bit and must drop out of the mask.
  EXPECT_EQ(x_modifier_mask(kModAlt | kModWin | kModNoRepeat), XCB_MOD_MASK_1 | XCB_MOD_MASK_4);
  EXPECT_EQ(x_modifier_mask(kModControl | kModShift), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT);
}

}  // namespace
