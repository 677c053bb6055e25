/*
 * Detects hotkeys from raw key events on a worker thread with its own X connection, calling each
 * entry's target there instead of grabbing keys. add and remove run under mutex_, queue a request
 * in the shared ThreadState, wake the worker and wait for its answer. The worker starts with the
 * first add and is stopped once its list is empty. It takes just the ThreadState mutex, so joining
 * it with mutex_ held cannot deadlock. Targets must not call back into add, remove or stop, which
 * would wait for the very thread they run on.
 */
#include "platform/x11/takeover_mgr.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "common/plim_thread.h"
#include "platform/x11/virtual_keys.h"

namespace platform::x11 {

TakeoverMgr& TakeoverMgr::instance() {
  static TakeoverMgr mgr;
  return mgr;
}

TakeoverMgr::~TakeoverMgr() { stop(); }

uint64_t TakeoverMgr::add(uint32_t virtual_key, uint32_t modifiers, bool repeat, int32_t hotkey_id,
                          TakeoverTarget target, int& error) {
  std::lock_guard lock(mutex_);
  error = 0;
  // At least one modifier is required, and values above kModKeys are refused. Id 0 is kept for
  // failure, and remove ignores it.
  if (virtual_key == 0 || modifiers < 1 || modifiers > kModKeys || hotkey_id == 0 || !target) {
    error = EINVAL;
    return 0;
  }
  if (!start_thread_locked(error)) return 0;
  TakeoverRequest request;
  request.kind = TakeoverRequest::Add;
  request.request_id = ++last_request_id_;
  request.virtual_key = static_cast<uint16_t>(virtual_key);
  request.modifiers = modifiers;
  request.repeat = repeat;
  request.hotkey_id = hotkey_id;
  request.target = std::move(target);
  const bool sent = send(request, error);
  if (!sent || request.list_empty.load(std::memory_order_acquire)) {
    const int kept = error;
    stop_locked();
    error = kept;
  }
  return sent ? request.request_id : 0;
}

// Returns after the worker has dropped the entry or ended, so the target is not called for this id
// afterwards. An unknown id changes nothing.
void TakeoverMgr::remove(uint64_t request_id) {
  std::lock_guard lock(mutex_);
  if (request_id == 0 || !state_) return;
  TakeoverRequest request;
  request.kind = TakeoverRequest::Remove;
  request.request_id = request_id;
  int error = 0;
  if (!send(request, error) || request.list_empty.load(std::memory_order_acquire)) stop_locked();
}

void TakeoverMgr::stop() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

bool TakeoverMgr::thread_running() {
  std::lock_guard lock(mutex_);
  if (!state_) return false;
  std::lock_guard state_lock(state_->mutex);
  return !state_->exited;
}

bool TakeoverMgr::start_thread_locked(int& error) {
  if (state_) {
    bool exited;
    {
      std::lock_guard state_lock(state_->mutex);
      exited = state_->exited;
    }
    if (!exited) return true;
    stop_locked();  // it ended on its own
  }
  auto state = std::make_shared<ThreadState>();
  try {
    thread_ = plim::start_thread([state] { thread_body(state); });
  } catch (const std::exception&) {
    error = ENOMEM;
    return false;
  }
  state_ = state;
  std::unique_lock state_lock(state->mutex);
  // Waits for the worker's setup, so that a connection or selection error reaches the caller of
  // add.
  state->cv.wait(state_lock, [&] { return state->ready; });
  if (state->started) return true;
  error = state->start_error;
  // The worker locks this mutex once more to set exited; joining with it held would hang.
  state_lock.unlock();
  thread_.join();
  state_.reset();
  return false;
}

void TakeoverMgr::stop_locked() {
  if (thread_.joinable()) {
    std::shared_ptr<X11Connection> conn;
    {
      std::lock_guard state_lock(state_->mutex);
      state_->quit = true;
      // The copy keeps the connection usable for the wake even if the worker drops its own
      // reference meanwhile.
      if (!state_->exited) conn = state_->conn;
    }
    if (conn) conn->send_wake(state_->window, state_->wake_atom);
    thread_.join();
  }
  state_.reset();
}

bool TakeoverMgr::send(TakeoverRequest& request, int& error) {
  ThreadState& state = *state_;
  std::unique_lock state_lock(state.mutex);
  if (state.exited || !state.conn || state.conn->broken()) {
    error = ECANCELED;
    return false;
  }
  // The queue holds a pointer to an object on the caller's stack, so send must not return while
  // the worker could still reach it.
  state.requests.push_back(&request);
  std::shared_ptr<X11Connection> conn = state.conn;
  state_lock.unlock();
  // Sent after the request is queued, since the worker looks at the queue when a client message
  // arrives.
  conn->send_wake(state.window, state.wake_atom);
  state_lock.lock();
  state.cv.wait(state_lock, [&] { return request.done || state.exited; });
  if (!request.done) {
    // The thread ended first; it never touches the request again.
    state.requests.erase(std::remove(state.requests.begin(), state.requests.end(), &request), state.requests.end());
    error = ECANCELED;
    return false;
  }
  error = request.error;
  return request.ok;
}

void TakeoverMgr::thread_body(const std::shared_ptr<ThreadState>& state) {
  int error = 0;
  std::shared_ptr<X11Connection> conn = X11Connection::open(error);
  xcb_window_t window = 0;
  if (conn) window = conn->create_hidden_window("SornHotkeyTakeoverWindow");
  if (conn && window == 0) error = EIO;
  if (conn && window && !conn->has_xinput2()) error = ENOTSUP;
  // Selected before the keys_down snapshot below, so no key change falls between the two.
  if (conn && window && !error) error = conn->select_raw_keys(true);
  {
    std::lock_guard lock(state->mutex);
    state->start_error = error;
    state->started = error == 0;
    if (state->started) {
      state->conn = conn;
      state->window = window;
      state->wake_atom = conn->atom("SORN_TAKEOVER_WAKE");
      state->keymap = conn->keyboard_map();
      state->keys_down = conn->keys_down();
      state->masking_key = state->keymap.unmapped_keycode();
    }
    // Set on failure too, or start_thread_locked would wait forever.
    state->ready = true;
  }
  state->cv.notify_all();

  while (state->started) {
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_wait_for_event(conn->conn()), &std::free);
    if (!event) break;
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_CLIENT_MESSAGE) {
      // Requests are served before quit is checked, so a waiting caller gets its answer first.
      handle_requests(*state);
      std::lock_guard lock(state->mutex);
      if (state->quit) break;
    } else if (type == XCB_MAPPING_NOTIFY) {
      KeyboardMap fresh = conn->keyboard_map();
      if (!fresh.empty()) {
        // No lock is needed: after startup the keymap, key states and entries are used by this
        // thread alone.
        state->keymap = std::move(fresh);
        state->masking_key = state->keymap.unmapped_keycode();
      }
    } else if (auto raw = conn->raw_key_event(event.get())) {
      on_raw_key(*state, *raw);
    }
  }
  {
    std::lock_guard lock(state->mutex);
    // Releases callers waiting in send, which then withdraw their request and report ECANCELED.
    state->exited = true;
    state->conn.reset();
  }
  state->cv.notify_all();
}

