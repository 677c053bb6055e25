#pragma once

#include <cstdint>
#include <optional>

#include "platform/freedesktop/accessibility_bus.h"

// Where the text caret of the application in front stands, from the accessibility bus.
// The answer is the caret's cell: x at the caret, y at its bottom edge.
namespace CaretLocator {

struct CaretInfo {
  int32_t x = -1;
  int32_t y = -1;
  int32_t width = 0;
  int32_t height = 0;
  bool valid = false;
  const char* source = "none";
};

// A caret 1 to 300 pixels high and at most 100 wide (compared unsigned: negatives fail).
bool plausible(int32_t width, int32_t height);
// (x, y) within 64 pixels of the screen (left, top, width, height).
bool on_screen(int32_t x, int32_t y, int32_t left, int32_t top, int32_t width, int32_t height);
// The caret from the cells beside it: the cell after the caret gives its left edge, else
// the cell before it its right edge; 2 pixels wide, `height` high, y at the bottom.
// Nothing when neither cell gives a plausible caret.
std::optional<CaretInfo> from_cells(const platform::freedesktop::AccessibilityBus::CaretCells& cells);

// The lookup for the window in front; the empty result when there is none, it is
// minimised, or it exposes no caret on the screen. Keeps per-thread state.
CaretInfo locate();

}  // namespace CaretLocator
