#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/clipboard_selection.h"
#include "platform/x11/keyboard_map.h"
#include "platform/x11/x11_connection.h"

namespace platform::x11 {

// One event for the script thread, queued by the desktop-service thread, the takeover
// thread or the icon worker: a hotkey fired (id = hotkey id), a lone Alt went down or up
// (id = watch id), or finished icon jobs wait for delivery.
struct DesktopEvent {
  enum class Kind : uint8_t { Hotkey, Alt, IconResults };
  Kind kind = Kind::Hotkey;
  int32_t id = 0;
  bool pressed = false;
};

// The X error code of a grab that another client already holds.
inline constexpr int kBadAccess = 10;

// The desktop-service thread: a display connection of its own with an unmapped window,
// started on first need. It owns the passive key grabs of the hotkeys and the raw-key
// watch on Alt, and turns what the server reports into plain DesktopEvent records that
// the script thread takes in its per-frame pump. Requests (grabs, the watch) are made
// synchronously on the caller's thread over the same connection; the service thread only
// reads events and answers other clients' clipboard requests. One instance per process, stopped at exit.
class DesktopService {
 public:
  static DesktopService& instance();
  ~DesktopService();

  // Starts the thread unless it runs. 0, or the errno of the failed connection (EINVAL
  // without DISPLAY); the next call tries again.
  int ensure_started();
  bool running();

  // Grabs the key of virtual key `vk` with hotkey `modifiers` under every combination of
  // the lock modifiers. 0, the X error code of the refused grab (kBadAccess when another
  // client holds it; the masks already grabbed are released again), or EINVAL when the
  // layout has no key for `vk`. Without kModNoRepeat every press fires; with it a press
  // while the key is still down is dropped.
  int grab_hotkey(int32_t id, uint32_t vk, uint32_t modifiers);
  void ungrab_hotkey(int32_t id);

  // Watches raw key events for a lone Alt, queued under `watch_id`; with `mask_menu` a
  // lone Alt press that lands on another process's active window is followed by a tap of
  // the masking key, so that window's menu does not open. 0 or the errno/X error code.
  int watch_alt(int32_t watch_id, bool mask_menu);
  void unwatch_alt();

  // The virtual key that types `c` in the current layout, 0 when none (or no display).
  uint32_t virtual_key_for_character(char c);
  // The hotkey modifier bits of the keys down now (0 without a display).
  uint32_t modifiers_down();
  // Sends modifier + key (keysyms) through XTest. Answers how many of the four key events
  // the server took (0 when the layout lacks either key or there is no display); `error`
  // is the X error code of a refused one.
  int send_chord(uint32_t modifier_keysym, uint32_t keysym, int& error);
  // Whether the client of `window` still handles events: a _NET_WM_PING answered within
  // `timeout`, or, for a client that does not take pings, a round trip to the server.
  bool ping(xcb_window_t window, std::chrono::milliseconds timeout);
  // The masking key of the current layout (0 when none or no display).
  uint8_t masking_keycode();

  // The CLIPBOARD selection served by the service thread, and the service's connection;
  // null while the service does not run.
  std::shared_ptr<ClipboardSelection> clipboard();
  std::shared_ptr<X11Connection> connection();

  // Any thread. False when the service is not running.
  bool post(const DesktopEvent& event);
  // Takes at most `max` queued events, oldest first.
  std::vector<DesktopEvent> take(size_t max);

  // Ends the thread and closes the connection; grabs and the watch go with it. Content we
  // own on the clipboard is first handed to a clipboard manager, when one runs.
  void stop();

  // How long the hand-over to a clipboard manager may hold up the stop.
  static constexpr std::chrono::milliseconds kHandOverWait{2000};

 private:
  struct Grab {
    int32_t id;
    uint8_t keycode;
    uint16_t mask;
    std::vector<uint16_t> locks;  // the lock-modifier combinations grabbed with it
    bool no_repeat;
    bool down;
  };
  DesktopService() = default;
  void run(std::shared_ptr<X11Connection> conn, std::shared_ptr<ClipboardSelection> clipboard);
  void on_key(uint8_t keycode, uint16_t state, bool press);
  void on_raw_key(const RawKeyEvent& event);
  void stop_locked(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;  // everything below but the queue
  std::shared_ptr<X11Connection> conn_;
  std::shared_ptr<ClipboardSelection> clipboard_;
  xcb_window_t window_ = 0;
  xcb_atom_t wake_atom_ = 0;
  xcb_atom_t protocols_atom_ = 0;
  xcb_atom_t ping_atom_ = 0;
  uint32_t ping_token_ = 0;
  uint32_t pong_token_ = 0;  // the last ping answered
  std::condition_variable pong_;
  bool stopping_ = false;
  bool ended_ = false;
  std::thread thread_;
  pid_t thread_id_ = 0;  // the service thread's, once it runs
  KeyboardMap keymap_;
  std::vector<Grab> grabs_;
  int32_t watch_id_ = 0;
  bool mask_menu_ = true;
  int key_state_ = 0;  // 0 idle, 1 lone Alt down (reported), 2 Alt down in a chord
  KeysDown keys_down_;

  std::mutex queue_mutex_;
  std::deque<DesktopEvent> queue_;
  bool accepting_ = false;  // guarded by queue_mutex_
};

}  // namespace platform::x11
