/*
 * Runs one background thread on its own X connection and turns key grabs, raw Alt presses and ping
 * answers into queued events or waking waiters. Callers pass through ensure_started, then make
 * grabs, watches and pings on their own threads, while run reads events and hands them to on_key,
 * on_raw_key or the clipboard object. mutex_ guards the connection, keymap, grabs and watch;
 * queue_mutex_ guards just the event queue and is the inner lock when both are held. stop_locked
 * takes thread and connection down, and a later ensure_started builds new ones.
 */
#include "platform/x11/desktop_service.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/plim_thread.h"
#include "platform/x11/virtual_keys.h"

namespace platform::x11 {
namespace {

// The bits of a key event's state that take part in matching a grab.
constexpr uint16_t kMatchedState =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

}  // namespace

DesktopService& DesktopService::instance() {
  static DesktopService service;
  return service;
}

DesktopService::~DesktopService() { stop(); }

// Connection and window are made in locals and published to the members once both exist, so a
// failed attempt leaves nothing half built.
int DesktopService::ensure_started() {
  std::unique_lock lock(mutex_);
  if (conn_ && !ended_ && !conn_->broken()) return 0;
  // A thread whose connection broke has ended; its grabs went with the connection.
  if (thread_.joinable()) stop_locked(lock);

  int error = 0;
  std::shared_ptr<X11Connection> conn = X11Connection::open(error);
  if (!conn) return error;
  const xcb_window_t window = conn->create_hidden_window("SornClipboardHotkeyWindow");
  if (window == 0) return conn->broken() ? EIO : ENOMEM;
  wake_atom_ = conn->atom("SORN_DESKTOP_SERVICE_WAKE");
  protocols_atom_ = conn->atom("WM_PROTOCOLS");
  ping_atom_ = conn->atom("_NET_WM_PING");
  // Without this the server sends a release before each repeated press; on_key would clear down
  // each time, and a no_repeat hotkey would fire throughout a long press.
  conn->use_detectable_autorepeat();
  keymap_ = conn->keyboard_map();
  auto clipboard = std::make_shared<ClipboardSelection>(conn, window);
  conn_ = conn;
  clipboard_ = clipboard;
  window_ = window;
  stopping_ = false;
  ended_ = false;
  {
    std::lock_guard queue_lock(queue_mutex_);
    accepting_ = true;
  }
  // run starts by locking mutex_, still held here, so it reads no event before ensure_started is
  // done. The captured references keep both objects alive after stop_locked empties the members.
  thread_ = plim::start_thread([this, conn, clipboard] { run(conn, clipboard); });
  return 0;
}

bool DesktopService::running() {
  std::lock_guard lock(mutex_);
  return conn_ && !ended_;
}

void DesktopService::run(std::shared_ptr<X11Connection> conn, std::shared_ptr<ClipboardSelection> clipboard) {
  {
    std::lock_guard lock(mutex_);
    thread_id_ = ::gettid();
  }
  for (;;) {
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_wait_for_event(conn->conn()), &std::free);
    if (!event) break;  // the connection broke
    // The top bit marks events made with SendEvent, as ping answers are: client message type 33
    // arrives as 161, and 161 & 0x7f is 33 again.
    switch (event->response_type & 0x7f) {
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
        on_key(key->detail, key->state, (event->response_type & 0x7f) == XCB_KEY_PRESS);
        break;
      }
      case XCB_CLIENT_MESSAGE: {
        const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // A client answers our ping by sending it back to the root window.
        if (message->type == protocols_atom_ && message->format == 32 && message->window == conn->root() &&
            message->data.data32[0] == ping_atom_) {
          pong_token_ = message->data.data32[1];
          pong_.notify_all();
        }
        break;
      }
      case XCB_MAPPING_NOTIFY: {
        KeyboardMap fresh = conn->keyboard_map();
        std::lock_guard lock(mutex_);
        // An empty snapshot would make every key lookup give 0, so the previous keymap stays.
        if (!fresh.empty()) keymap_ = std::move(fresh);
        break;
      }
      default:
        if (clipboard->handle_event(event.get())) break;
        if (auto raw = conn->raw_key_event(event.get())) on_raw_key(*raw);
        break;
    }
  }
  std::lock_guard lock(mutex_);
  // From here connection() and clipboard() answer null and new grabs fail with EIO, until
  // ensure_started joins this thread and starts another.
  ended_ = true;
}

// Picks the hotkey under mutex_ and posts it after unlocking. fire stays 0 when no grab matched or
// a repeat was dropped, so ids must be nonzero.
void DesktopService::on_key(uint8_t keycode, uint16_t state, bool press) {
  int32_t fire = 0;
  {
    std::lock_guard lock(mutex_);
    // Lock bits are stripped: Ctrl with Num_Lock on Mod2 gives state 0x14, and 0x14 & 0x4D leaves
    // 0x04, the mask stored for a plain Ctrl hotkey.
    const uint16_t mask = state & kMatchedState;
    for (Grab& grab : grabs_) {
      if (grab.keycode != keycode) continue;
      if (!press) {
        // The mask is not compared on release, since Ctrl may be let go before the key; down would
        // then stay set and the next press would pass for a repeat.
        grab.down = false;
        continue;
      }
      if (grab.mask != mask) continue;
      const bool repeat = grab.down;
      grab.down = true;
      if (!repeat || !grab.no_repeat) fire = grab.id;
      break;
    }
  }
  if (fire) post({DesktopEvent::Kind::Hotkey, fire, true});
}

