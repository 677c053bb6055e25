/*
 * Answers where the pointer is, which monitors exist and which part of the desktop is usable, as
 * rectangles in root window coordinates. The functions that take a connection ask the server on
 * each call and keep nothing, while nearest and clip only calculate on rectangles already fetched.
 */
#include "platform/x11/desktop_geometry.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace platform::x11 {
namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Distance from v to the nearest pixel of the range, whose last one is lo + len - 1. For lo 0 and
// len 1920, v 1919 gives 0, 1920 gives 1 and -5 gives 5.
int64_t axis_distance(int64_t v, int64_t lo, int64_t len) {
  if (v < lo) return lo - v;
  if (v >= lo + len) return v - (lo + len - 1);
  return 0;
}

// `count` is an upper limit, so the result can be shorter. A missing property has format 0 and
// gives nullopt.
std::optional<std::vector<uint32_t>> cardinals(X11Connection& conn, const char* name, uint32_t count) {
  xcb_connection_t* c = conn.conn();
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, conn.root(), conn.atom(name), XCB_ATOM_CARDINAL, 0, count),
                             nullptr),
      &std::free);
  if (!reply || reply->format != 32) return std::nullopt;
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  return std::vector<uint32_t>(v, v + xcb_get_property_value_length(reply.get()) / 4);
}

}  // namespace

std::optional<std::pair<int32_t, int32_t>> pointer_position(X11Connection& conn) {
  xcb_connection_t* c = conn.conn();
  Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(c, xcb_query_pointer(c, conn.root()), nullptr),
                                         &std::free);
  if (!reply) return std::nullopt;
  return std::pair<int32_t, int32_t>{reply->root_x, reply->root_y};
}

std::vector<Rect> monitors(X11Connection& conn) {
  xcb_connection_t* c = conn.conn();
  std::vector<Rect> out;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr && randr->present) {
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn.root(), 1), nullptr), &std::free);
    if (reply) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const Rect r{it.data->x, it.data->y, it.data->width, it.data->height};
        if (r.width <= 0 || r.height <= 0) continue;
        // The primary monitor goes first, which also makes nearest prefer it when distances are
        // equal.
        if (it.data->primary) out.insert(out.begin(), r);
        else out.push_back(r);
      }
    }
  }
  // Without RandR, or without a usable monitor in its answer, the whole screen counts as one
  // monitor.
  if (out.empty()) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (; it.rem; xcb_screen_next(&it))
      if (it.data->root == conn.root()) out.push_back({0, 0, it.data->width_in_pixels, it.data->height_in_pixels});
  }
  return out;
}

// A point inside a rectangle has distance 0. Ties keep the earlier entry, and an empty list gives
// a default Rect.
Rect nearest(const std::vector<Rect>& list, int32_t x, int32_t y) {
  Rect best;
  int64_t best_distance = INT64_MAX;
  for (const Rect& r : list) {
    const int64_t dx = axis_distance(x, r.x, r.width), dy = axis_distance(y, r.y, r.height);
    const int64_t d = dx * dx + dy * dy;
    if (d < best_distance) {
      best_distance = d;
      best = r;
    }
  }
  return best;
}

std::optional<Rect> published_work_area(X11Connection& conn) {
  uint32_t desktop = 0;
  if (auto current = cardinals(conn, "_NET_CURRENT_DESKTOP", 1); current && !current->empty()) desktop = (*current)[0];
  // The property holds x, y, width and height for each desktop. Desktop 2 needs 12 values and uses
  // those at 8 to 11; if fewer are published, the first desktop's area serves instead.
  auto areas = cardinals(conn, "_NET_WORKAREA", 4 * (desktop + 1));
  if (!areas || areas->size() < 4) return std::nullopt;
  if (areas->size() < 4 * (size_t{desktop} + 1)) desktop = 0;
  const uint32_t* a = areas->data() + 4 * desktop;
  if (a[2] == 0 || a[3] == 0) return std::nullopt;
  return Rect{static_cast<int32_t>(a[0]), static_cast<int32_t>(a[1]), static_cast<int32_t>(a[2]),
              static_cast<int32_t>(a[3])};
}

Rect clip(const Rect& monitor, const std::optional<Rect>& work) {
  if (!work) return monitor;
  const int32_t left = std::max(monitor.x, work->x), top = std::max(monitor.y, work->y);
  const int32_t right = std::min(monitor.x + monitor.width, work->x + work->width);
  const int32_t bottom = std::min(monitor.y + monitor.height, work->y + work->height);
  // A work area that misses this monitor would leave nothing, so the whole monitor is returned.
  // Otherwise monitor 0,0 1920x1080 with work area 0,30 3840x1050 gives 0,30 1920x1050.
  if (right <= left || bottom <= top) return monitor;
  return {left, top, right - left, bottom - top};
}

}  // namespace platform::x11
