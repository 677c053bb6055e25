#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/x11/x11_connection.h"

namespace platform::x11 {

// Bytes we offer on the clipboard: held once and shared, never copied per request, by
// every answer to another client and every form that offers the same bytes.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// One offered form of the clipboard's content: a target name ("UTF8_STRING",
// "image/png", "text/uri-list", ...) and its bytes.
struct ClipboardFormat {
  std::string target;
  SharedBytes bytes;
};

// The outcome of one read from the clipboard's owner. `type` and `format` are what the
// owner declared for the bytes (the answer's property type and its unit size), so a
// caller can refuse an answer that is not what it asked for.
struct ClipboardRead {
  enum class Status : uint8_t {
    ok,
    refused,    // no owner, the owner has no such form, or it broke off
    stalled,    // no progress for the read's stall time
    timed_out,  // not complete within the read's total time
    too_large,  // more than the read's limit
  };
  Status status = Status::refused;
  std::string type;
  uint8_t format = 0;
  std::vector<uint8_t> bytes;
  bool ok() const { return status == Status::ok; }
};

// The CLIPBOARD selection as the desktop-service window sees it. The service thread hands
// every event to handle_event: it answers other clients' requests for what we offer
// (incrementally above the server's request size), completes our own reads and counts
// owner changes. The script thread offers content and reads through the same connection.
class ClipboardSelection {
 public:
  // Largest content accepted from another owner: what an image file may hold.
  static constexpr size_t kMaxReadBytes = size_t{256} << 20;
  // A read from another owner that makes no progress for this long fails,
  static constexpr std::chrono::milliseconds kReadStall{1000};
  // and so does one that is not complete after this long, however steadily it goes: the
  // reader waits at most this long, whatever the owner does.
  static constexpr std::chrono::milliseconds kReadTotal{5000};
  // Incremental answers under way at once to one client; further requests from it are
  // refused until one ends (or its window goes away).
  static constexpr size_t kTransfersPerClient = 8;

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
  // Whether the current owner offers any of `targets` (false without an owner).
  bool offers_any(const std::vector<std::string>& targets);
  // The content under `target`, at most `limit` bytes, within kReadTotal.
  ClipboardRead read(const std::string& target, size_t limit = kMaxReadBytes);
  // The current owner window (0 without one) and whether it is ours.
  xcb_window_t owner();
  bool owned();
  // Owner changes the server reported since the start, wrapping at 32 bits.
  uint32_t sequence() const;
  // Incremental answers to other clients under way now.
  size_t transfers() const;

  // Before we go: while we own the clipboard and a clipboard manager runs, asks it to take
  // a copy of what we offer (it reads it from the service thread meanwhile), so the
  // content outlives us. Waits at most `wait` for the manager to finish; true when it did.
  bool hand_over(std::chrono::milliseconds wait);

 private:
  struct Transfer;  // one incremental answer to another client
  struct Read;      // our one pending read
  struct Offered {
    xcb_atom_t atom;
    std::string target;
    SharedBytes bytes;
  };

  xcb_atom_t atom(const std::string& name);
  std::string atom_name(xcb_atom_t atom);
  void on_request(const xcb_selection_request_event_t& request);
  void on_property(const xcb_property_notify_event_t& event);
  void on_notify(const xcb_selection_notify_event_t& event);
  bool answer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target);
  void finish_read(ClipboardRead::Status status);
  ClipboardRead raw_read(xcb_atom_t target, const std::string& name, size_t limit);
  void drop_transfers_of(xcb_window_t requestor);

  std::shared_ptr<X11Connection> conn_;
  xcb_window_t window_;
  xcb_atom_t clipboard_, targets_, incr_, atom_type_, manager_, save_targets_;
  uint8_t xfixes_event_ = 0;  // 0 without XFixes
  size_t chunk_bytes_;
  uint32_t client_mask_;  // the bits of a resource id that name its client
  uint32_t abandoned_reads_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable read_done_;
  std::vector<Offered> offered_;
  // Where owners put our reads' answers. A read given up on moves to a fresh name, so an
  // owner still feeding the old one is never taken from again and stops.
  xcb_atom_t read_property_;
  bool owned_ = false;
  uint32_t sequence_ = 0;
  std::vector<std::unique_ptr<Transfer>> transfers_;
  std::unique_ptr<Read> read_;
  bool saving_ = false;  // a hand-over waits for the manager's answer
};

}  // namespace platform::x11
