#include "modules/desktop/clipboard_paste.h"

#include <unistd.h>
#include <X11/keysym.h>

#include <chrono>
#include <memory>
#include <thread>

#include "diagnostics/engine_logger.h"
#include "modules/desktop/desktop_queries.h"
#include "platform/x11/desktop_service.h"

namespace ClipboardPaste {
namespace {

using namespace std::chrono_literals;
using platform::x11::DesktopService;
using platform::x11::X11Connection;

// A target that does not answer a ping within this long is taken as hung, and this is how
// long the window manager's activation of a window (which it does asynchronously) is
// watched for. A quarter second rather than a bare 50 ms: a target that is only slow on a
// busy desktop is still served, and a hung one costs the script thread at most two pings
// and two watches.
constexpr auto kPingTimeout = 250ms;
constexpr auto kActivationWait = 250ms;
constexpr auto kActivationPoll = 5ms;

struct Capture {
  xcb_window_t window = 0;
  uint32_t pid = 0;
  xcb_window_t focus = 0;  // 0 when the focus was outside the window
};
Capture captured;

std::shared_ptr<X11Connection> connection() {
  if (DesktopService::instance().ensure_started() != 0) return nullptr;
  return DesktopService::instance().connection();
}

// Asks for `window` to come to the front and watches, for a short bounded time, whether
// the window manager has done it.
bool activate(X11Connection& conn, xcb_window_t window) {
  const auto deadline = std::chrono::steady_clock::now() + kActivationWait;
  if (!conn.request_activation(window)) return false;
  for (;;) {
    if (conn.active_window() == window) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kActivationPoll);
  }
}

// Brings the captured window to the front. When the first request does not take, a window
// in front that belongs to another application must answer a ping before the request is
// repeated, so a hung application is not waited for.
void bring_to_front(X11Connection& conn, xcb_window_t window) {
  if (activate(conn, window)) return;
  const xcb_window_t front = conn.active_window();
  const uint32_t front_pid = conn.window_pid(front);
  if (front == 0 || front_pid == 0 || front_pid == static_cast<uint32_t>(::getpid())) {
    activate(conn, window);
    return;
  }
  DesktopService::instance().ping(front, kPingTimeout);
  activate(conn, window);
}

}  // namespace

bool capture_active_window() {
  auto conn = connection();
  if (!conn) return false;
  const xcb_window_t front = conn->active_window();
  if (front == 0) return false;
  const uint32_t pid = conn->window_pid(front);
  if (pid == 0) return false;
  if (pid == static_cast<uint32_t>(::getpid())) return captured.window != 0 && conn->window_exists(captured.window);
  const xcb_window_t focus = conn->input_focus();
  captured = {front, pid, focus != 0 && conn->is_within(focus, front) ? focus : 0};
  return true;
}

bool paste_to_active_window() {
  auto conn = connection();
  if (!conn || captured.window == 0) return false;
  if (!conn->window_exists(captured.window) || conn->window_pid(captured.window) != captured.pid) return false;

  if (conn->active_window() == captured.window) {
    const xcb_window_t focus = conn->input_focus();
    if (focus != 0 && conn->is_within(focus, captured.window)) {
      engine_log()->debug("[ClipboardPaste] keeping target focus; sending Shift+Insert");
      return DesktopQueries::send_key_chord(XK_Shift_L, XK_Insert);
    }
    engine_log()->debug("[ClipboardPaste] live focus is outside the captured target");
    return false;
  }

  bring_to_front(*conn, captured.window);
  if (conn->active_window() != captured.window) return false;

  if (captured.focus != 0) {
    if (!conn->window_exists(captured.focus) || conn->window_pid(captured.focus) != captured.pid) return false;
    if (!DesktopService::instance().ping(captured.window, kPingTimeout)) return false;
    if (!conn->set_input_focus(captured.focus) || conn->input_focus() != captured.focus) return false;
    if (conn->active_window() != captured.window) return false;
  }
  return DesktopQueries::send_key_chord(XK_Control_L, XK_v);
}

}  // namespace ClipboardPaste
