#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/x11/desktop_geometry.h"

// The clipboard module's questions about the desktop: the pointer, the screen, the work
// areas, held modifiers, the paste chord and the application behind the clipboard.
// Script thread only; each answers zeros, false or nothing when the display is missing.
namespace DesktopQueries {

struct SourceApp {
  std::string path;
  std::string name;
  bool guessed = false;
};

std::pair<int32_t, int32_t> cursor_position();
platform::x11::Rect primary_screen();
platform::x11::Rect work_area();
platform::x11::Rect work_area_at(int32_t x, int32_t y);
bool modifiers_down();
// Presses modifier + key and releases both (keysyms); false, with a debug line, unless
// all four key events were taken.
bool send_key_chord(uint32_t modifier_keysym, uint32_t keysym);
// Control+V to whatever has the focus.
bool send_paste();
std::optional<SourceApp> source_app();
// The display name of an executable: its file name without the last extension, unless
// that would leave nothing (a name that begins with a dot).
std::string display_name(const std::string& path);

}  // namespace DesktopQueries
