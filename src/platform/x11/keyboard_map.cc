/*
 * Answers key lookups from a copied keysym table and modifier map, without asking the server. The
 * lookups build on keysym(), which reads one table cell and gives 0 outside the table, so an empty
 * map finds no keys. Searches by symbol scan the table in the other direction, and the lock-mask
 * methods derive the modifier bits that hotkey matching has to ignore.
 */
#include "platform/x11/keyboard_map.h"

#include <X11/keysym.h>
#include <xcb/xproto.h>

#include "platform/x11/virtual_keys.h"

namespace platform::x11 {

KeyboardMap::KeyboardMap(uint8_t min_keycode, uint8_t per_keycode, std::vector<uint32_t> keysyms,
                         uint8_t per_modifier, std::vector<uint8_t> modifier_keycodes)
    : min_keycode_(min_keycode),
      per_keycode_(per_keycode),
      keysyms_(std::move(keysyms)),
      per_modifier_(per_modifier),
      modifier_keycodes_(std::move(modifier_keycodes)) {}

uint32_t KeyboardMap::keysym(uint8_t keycode, int index) const {
  if (keycode < min_keycode_ || index >= per_keycode_) return 0;
  // The table has one row per keycode: with min_keycode_ 8 and 7 symbols per key, keycode 38 at
  // index 1 is cell (38 - 8) * 7 + 1 = 211.
  const size_t at = static_cast<size_t>(keycode - min_keycode_) * per_keycode_ + index;
  return at < keysyms_.size() ? keysyms_[at] : 0;
}

uint8_t KeyboardMap::keycode_of_keysym(uint32_t sym) const {
  // Empty cells hold 0, so searching for symbol 0 would return an unmapped key.
  if (sym == 0 || per_keycode_ == 0) return 0;
  const size_t count = keysyms_.size() / per_keycode_;
  // The first two entries are the first group's two levels; the unshifted one wins.
  for (int index = 0; index < 2; ++index)
    for (size_t i = 0; i < count && min_keycode_ + i < 256; ++i) {
      const auto keycode = static_cast<uint8_t>(min_keycode_ + i);
      if (keysym(keycode, index) == sym) return keycode;
    }
  return 0;
}

uint8_t KeyboardMap::keycode_for_virtual_key(uint32_t vk) const {
  return keycode_of_keysym(keysym_for_virtual_key(vk));
}

uint32_t KeyboardMap::virtual_key_for_keycode(uint8_t keycode) const {
  return virtual_key_for_keysym(keysym(keycode, 0));
}

uint32_t KeyboardMap::virtual_key_for_character(char c) const {
  const auto byte = static_cast<unsigned char>(c);
  // Printable ASCII characters are their own keysyms.
  if (byte < 0x20 || byte > 0x7E) return 0;
  const uint8_t keycode = keycode_of_keysym(byte);
  // The answer names the key and not the Shift it may need: on a US layout '!' is found on the
  // shifted level of the 1 key, and the result is the virtual key for 1.
  return keycode ? virtual_key_for_keycode(keycode) : 0;
}

uint32_t KeyboardMap::modifiers_down(const KeysDown& down) const {
  uint32_t modifiers = 0;
  for (size_t keycode = min_keycode_; keycode < down.size(); ++keycode) {
    if (!down.test(keycode)) continue;
    // Left and right keys set the same bit, and it stays set until both are up.
    switch (keysym(static_cast<uint8_t>(keycode), 0)) {
      case XK_Shift_L:
      case XK_Shift_R: modifiers |= kModShift; break;
      case XK_Control_L:
      case XK_Control_R: modifiers |= kModControl; break;
      case XK_Alt_L:
      case XK_Alt_R: modifiers |= kModAlt; break;
      case XK_Super_L:
      case XK_Super_R: modifiers |= kModWin; break;
      default: break;
    }
  }
  return modifiers;
}

// Judges by the unshifted symbol, so a right Alt that the layout maps to another symbol, such as a
// level-three shift, does not count.
bool KeyboardMap::is_alt(uint8_t keycode) const {
  const uint32_t sym = keysym(keycode, 0);
  return sym == XK_Alt_L || sym == XK_Alt_R;
}

uint16_t KeyboardMap::modifier_mask_of_keysym(uint32_t sym) const {
  for (size_t modifier = 0; modifier < 8; ++modifier)
    for (size_t i = 0; i < per_modifier_; ++i) {
      const size_t at = modifier * per_modifier_ + i;
      if (at >= modifier_keycodes_.size()) return 0;
      const uint8_t keycode = modifier_keycodes_[at];
      if (keycode == 0) continue;
      // The row number is the bit number: Num_Lock found in row 4 (Mod2) gives 1 << 4 = 16.
      for (int index = 0; index < per_keycode_; ++index)
        if (keysym(keycode, index) == sym) return static_cast<uint16_t>(1u << modifier);
    }
  return 0;
}

uint16_t KeyboardMap::lock_masks() const {
  return static_cast<uint16_t>(XCB_MOD_MASK_LOCK | modifier_mask_of_keysym(XK_Num_Lock) |
                               modifier_mask_of_keysym(XK_Scroll_Lock));
}

std::vector<uint16_t> KeyboardMap::lock_mask_combinations() const {
  std::vector<uint16_t> bits;
  for (uint16_t mask : {static_cast<uint16_t>(XCB_MOD_MASK_LOCK), modifier_mask_of_keysym(XK_Num_Lock),
                        modifier_mask_of_keysym(XK_Scroll_Lock)}) {
    // An absent lock key has mask 0, and two lock keys can share a modifier; either would put
    // repeated masks in the result.
    bool seen = mask == 0;
    for (uint16_t b : bits) seen = seen || b == mask;
    if (!seen) bits.push_back(mask);
  }
  std::vector<uint16_t> combinations;
  // Each bit of subset switches one mask on: masks 2 and 16 give 0, 2, 16 and 18.
  for (unsigned subset = 0; subset < (1u << bits.size()); ++subset) {
    uint16_t mask = 0;
    for (size_t i = 0; i < bits.size(); ++i)
      if (subset & (1u << i)) mask |= bits[i];
    combinations.push_back(mask);
  }
  return combinations;
}

uint8_t KeyboardMap::unmapped_keycode() const {
  if (per_keycode_ == 0) return 0;
  const size_t count = keysyms_.size() / per_keycode_;
  // Searches from the highest keycode down, and a key qualifies just when all its levels are
  // empty.
  for (size_t i = count; i-- > 0;) {
    if (min_keycode_ + i > 255) continue;
    const auto keycode = static_cast<uint8_t>(min_keycode_ + i);
    bool mapped = false;
    for (int index = 0; index < per_keycode_ && !mapped; ++index) mapped = keysym(keycode, index) != 0;
    if (!mapped) return keycode;
  }
  return 0;
}

}  // namespace platform::x11
