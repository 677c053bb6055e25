/*
 * Translates between hotkey key codes and X keysyms, and turns hotkey modifier bits into an X
 * modifier mask, with letters, digits and function keys computed as offsets in contiguous ranges
 * and the rest looked up in one table that serves both directions.
 */
#include "platform/x11/virtual_keys.h"

#include <X11/keysym.h>
#include <xcb/xproto.h>

#include <array>

namespace platform::x11 {
namespace {

struct NamedKey {
  uint32_t vk;
  uint32_t keysym;
};

// 0x0D has two rows and both lookups stop at the first match, so it becomes XK_Return, while
// XK_Return and XK_KP_Enter both lead back to 0x0D. The Return row must stay ahead of the keypad
// one.
constexpr std::array<NamedKey, 27> kNamedKeys{{
    {0x20, XK_space},        {0x0D, XK_Return},     {0x09, XK_Tab},          {0x1B, XK_Escape},
    {0x08, XK_BackSpace},    {0x2E, XK_Delete},     {0x2D, XK_Insert},       {0x24, XK_Home},
    {0x23, XK_End},          {0x21, XK_Prior},      {0x22, XK_Next},         {0x26, XK_Up},
    {0x28, XK_Down},         {0x25, XK_Left},       {0x27, XK_Right},        {0xBA, XK_semicolon},
    {0xBB, XK_equal},        {0xBC, XK_comma},      {0xBD, XK_minus},        {0xBE, XK_period},
    {0xBF, XK_slash},        {0xC0, XK_grave},      {0xDB, XK_bracketleft},  {0xDC, XK_backslash},
    {0xDD, XK_bracketright}, {0xDE, XK_apostrophe}, {0x0D, XK_KP_Enter},
}};

}  // namespace

uint32_t keysym_for_virtual_key(uint32_t vk) {
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  for (const NamedKey& key : kNamedKeys)
    if (key.vk == vk) return key.keysym;
  return 0;
}

uint32_t virtual_key_for_keysym(uint32_t keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return 0x41 + (keysym - XK_a);
  if (keysym >= XK_A && keysym <= XK_Z) return 0x41 + (keysym - XK_A);
  if (keysym >= XK_0 && keysym <= XK_9) return 0x30 + (keysym - XK_0);
  if (keysym >= XK_F1 && keysym <= XK_F24) return 0x70 + (keysym - XK_F1);
  for (const NamedKey& key : kNamedKeys)
    if (key.keysym == keysym) return key.vk;
  return 0;
}

// Bits other than the four tested drop out: 0x4006 (no-repeat, Shift, Control) yields just the
// Shift and Control masks.
uint16_t x_modifier_mask(uint32_t modifiers) {
  uint16_t mask = 0;
  if (modifiers & kModShift) mask |= XCB_MOD_MASK_SHIFT;
  if (modifiers & kModControl) mask |= XCB_MOD_MASK_CONTROL;
  if (modifiers & kModAlt) mask |= XCB_MOD_MASK_1;
  if (modifiers & kModWin) mask |= XCB_MOD_MASK_4;
  return mask;
}

}  // namespace platform::x11
