#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/x11_connection.h"

namespace platform::x11 {

// One offered form of the clipboard's content: a target name ("UTF8_STRING",
// "image/png", "text/uri-list", ...) and its bytes.
struct ClipboardFormat {
  std::string target;
  std::vector<uint8_t> bytes;
};

// The CLIPBOARD selection as the desktop-service window sees it. The service thread hands
// every event to handle_event: it answers other clients' requests for what we offer
// (incrementally above the server's request size), completes our own reads and counts
// owner changes. The script thread offers content and reads through the same connection.
class ClipboardSelection {
 public:
  // Largest content accepted from another owner.
  static constexpr size_t kMaxReadBytes = size_t{512} << 20;
  // A read from another owner that makes no progress for this long fails.
  static constexpr std::chrono::milliseconds kReadStall{1000};

  // `window` belongs to `conn` and its events reach handle_event.
  ClipboardSelection(std::shared_ptr<X11Connection> conn, xcb_window_t window);
  ~ClipboardSelection();
  ClipboardSelection(const ClipboardSelection&) = delete;
  ClipboardSelection& operator=(const ClipboardSelection&) = delete;

  // Service thread. True when the event was the clipboard's.
  bool handle_event(const xcb_generic_event_t* event);

  // Makes our window the owner with `formats` as the content; `attempts` tries, 10 ms
  // apart, until the server confirms the ownership. False when it never does.
  bool offer(std::vector<ClipboardFormat> formats, int attempts);
  // The targets the current owner offers (empty without an owner).
  std::vector<std::string> targets();
  // The content under `target`, at most `limit` bytes; nothing when the owner refuses,
  // stalls, or sends more.
  std::optional<std::vector<uint8_t>> read(const std::string& target, size_t limit = kMaxReadBytes);
  // The current owner window (0 without one) and whether it is ours.
  xcb_window_t owner();
  bool owned();
  // Owner changes the server reported since the start, wrapping at 32 bits.
  uint32_t sequence() const;

  // Before we go: while we own the clipboard and a clipboard manager runs, asks it to take
  // a copy of what we offer (it reads it from the service thread meanwhile), so the
  // content outlives us. Waits at most `wait` for the manager to finish; true when it did.
  bool hand_over(std::chrono::milliseconds wait);

 private:
  struct Transfer;  // one incremental answer to another client
  struct Read;      // our one pending read

  xcb_atom_t atom(const std::string& name);
  std::string atom_name(xcb_atom_t atom);
  void on_request(const xcb_selection_request_event_t& request);
  void on_property(const xcb_property_notify_event_t& event);
  void on_notify(const xcb_selection_notify_event_t& event);
  bool answer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target);
  void finish_read(bool ok);
  std::optional<std::vector<uint8_t>> raw_read(xcb_atom_t target, size_t limit);

  std::shared_ptr<X11Connection> conn_;
  xcb_window_t window_;
  xcb_atom_t clipboard_, targets_, incr_, atom_type_, read_property_, manager_, save_targets_;
  uint8_t xfixes_event_ = 0;  // 0 without XFixes
  size_t chunk_bytes_;

  mutable std::mutex mutex_;
  std::condition_variable read_done_;
  std::vector<ClipboardFormat> offered_;
  std::vector<xcb_atom_t> offered_atoms_;
  bool owned_ = false;
  uint32_t sequence_ = 0;
  std::vector<std::unique_ptr<Transfer>> transfers_;
  std::unique_ptr<Read> read_;
  bool saving_ = false;  // a hand-over waits for the manager's answer
};

}  // namespace platform::x11