// Steps key_state_ from 0 to 1 for a lone Alt press, which is queued, or to 2 when Ctrl, Shift or
// Win is held, which is not. A release returns it to 0 and is queued just when it was 1, so an
// unreported press has no reported release.
void DesktopService::on_raw_key(const RawKeyEvent& event) {
  std::shared_ptr<X11Connection> conn;
  uint8_t masking_key = 0;
  DesktopEvent report{DesktopEvent::Kind::Alt, 0, event.press};
  {
    std::lock_guard lock(mutex_);
    // Recorded before the Alt test, because the chord check below needs the other modifiers too.
    keys_down_.set(event.keycode, event.press);
    if (watch_id_ == 0 || !keymap_.is_alt(event.keycode)) return;
    report.id = watch_id_;
    if (!event.press) {
      const int was = std::exchange(key_state_, 0);
      if (was != 1) return;
    } else {
      if (key_state_ != 0) return;  // Alt held down: the key repeats
      if (keymap_.modifiers_down(keys_down_) & (kModControl | kModShift | kModWin)) {
        key_state_ = 2;
        return;
      }
      key_state_ = 1;
      if (mask_menu_) {
        conn = conn_;
        masking_key = keymap_.unmapped_keycode();
      }
    }
  }
  // Done with mutex_ free; the copied pointer keeps the connection alive if a stop runs meanwhile.
  if (conn && masking_key) {
    const uint32_t pid = conn->active_window_pid();
    if (pid != 0 && pid != static_cast<uint32_t>(getpid())) conn->tap_key(masking_key);
  }
  post(report);
}

// A passive grab matches one exact modifier state, hence one grab per lock combination: Ctrl (4)
// with Lock (2) and Num_Lock on 16 takes masks 4, 6, 20 and 22.
int DesktopService::grab_hotkey(int32_t id, uint32_t vk, uint32_t modifiers) {
  std::lock_guard lock(mutex_);
  if (!conn_ || ended_) return EIO;
  const uint8_t keycode = keymap_.keycode_for_virtual_key(vk);
  if (keycode == 0) return EINVAL;
  const uint16_t mask = x_modifier_mask(modifiers);
  xcb_connection_t* c = conn_->conn();
  std::vector<uint16_t> grabbed;
  for (uint16_t locks : keymap_.lock_mask_combinations()) {
    std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(
        xcb_request_check(c, xcb_grab_key_checked(c, 1, conn_->root(), mask | locks, keycode, XCB_GRAB_MODE_ASYNC,
                                                  XCB_GRAB_MODE_ASYNC)),
        &std::free);
    // A null error can also mean that the connection failed, so broken() is tested as well.
    if (error || conn_->broken()) {
      for (uint16_t undo : grabbed) xcb_ungrab_key(c, keycode, conn_->root(), mask | undo);
      xcb_flush(c);
      return error ? error->error_code : EIO;
    }
    grabbed.push_back(locks);
  }
  grabs_.push_back({id, keycode, mask, std::move(grabbed), (modifiers & kModNoRepeat) != 0, false});
  return 0;
}

void DesktopService::ungrab_hotkey(int32_t id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(grabs_.begin(), grabs_.end(), [id](const Grab& g) { return g.id == id; });
  if (it == grabs_.end()) return;
  if (conn_ && !ended_) {
    // Uses the keycode and lock masks stored at grab time, because keymap_ may have been replaced
    // since.
    for (uint16_t locks : it->locks) xcb_ungrab_key(conn_->conn(), it->keycode, conn_->root(), it->mask | locks);
    xcb_flush(conn_->conn());
  }
  grabs_.erase(it);
}

int DesktopService::watch_alt(int32_t watch_id, bool mask_menu) {
  std::lock_guard lock(mutex_);
  if (!conn_ || ended_) return EIO;
  if (const int error = conn_->select_raw_keys(true)) return error;
  // Taken after raw events are selected, so a key change in between is in the snapshot or still
  // comes as an event.
  keys_down_ = conn_->keys_down();
  watch_id_ = watch_id;
  mask_menu_ = mask_menu;
  key_state_ = 0;
  return 0;
}

void DesktopService::unwatch_alt() {
  std::lock_guard lock(mutex_);
  if (watch_id_ == 0) return;
  // Zero means no watch; raw events already on their way are then dropped by on_raw_key.
  watch_id_ = 0;
  mask_menu_ = true;
  key_state_ = 0;
  if (conn_ && !ended_) conn_->select_raw_keys(false);
}

