#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/x11/x11_connection.h"

// Where things are on the X desktop: the pointer, the monitors (RandR), the primary
// screen and the work areas the window manager reserves room around (_NET_WORKAREA).
namespace platform::x11 {

struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

std::optional<std::pair<int32_t, int32_t>> pointer_position(X11Connection& conn);
// The active monitors' rectangles, the primary one first; the root window's size when
// RandR reports none.
std::vector<Rect> monitors(X11Connection& conn);
// The rectangle of the monitor nearest to (x, y) (distance 0 inside it).
Rect nearest(const std::vector<Rect>& monitors, int32_t x, int32_t y);
// The work area of the current desktop, when the window manager publishes one.
std::optional<Rect> published_work_area(X11Connection& conn);
// The part of `monitor` inside `work` (the monitor itself when they do not meet).
Rect clip(const Rect& monitor, const std::optional<Rect>& work);

}  // namespace platform::x11
