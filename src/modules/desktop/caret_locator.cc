/*
 * Locates the text caret of the active window. The X11 connection supplies the window and its
 * process id, the accessibility bus supplies the cells beside the caret, and from_cells turns them
 * into a rectangle that must lie near the screen. A step that finds nothing ends the lookup with
 * an invalid CaretInfo.
 */
#include "modules/desktop/caret_locator.h"

#include <memory>

#include "platform/x11/desktop_service.h"

namespace CaretLocator {
namespace {

using platform::freedesktop::AccessibilityBus;
using platform::freedesktop::CaretCell;
using platform::x11::DesktopService;

// Carets a little off the screen still count: their applications round positions.
constexpr int32_t kScreenMargin = 64;
constexpr int32_t kCaretWidth = 2;

std::optional<CaretInfo> candidate(int32_t x, const CaretCell& cell) {
  if (!plausible(kCaretWidth, cell.height)) return std::nullopt;
  return CaretInfo{x, cell.y + cell.height, kCaretWidth, cell.height, true, "atspi"};
}

}  // namespace

bool plausible(int32_t width, int32_t height) {
  // Subtracting 1 as unsigned makes height 0 wrap to 4294967295 and fail, while 300 becomes 299
  // and passes. A width of 0 is accepted.
  return static_cast<uint32_t>(height) - 1 < 300 && static_cast<uint32_t>(width) <= 100;
}

bool on_screen(int32_t x, int32_t y, int32_t left, int32_t top, int32_t width, int32_t height) {
  // The sums are 64-bit so that extreme coordinates cannot overflow. Both ends are inclusive: a
  // screen 1920 wide at 0 accepts x from -64 to 1984.
  const int64_t right = int64_t{left} + width;
  const int64_t bottom = int64_t{top} + height;
  return x >= int64_t{left} - kScreenMargin && x <= right + kScreenMargin && y >= int64_t{top} - kScreenMargin &&
         y <= bottom + kScreenMargin;
}

// A cell before the caret at x 100, y 50, 8 wide and 16 high gives x 108 and y 66. An implausible
// cell after the caret falls through to this case.
std::optional<CaretInfo> from_cells(const AccessibilityBus::CaretCells& cells) {
  if (cells.after && plausible(cells.after->width, cells.after->height))
    if (auto c = candidate(cells.after->x, *cells.after)) return c;
  if (cells.before && plausible(cells.before->width, cells.before->height))
    if (auto c = candidate(cells.before->x + cells.before->width, *cells.before)) return c;
  return std::nullopt;
}

CaretInfo locate() {
  // The service must have started before its connection is asked for.
  if (DesktopService::instance().ensure_started() != 0) return {};
  std::shared_ptr<platform::x11::X11Connection> conn = DesktopService::instance().connection();
  if (!conn) return {};
  const xcb_window_t front = conn->active_window();
  if (front == 0 || !conn->window_exists(front) || conn->is_minimised(front)) return {};
  // Kept for the thread's life, like the bus connection inside it.
  thread_local AccessibilityBus bus;
  const std::optional<AccessibilityBus::CaretCells> cells = bus.caret(conn->window_pid(front));
  if (!cells) return {};
  const std::optional<CaretInfo> caret = from_cells(*cells);
  if (!caret) return {};
  const auto [width, height] = conn->root_size();
  if (!on_screen(caret->x, caret->y, 0, 0, width, height)) return {};
  return *caret;
}

}  // namespace CaretLocator
