#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/x11/keyboard_map.h"
#include "platform/x11/x11_connection.h"

namespace platform::x11 {

// Where a taken-over hotkey is reported: called on the takeover thread with the hotkey
// id; answers false when the report could not be queued.
using TakeoverTarget = std::function<bool(int32_t hotkey_id)>;

// One taken-over hotkey, owned by the takeover thread.
struct TakeoverEntry {
  uint64_t request_id = 0;
  int32_t hotkey_id = 0;
  TakeoverTarget target;
  uint32_t virtual_key = 0;
  uint32_t modifiers = 0;  // Alt, Ctrl, Shift, Win bits, without no-repeat
  bool repeat = false;
  bool latched = false;  // between the accepted press and its release
};

// One add or remove, handed to the takeover thread while the caller waits for it.
struct TakeoverRequest {
  enum Kind : uint32_t { Add = 0, Remove = 1 };
  Kind kind = Add;
  uint64_t request_id = 0;
  uint16_t virtual_key = 0;
  uint32_t modifiers = 0;
  bool repeat = false;
  int32_t hotkey_id = 0;
  TakeoverTarget target;
  bool done = false;  // guarded by the thread state's mutex
  bool ok = false;
  std::atomic<bool> list_empty{false};
  int error = 0;  // ENOMEM when the add ran out of memory
};

// Hotkeys that another X client already grabbed. A thread of its own, with its own
// display connection, reads XInput2's raw key events (which the server delivers whatever
// grab is active), recognises the taken-over combinations itself and reports each
// accepted press to its target. The X server gives no unprivileged client a way to keep
// those keys from the client that holds the grab: this observes them, it cannot swallow
// them. Its own injected input is the masking key, an unmapped keycode that no entry can
// match.
//
// Errors are errno values: EINVAL for an invalid add, ECANCELED when the thread ended
// before answering, ENOMEM, or the connection's errors when the thread cannot start.
class TakeoverMgr {
 public:
  static TakeoverMgr& instance();
  ~TakeoverMgr();

  // The request id (never 0), or 0 with `error` set. Starts the thread on first need.
  uint64_t add(uint32_t virtual_key, uint32_t modifiers, bool repeat, int32_t hotkey_id, TakeoverTarget target,
               int& error);
  // Removes the entry; the thread ends when its list is empty afterwards.
  void remove(uint64_t request_id);
  void stop();
  // True while a takeover thread exists and has not ended.
  bool thread_running();

 private:
  struct ThreadState {
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    bool exited = false;
    bool started = false;
    bool quit = false;
    int start_error = 0;
    std::shared_ptr<X11Connection> conn;
    xcb_window_t window = 0;
    xcb_atom_t wake_atom = 0;
    std::deque<TakeoverRequest*> requests;
    // Owned by the thread.
    std::vector<TakeoverEntry> entries;
    KeyboardMap keymap;
    KeysDown keys_down;
    uint8_t masking_key = 0;
  };

  TakeoverMgr() = default;
  bool start_thread_locked(int& error);
  void stop_locked();
  bool send(TakeoverRequest& request, int& error);
  static void thread_body(const std::shared_ptr<ThreadState>& state);
  static void handle_requests(ThreadState& state);
  static void on_raw_key(ThreadState& state, const RawKeyEvent& event);

  std::mutex mutex_;
  uint64_t last_request_id_ = 0;
  std::thread thread_;
  std::shared_ptr<ThreadState> state_;
};

}  // namespace platform::x11
