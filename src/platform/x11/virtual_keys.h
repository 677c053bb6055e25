#pragma once

#include <cstdint>

namespace platform::x11 {

// Hotkeys are described in virtual-key codes and modifier bits (the accelerator texts of
// scripts map onto them); the X server speaks keysyms, keycodes and modifier masks. This
// table joins the two for the keys an accelerator can name: letters, digits, F1-F24, the
// named keys and the punctuation keys of the main block.

// Modifier bits of a hotkey.
inline constexpr uint32_t kModAlt = 0x0001;
inline constexpr uint32_t kModControl = 0x0002;
inline constexpr uint32_t kModShift = 0x0004;
inline constexpr uint32_t kModWin = 0x0008;
inline constexpr uint32_t kModNoRepeat = 0x4000;
inline constexpr uint32_t kModKeys = kModAlt | kModControl | kModShift | kModWin;

// The keysym a virtual key stands for (its unshifted symbol), 0 when it has none.
uint32_t keysym_for_virtual_key(uint32_t vk);
// The virtual key of a key whose unshifted symbol is `keysym` (upper-case letters count as
// their key), 0 when no virtual key names it.
uint32_t virtual_key_for_keysym(uint32_t keysym);

// The X modifier mask of hotkey modifier bits: Shift, Control, Mod1 (Alt), Mod4 (Win).
uint16_t x_modifier_mask(uint32_t modifiers);

}  // namespace platform::x11
