#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/x11/keyboard_map.h"

namespace platform::x11 {

// One key event of XInput2's raw stream: every key of every keyboard, also while another
// client holds a grab, and also keys that this client injected itself.
struct RawKeyEvent {
  uint8_t keycode = 0;
  bool press = false;
};

// A connection of our own to the X server, on XCB: its errors come back per request, so
// nothing here touches Xlib's process-wide error handlers (which GTK owns in the same
// process). All members may be called from any thread; XCB serialises the connection.
class X11Connection {
 public:
  // Connects to $DISPLAY. On failure answers null and sets `error` to the errno of the
  // same meaning: EINVAL without a usable display name, ENOMEM, ENODEV for a missing
  // screen, else the errno the socket left (ECONNREFUSED when nothing listens).
  static std::unique_ptr<X11Connection> open(int& error);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  xcb_connection_t* conn() const { return conn_; }
  xcb_window_t root() const { return root_; }
  bool broken() const { return xcb_connection_has_error(conn_) != 0; }

  // An unmapped input-only window of this connection with the given class name, 0 on
  // failure.
  xcb_window_t create_hidden_window(const std::string& class_name);
  xcb_atom_t atom(const char* name);
  // Sends a client message to a window of this connection; the server hands it back to
  // this connection's event queue, which wakes a thread waiting there.
  void send_wake(xcb_window_t window, xcb_atom_t type);

  // The server's keyboard mapping now (empty on failure).
  KeyboardMap keyboard_map();
  // The keys down now.
  KeysDown keys_down();

  // XInput 2.2 (raw events that ignore grabs); answers false when the server lacks it.
  bool has_xinput2() const { return xinput_ok_; }
  // Selects (or deselects) raw key presses and releases of every master keyboard on the
  // root window. Answers 0 or the X error code.
  int select_raw_keys(bool on);
  // The raw key event in `event`, when it is one.
  std::optional<RawKeyEvent> raw_key_event(const xcb_generic_event_t* event) const;

  // Presses and releases `keycode` through XTest; false when the server refuses.
  bool tap_key(uint8_t keycode);
  // The process id of the client that made `window` (through X-Resource, else
  // _NET_WM_PID); 0 when it cannot be told.
  uint32_t window_pid(xcb_window_t window);
  // Presses `modifier` and `key` and releases them in reverse order through XTest. Answers
  // how many of the four events the server took (0 when XTest or a key is missing) and,
  // when one was refused, its X error code in `error`.
  int send_chord(uint8_t modifier, uint8_t key, int& error);
  // The process id behind the active window (through X-Resource, else _NET_WM_PID); 0
  // when there is no active window or its process cannot be told.
  uint32_t active_window_pid();

  // Whether a window manager that follows the EWMH runs (it publishes
  // _NET_SUPPORTING_WM_CHECK on the root window).
  bool has_ewmh_manager();
  // The window in front: _NET_ACTIVE_WINDOW, or the input focus where no window manager
  // publishes it; 0 when there is none.
  xcb_window_t active_window();
  // The window with the keyboard focus; 0 for none or the pointer root.
  xcb_window_t input_focus();
  // Whether the window manager shows `window` minimised (_NET_WM_STATE_HIDDEN).
  bool is_minimised(xcb_window_t window);
  // Whether `window` exists now.
  bool window_exists(xcb_window_t window);
  // Whether `window` is `ancestor` or lies inside it (a frame of the window manager
  // between them included).
  bool is_within(xcb_window_t window, xcb_window_t ancestor);
  // Asks the window manager to activate `window` as a pager would (without one: gives it
  // the focus and raises it). False when the request is refused.
  bool request_activation(xcb_window_t window);
  // Gives `window` the keyboard focus; false when the server refuses.
  bool set_input_focus(xcb_window_t window);
  // Whether the client of `window` answers _NET_WM_PING.
  bool supports_ping(xcb_window_t window);
  // Selects (or clears) the substructure notifications of the root window, through which
  // the answers to our pings arrive.
  void watch_root_substructure(bool on);
  // Sends a _NET_WM_PING carrying `token` to `window`.
  bool send_ping(xcb_window_t window, uint32_t token);
  // The root window's size.
  std::pair<int32_t, int32_t> root_size();
  // Asks the server to report key presses that repeat while a key is held as presses
  // only (no release in between); false when XKB is missing.
  bool use_detectable_autorepeat();

 private:
  explicit X11Connection(xcb_connection_t* conn, xcb_window_t root) : conn_(conn), root_(root) {}

  xcb_connection_t* conn_;
  xcb_window_t root_;
  uint8_t xinput_opcode_ = 0;
  bool xinput_ok_ = false;
};

}  // namespace platform::x11