void TakeoverMgr::handle_requests(ThreadState& state) {
  std::unique_lock lock(state.mutex);
  while (!state.requests.empty()) {
    TakeoverRequest* request = state.requests.front();
    state.requests.pop_front();
    if (request->kind != TakeoverRequest::Add) {
      std::erase_if(state.entries, [&](const TakeoverEntry& e) { return e.request_id == request->request_id; });
      request->ok = true;
    } else {
      try {
        state.entries.push_back({request->request_id, request->hotkey_id, request->target, request->virtual_key,
                                 request->modifiers, request->repeat, false});
        request->ok = true;
      } catch (const std::bad_alloc&) {
        // Running out of memory fails this one request and leaves the thread going.
        request->error = ENOMEM;
      }
    }
    request->list_empty.store(state.entries.empty(), std::memory_order_release);
    // The caller may destroy the request once it sees done, so this is the last write to it; the
    // held mutex keeps the caller asleep until the loop ends.
    request->done = true;
  }
  lock.unlock();
  state.cv.notify_all();
}

void TakeoverMgr::on_raw_key(ThreadState& state, const RawKeyEvent& event) {
  // Tracked even with no entries, so a hotkey added while Ctrl is down sees the right modifiers.
  state.keys_down.set(event.keycode, event.press);
  if (state.entries.empty()) return;
  // The masking key is unmapped, so it has no virtual key and matches nothing.
  const uint32_t vk = state.keymap.virtual_key_for_keycode(event.keycode);
  if (vk == 0) return;
  const uint32_t live = state.keymap.modifiers_down(state.keys_down);
  for (TakeoverEntry& entry : state.entries) {
    if (entry.virtual_key != vk) continue;
    if (!event.press) {
      if (!entry.latched) continue;
      entry.latched = false;
      return;
    }
    if (entry.latched) {
      // A held key comes here again. Entries with repeat call the target each time, without
      // comparing the modifiers again; others swallow the press.
      if (!entry.repeat) return;
    } else {
      // The match is exact: Ctrl+Shift held does not trigger an entry for Ctrl alone.
      if (live != entry.modifiers) continue;
      entry.latched = true;
    }
    if (!entry.target(entry.hotkey_id)) {
      // The target declined, so the latch is undone and the next press is tried as a new one.
      entry.latched = false;
      return;
    }
    // Another key tapped while Alt or Win is down keeps its release from counting as a lone press,
    // which could open a menu.
    if (entry.modifiers & (kModAlt | kModWin)) state.conn->tap_key(state.masking_key);
    return;
  }
}

}  // namespace platform::x11