uint32_t DesktopService::virtual_key_for_character(char c) {
  if (ensure_started() != 0) return 0;
  std::lock_guard lock(mutex_);
  return keymap_.virtual_key_for_character(c);
}

uint32_t DesktopService::modifiers_down() {
  if (ensure_started() != 0) return 0;
  std::shared_ptr<X11Connection> conn = connection();
  if (!conn) return 0;
  // keys_down_ follows raw events, which are selected just for the Alt watch, so the state is
  // asked for afresh.
  const KeysDown down = conn->keys_down();
  std::lock_guard lock(mutex_);
  return keymap_.modifiers_down(down);
}

int DesktopService::send_chord(uint32_t modifier_keysym, uint32_t keysym, int& error) {
  error = 0;
  if (ensure_started() != 0) return 0;
  std::shared_ptr<X11Connection> conn;
  uint8_t modifier = 0, key = 0;
  {
    std::lock_guard lock(mutex_);
    conn = conn_;
    modifier = keymap_.keycode_of_keysym(modifier_keysym);
    key = keymap_.keycode_of_keysym(keysym);
  }
  return conn ? conn->send_chord(modifier, key, error) : 0;
}

// Sends a token and sleeps until run records the same token coming back. It must not be called on
// the service thread, which would be waiting for itself.
bool DesktopService::ping(xcb_window_t window, std::chrono::milliseconds timeout) {
  if (ensure_started() != 0) return false;
  std::shared_ptr<X11Connection> conn = connection();
  if (!conn) return false;
  if (!conn->supports_ping(window)) return conn->window_exists(window);  // a round trip stands in
  uint32_t token = 0;
  {
    std::lock_guard lock(mutex_);
    token = ++ping_token_;
    // pong_token_ starts at 0, so token 0 would look answered at once; after 0xFFFFFFFF the
    // counter wraps to 0 and this makes it 1.
    if (token == 0) token = ++ping_token_;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Answers are sent to the root window and reach clients that select substructure events there.
  conn->watch_root_substructure(true);
  bool answered = false;
  if (conn->send_ping(window, token)) {
    std::unique_lock lock(mutex_);
    // Waiting releases mutex_ so that run can store the answer; comparing tokens ignores a late
    // reply to an earlier ping.
    pong_.wait_until(lock, deadline, [&] { return pong_token_ == token || ended_; });
    answered = pong_token_ == token;
  }
  conn->watch_root_substructure(false);
  return answered;
}

uint8_t DesktopService::masking_keycode() {
  std::lock_guard lock(mutex_);
  return keymap_.unmapped_keycode();
}

std::shared_ptr<ClipboardSelection> DesktopService::clipboard() {
  std::lock_guard lock(mutex_);
  return ended_ ? nullptr : clipboard_;
}

// The caller gets a shared reference, which stays valid if the service stops right after the
// unlock.
std::shared_ptr<X11Connection> DesktopService::connection() {
  std::lock_guard lock(mutex_);
  return ended_ ? nullptr : conn_;
}

// Events are refused after stop_locked has cleared the queue, so none carries over into the next
// start.
bool DesktopService::post(const DesktopEvent& event) {
  std::lock_guard lock(queue_mutex_);
  if (!accepting_) return false;
  queue_.push_back(event);
  return true;
}

std::vector<DesktopEvent> DesktopService::take(size_t max) {
  std::lock_guard lock(queue_mutex_);
  const size_t n = std::min(max, queue_.size());
  std::vector<DesktopEvent> out(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

void DesktopService::stop() {
  // The service thread serves the manager's reads meanwhile, so it must still run.
  if (std::shared_ptr<ClipboardSelection> selection = clipboard()) selection->hand_over(kHandOverWait);
  std::unique_lock lock(mutex_);
  stop_locked(lock);
}

// Expects the lock held and returns with it held, but drops it for the join: run needs mutex_ to
// see stopping_, and joining under the lock would deadlock. Connection and thread are moved out
// first, so a second caller finds nothing to join.
void DesktopService::stop_locked(std::unique_lock<std::mutex>& lock) {
  {
    std::lock_guard queue_lock(queue_mutex_);
    accepting_ = false;
    queue_.clear();
  }
  std::shared_ptr<X11Connection> conn = std::move(conn_);
  clipboard_.reset();
  std::thread thread = std::move(thread_);
  stopping_ = true;
  grabs_.clear();
  watch_id_ = 0;
  mask_menu_ = true;
  key_state_ = 0;
  const xcb_window_t window = window_;
  const xcb_atom_t wake = wake_atom_;
  lock.unlock();
  // run blocks in xcb_wait_for_event; this client message makes it return and check stopping_.
  if (conn && thread.joinable()) conn->send_wake(window, wake);
  if (thread.joinable()) thread.join();
  conn.reset();
  lock.lock();
  window_ = 0;
}

}  // namespace platform::x11
