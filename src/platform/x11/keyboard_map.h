#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

namespace platform::x11 {

// The keys currently down, indexed by keycode.
using KeysDown = std::bitset<256>;

// A snapshot of the server's keyboard mapping (the core keysym table and the modifier
// map): which keycode carries a key, which virtual key a keycode is, which keys are
// modifiers and which masks are the lock modifiers. A mapping change on the server needs
// a new snapshot.
class KeyboardMap {
 public:
  KeyboardMap() = default;
  // `keysyms` holds `per_keycode` symbols for each keycode from `min_keycode` on;
  // `modifier_keycodes` holds `per_modifier` keycodes (0 = none) for each of the eight
  // modifiers, Shift first.
  KeyboardMap(uint8_t min_keycode, uint8_t per_keycode, std::vector<uint32_t> keysyms, uint8_t per_modifier,
              std::vector<uint8_t> modifier_keycodes);

  bool empty() const { return keysyms_.empty(); }

  // The keycode whose unshifted symbol is the virtual key's symbol (else one that has it
  // on any level of the first group); 0 when the layout has no such key.
  uint8_t keycode_for_virtual_key(uint32_t vk) const;
  // The virtual key of a keycode, from its unshifted symbol; 0 for none.
  uint32_t virtual_key_for_keycode(uint8_t keycode) const;
  // The virtual key of the key that types the printable ASCII character `c` in this
  // layout (shifted or not), 0 when no key types it.
  uint32_t virtual_key_for_character(char c) const;

  // The hotkey modifier bits (Alt, Ctrl, Shift, Win) of the keys held in `down`.
  uint32_t modifiers_down(const KeysDown& down) const;
  // The keycode that carries `sym` on any level of the first group, 0 when none does.
  uint8_t keycode_of_keysym(uint32_t sym) const;
  // True when the keycode is an Alt key.
  bool is_alt(uint8_t keycode) const;

  // The modifier masks that must not change whether a hotkey matches: Lock, and the
  // modifiers that carry Num_Lock and Scroll_Lock. Every combination of them, 0 first.
  std::vector<uint16_t> lock_mask_combinations() const;
  uint16_t lock_masks() const;
  // The modifier mask that carries the key with symbol `sym`, 0 when none does.
  uint16_t modifier_mask_of_keysym(uint32_t sym) const;

  // A keycode with no symbol at all, which no application reads as a key of its own: the
  // masking key. 0 when every keycode is mapped.
  uint8_t unmapped_keycode() const;

 private:
  uint32_t keysym(uint8_t keycode, int index) const;

  uint8_t min_keycode_ = 0;
  uint8_t per_keycode_ = 0;
  std::vector<uint32_t> keysyms_;
  uint8_t per_modifier_ = 0;
  std::vector<uint8_t> modifier_keycodes_;
};

}  // namespace platform::x11
