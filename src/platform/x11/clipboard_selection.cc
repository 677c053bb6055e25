/*
 * Serves and reads the X11 CLIPBOARD selection through one window. offer stores the content and
 * claims the selection; handle_event then routes requests from other clients to answer, which
 * writes the bytes to the requestor's property, whole or as an INCR transfer that on_property
 * continues. In the other direction raw_read sends a conversion request and sleeps on read_done_
 * while on_notify and on_property fill read_ and finish_read ends it. mutex_ guards the state both
 * sides share. Reading and handing over wait for events, so they must run on another thread than
 * the one calling handle_event.
 */
#include "platform/x11/clipboard_selection.h"

#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace platform::x11 {
namespace {

// XCB allocates replies with malloc and leaves them to the caller; this frees them on every early
// return. A failed request gives a null pointer, which the callers test.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A transfer whose requestor stopped taking chunks is dropped after this long.
constexpr auto kTransferIdle = std::chrono::seconds(10);

}  // namespace

// Requestor and property together identify a transfer: answer removes an older one with the same
// pair before adding a new one, so on_property finds at most one match.
struct ClipboardSelection::Transfer {
  xcb_window_t requestor;
  xcb_atom_t property;
  xcb_atom_t type;
  // Shares ownership of the bytes, so a transfer can go on after the loss of the selection has
  // cleared offered_.
  SharedBytes data;
  // Bytes already written. Once it equals the size of the data, the next deletion of the property
  // is met with the empty closing chunk.
  size_t offset = 0;
  // When the last chunk was written. No timer looks at it: idle transfers are swept only when
  // answer starts on another large request.
  std::chrono::steady_clock::time_point touched;
};

// Exists from raw_read's request until raw_read takes it back. The event handlers fill it under
// mutex_ and add nothing more once done is set.
struct ClipboardSelection::Read {
  xcb_atom_t target;
  size_t limit;
  // Decides which handler takes the data: on_notify while it is false, on_property once the owner
  // has answered with INCR.
  bool incremental = false;
  bool done = false;
  ClipboardRead::Status status = ClipboardRead::Status::refused;
  xcb_atom_t type = XCB_NONE;  // of the answer, or of the first incremental chunk
  uint8_t format = 0;
  std::vector<uint8_t> data;
  std::chrono::steady_clock::time_point progress;
};

ClipboardSelection::ClipboardSelection(std::shared_ptr<X11Connection> conn, xcb_window_t window)
    : conn_(std::move(conn)), window_(window) {
  xcb_connection_t* c = conn_->conn();
  clipboard_ = conn_->atom("CLIPBOARD");
  targets_ = conn_->atom("TARGETS");
  incr_ = conn_->atom("INCR");
  atom_type_ = XCB_ATOM_ATOM;
  read_property_ = conn_->atom("PLIM_CLIPBOARD_READ");
  manager_ = conn_->atom("CLIPBOARD_MANAGER");
  save_targets_ = conn_->atom("SAVE_TARGETS");
  // Room for the request header of a ChangeProperty within the server's plain request size.
  chunk_bytes_ = size_t{xcb_get_setup(c)->maximum_request_length} * 4 - 64;
  // With a resource_id_mask of 0x001fffff this is 0xffe00000, so windows 0x02400007 and 0x02400031
  // both give 0x02400000 and count as one client.
  client_mask_ = ~xcb_get_setup(c)->resource_id_mask;

  // Incremental reads arrive as property changes on our window.
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // Sets this connection's whole event mask for the window, replacing an earlier choice instead of
  // adding to it.
  xcb_change_window_attributes(c, window_, XCB_CW_EVENT_MASK, &mask);

  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (xfixes && xfixes->present) {
    // XFixes expects a client to negotiate the version before its other requests. Without a reply
    // xfixes_event_ stays 0, and sequence_ then never moves.
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr), &std::free);
    if (version) {
      xfixes_event_ = xfixes->first_event;
      xcb_xfixes_select_selection_input(c, window_, clipboard_,
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }
  }
  xcb_flush(c);
}

ClipboardSelection::~ClipboardSelection() {
  std::lock_guard lock(mutex_);
  if (read_) finish_read(ClipboardRead::Status::refused);
}

xcb_atom_t ClipboardSelection::atom(const std::string& name) { return conn_->atom(name.c_str()); }

std::string ClipboardSelection::atom_name(xcb_atom_t atom) {
  xcb_connection_t* c = conn_->conn();
  Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr), &std::free);
  if (!reply) return {};
  // The name in the reply has no terminating zero, so its length must be passed along.
  return {xcb_get_atom_name_name(reply.get()), static_cast<size_t>(xcb_get_atom_name_name_length(reply.get()))};
}

bool ClipboardSelection::handle_event(const xcb_generic_event_t* event) {
  // The top bit marks events sent by a client through SendEvent, which is how selection owners
  // deliver SelectionNotify. With the bit left in, those would match no case below.
  const uint8_t type = event->response_type & 0x7f;
  if (xfixes_event_ != 0 && type == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
    const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
    if (notify->selection != clipboard_) return true;
    std::lock_guard lock(mutex_);
    // Our own successful offer counts too, since the server reports a new owner whoever it is.
    ++sequence_;
    return true;
  }
  switch (type) {
    case XCB_SELECTION_REQUEST:
      on_request(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
      return true;
    case XCB_SELECTION_CLEAR: {
      const auto* clear = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
      if (clear->selection != clipboard_) return true;
      std::lock_guard lock(mutex_);
      // Transfers already under way are left in place; they hold their own reference to the bytes.
      owned_ = false;
      offered_.clear();
      return true;
    }
    case XCB_SELECTION_NOTIFY:
      on_notify(*reinterpret_cast<const xcb_selection_notify_event_t*>(event));
      return true;
    case XCB_PROPERTY_NOTIFY:
      on_property(*reinterpret_cast<const xcb_property_notify_event_t*>(event));
      return true;
    case XCB_DESTROY_NOTIFY:
      drop_transfers_of(reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window);
      return true;
    case 0: {
      // A requestor that went away between its request and our answer: its window is
      // gone before we learnt of it (we watch its destruction only once a transfer starts).
      const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event);
      if (error->error_code != XCB_WINDOW) return false;
      drop_transfers_of(error->resource_id);
      return true;
    }
    default:
      return false;
  }
}

// Sends a notification for refusals as well, with property None, because the requestor waits for
// an answer either way. The data is written by answer first, so the property is in place when the
// notification arrives.
void ClipboardSelection::on_request(const xcb_selection_request_event_t& request) {
  xcb_connection_t* c = conn_->conn();
  // Old clients leave the property out and mean the target's name.
  const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
  bool served = false;
  if (request.selection == clipboard_ && request.owner == window_) served = answer(request.requestor, property, request.target);

  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = served ? property : static_cast<xcb_atom_t>(XCB_NONE);
  xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  xcb_flush(c);
}

// Returns false to refuse, in which case nothing has been written to the requestor's window. Runs
// under mutex_, so offer cannot swap the content halfway.
bool ClipboardSelection::answer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target) {
  xcb_connection_t* c = conn_->conn();
  std::lock_guard lock(mutex_);
  if (!owned_) return false;
  if (target == targets_) {
    std::vector<xcb_atom_t> list{targets_};
    for (const Offered& o : offered_) list.push_back(o.atom);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atom_type_, 32,
                        static_cast<uint32_t>(list.size()), list.data());
    return true;
  }
  const auto at = std::find_if(offered_.begin(), offered_.end(), [&](const Offered& o) { return o.atom == target; });
  if (at == offered_.end()) return false;
  const SharedBytes& bytes = at->bytes;
  // With a maximum request length of 65535 units, chunk_bytes_ is 65535 * 4 - 64 = 262076: content
  // of that size still goes out in one piece, one byte more starts a transfer.
  if (bytes->size() <= chunk_bytes_) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, target, 8,
                        static_cast<uint32_t>(bytes->size()), bytes->data());
    return true;
  }
  // INCR announces the size as one 32-bit value, which larger content would not fit.
  if (bytes->size() > UINT32_MAX) return false;
  // Too large for one request: announce the size under INCR, then hand out one chunk each
  // time the requestor deletes the property, and an empty one to end.
  const auto now = std::chrono::steady_clock::now();
  // Sweeping before the count below means that a repeated request replaces its own earlier
  // transfer and abandoned ones do not use up the client's share.
  std::erase_if(transfers_, [&](const auto& t) {
    return (t->requestor == requestor && t->property == property) || now - t->touched > kTransferIdle;
  });
  // A client that asks again and again without taking what it asked for holds a bounded
  // number of transfers, whichever windows it asks from.
  const uint32_t client = requestor & client_mask_;
  const auto of_client = std::count_if(transfers_.begin(), transfers_.end(),
                                       [&](const auto& t) { return (t->requestor & client_mask_) == client; });
  if (static_cast<size_t>(of_client) >= kTransfersPerClient) return false;
  // Selected before the INCR property is written, so that even an immediate deletion by the
  // requestor is reported. StructureNotify brings the DestroyNotify that lets handle_event drop
  // the transfers of a vanished window.
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &mask);
  const uint32_t size = static_cast<uint32_t>(bytes->size());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, incr_, 32, 1, &size);
  transfers_.push_back(std::make_unique<Transfer>(Transfer{requestor, property, target, bytes, 0, now}));
  return true;
}

void ClipboardSelection::drop_transfers_of(xcb_window_t requestor) {
  std::lock_guard lock(mutex_);
  std::erase_if(transfers_, [&](const auto& t) { return t->requestor == requestor; });
}

size_t ClipboardSelection::transfers() const {
  std::lock_guard lock(mutex_);
  return transfers_.size();
}

// Handles both directions of INCR. A new value on our window is a chunk for our read; a deletion
// on another window means that the requestor took the last chunk and wants the next.
void ClipboardSelection::on_property(const xcb_property_notify_event_t& event) {
  xcb_connection_t* c = conn_->conn();
  if (event.window == window_) {
    if (event.state != XCB_PROPERTY_NEW_VALUE) return;
    std::lock_guard lock(mutex_);
    // The name of a read given up on is left alone: its owner waits for us to take the
    // chunk it put there, and so stops sending.
    if (event.atom != read_property_) return;
    if (read_ && !read_->incremental) return;  // the answer itself, taken with its notification
    if (!read_ || read_->done) {
      // What is left of a finished transfer: taking it lets the owner finish.
      xcb_delete_property(c, window_, read_property_);
      xcb_flush(c);
      return;
    }
    // The property is fetched in units of four bytes, and room / 4 + 1 units are always more than
    // room bytes. With room 10, 3 units or 12 bytes are asked for, so an 11-byte chunk is seen to
    // be too large instead of being cut to fit.
    const size_t room = read_->limit - read_->data.size();
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 1, window_, read_property_, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                   static_cast<uint32_t>(std::min<size_t>(room / 4 + 1, UINT32_MAX / 4))),
                               nullptr),
        &std::free);
    if (!reply) return finish_read(ClipboardRead::Status::refused);
    const auto* value = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
    const size_t n = static_cast<size_t>(xcb_get_property_value_length(reply.get()));
    // An empty chunk is the sender's end mark. This test comes before the type comparison, so the
    // closing chunk may declare a different type.
    if (n == 0 && reply->bytes_after == 0) return finish_read(ClipboardRead::Status::ok);
    if (n > room || reply->bytes_after > 0) return finish_read(ClipboardRead::Status::too_large);
    // The first chunk sets the type and format, because the property that announced the transfer
    // had type INCR and said nothing about the data.
    if (read_->type == XCB_NONE) {
      read_->type = reply->type;
      read_->format = reply->format;
    } else if (reply->type != read_->type || reply->format != read_->format) {
      return finish_read(ClipboardRead::Status::refused);  // one answer holds one kind of data
    }
    read_->data.insert(read_->data.end(), value, value + n);
    read_->progress = std::chrono::steady_clock::now();
    read_done_.notify_all();  // the reader's stall clock restarts
    return;
  }
  // Writing a chunk also raises an event, with the new-value state; only the requestor's deletion
  // may trigger the next chunk.
  if (event.state != XCB_PROPERTY_DELETE) return;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(transfers_.begin(), transfers_.end(),
                         [&](const auto& t) { return t->requestor == event.window && t->property == event.atom; });
  if (it == transfers_.end()) return;
  Transfer& t = **it;
  // With chunk_bytes_ 262076 and 600000 bytes of data, successive deletions yield 262076, 262076,
  // 75848 and finally 0 bytes.
  const size_t n = std::min(chunk_bytes_, t.data->size() - t.offset);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8, static_cast<uint32_t>(n),
                      t.data->data() + t.offset);
  t.offset += n;
  t.touched = std::chrono::steady_clock::now();
  // The zero-length property just written tells the requestor that the data is complete. Its
  // window needs no more watching, and the mask is reset before the erase because t refers to the
  // transfer that the erase destroys.
  if (n == 0) {
    const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(c, t.requestor, XCB_CW_EVENT_MASK, &none);
    transfers_.erase(it);
  }
  xcb_flush(c);
}

// Ends a hand-over, or takes the first answer to our read. raw_read and hand_over sleep on the
// same condition variable, so each checks its own state again after waking.
void ClipboardSelection::on_notify(const xcb_selection_notify_event_t& event) {
  xcb_connection_t* c = conn_->conn();
  if (event.requestor == window_ && event.selection == manager_ && event.target == save_targets_) {
    std::lock_guard lock(mutex_);
    saving_ = false;
    read_done_.notify_all();
    return;
  }
  if (event.requestor != window_ || event.selection != clipboard_) return;
  std::lock_guard lock(mutex_);
  // An answer that no read is waiting for, such as one arriving after its read was given up. Its
  // property is deleted so that the data does not stay on our window.
  if (!read_ || read_->done || read_->incremental || event.target != read_->target) {
    if (event.property != XCB_NONE) xcb_delete_property(c, window_, event.property);
    xcb_flush(c);
    return;
  }
  // Property None is how an owner refuses a target.
  if (event.property == XCB_NONE) return finish_read(ClipboardRead::Status::refused);
  // Deleting the property as we read it also tells an incremental sender to begin. No
  // more than the limit is fetched: an owner may have made the property of any size.
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 1, window_, event.property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                 static_cast<uint32_t>(std::min<size_t>(read_->limit / 4 + 1,
                                                                                        UINT32_MAX / 4))),
                             nullptr),
      &std::free);
  xcb_flush(c);
  if (!reply) return finish_read(ClipboardRead::Status::refused);
  // The data follows in chunks through on_property. Waking the reader makes it compute its wait
  // again from the new progress time.
  if (reply->type == incr_) {
    read_->incremental = true;
    read_->progress = std::chrono::steady_clock::now();
    read_done_.notify_all();
    return;
  }
  const auto* value = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
  const size_t n = static_cast<size_t>(xcb_get_property_value_length(reply.get()));
  if (n > read_->limit || reply->bytes_after > 0) return finish_read(ClipboardRead::Status::too_large);
  read_->type = reply->type;
  read_->format = reply->format;
  read_->data.assign(value, value + n);
  finish_read(ClipboardRead::Status::ok);
}

// Needs mutex_ held and read_ set. It only marks the end and wakes the reader; raw_read removes
// read_ itself. Partial data of a failed read is released here and never reaches the caller.
void ClipboardSelection::finish_read(ClipboardRead::Status status) {
  read_->done = true;
  read_->status = status;
  if (status != ClipboardRead::Status::ok) read_->data = {};
  read_done_.notify_all();
}

// The formats are checked before any state changes, so a false return for an unusable target or
// missing bytes leaves the earlier offer standing. A false return after failed attempts leaves
// nothing offered.
bool ClipboardSelection::offer(std::vector<ClipboardFormat> formats, int attempts) {
  xcb_connection_t* c = conn_->conn();
  std::vector<Offered> offered;
  for (ClipboardFormat& f : formats) {
    const xcb_atom_t a = atom(f.target);
    if (a == XCB_NONE || !f.bytes) return false;
    offered.push_back({a, std::move(f.target), std::move(f.bytes)});
  }
  {
    // The content is in place before the selection is claimed, because another client may ask for
    // it as soon as the server grants ownership. The lock ends with this block so that the service
    // thread can answer during the attempts.
    std::lock_guard lock(mutex_);
    offered_ = std::move(offered);
    owned_ = true;
    transfers_.clear();
  }
  // The sleep comes before the second and later attempts only: three attempts wait 20 ms at most,
  // and zero attempts go straight to the failure below.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    xcb_set_selection_owner(c, window_, clipboard_, XCB_CURRENT_TIME);
    if (owner() == window_) return true;
  }
  std::lock_guard lock(mutex_);
  owned_ = false;
  offered_.clear();
  return false;
}

xcb_window_t ClipboardSelection::owner() {
  xcb_connection_t* c = conn_->conn();
  Reply<xcb_get_selection_owner_reply_t> reply(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard_), nullptr), &std::free);
  // A failed query looks the same as a selection without an owner.
  return reply ? reply->owner : static_cast<xcb_window_t>(XCB_NONE);
}

// Both views must agree: the server's answer shows a loss whose SelectionClear is still queued,
// while owned_ shows whether there is content to serve.
bool ClipboardSelection::owned() {
  if (owner() != window_) return false;
  std::lock_guard lock(mutex_);
  return owned_;
}

uint32_t ClipboardSelection::sequence() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}

bool ClipboardSelection::hand_over(std::chrono::milliseconds wait) {
  xcb_connection_t* c = conn_->conn();
  // owned locks mutex_ itself, so it has to be called before the lock below is taken.
  if (!owned()) return false;
  Reply<xcb_get_selection_owner_reply_t> manager(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, manager_), nullptr), &std::free);
  if (!manager || manager->owner == XCB_NONE) return false;
  std::unique_lock lock(mutex_);
  saving_ = true;
  // No property: the manager saves every target we offer.
  xcb_convert_selection(c, window_, manager_, save_targets_, XCB_NONE, XCB_CURRENT_TIME);
  xcb_flush(c);
  // The wait releases mutex_, which lets the service thread answer the manager's requests for our
  // content meanwhile.
  const bool done = read_done_.wait_for(lock, wait, [&] { return !saving_; });
  saving_ = false;
  return done;
}

// Sends the request, then sleeps until an event handler ends the read or a time limit does. `name`
// is the text of `target`, used for the result's type.
ClipboardRead ClipboardSelection::raw_read(xcb_atom_t target, const std::string& name, size_t limit) {
  xcb_connection_t* c = conn_->conn();
  std::unique_lock lock(mutex_);
  // The default result has status refused, so a second reader fails at once instead of waiting its
  // turn.
  if (read_) return {};  // one read at a time
  read_ = std::make_unique<Read>();
  read_->target = target;
  read_->limit = limit;
  const auto deadline = std::chrono::steady_clock::now() + kReadTotal;
  read_->progress = std::chrono::steady_clock::now();
  xcb_convert_selection(c, window_, clipboard_, target, read_property_, XCB_CURRENT_TIME);
  xcb_flush(c);
  // The service thread carries the read; this thread only waits for its end, never past
  // the deadline, however the owner paces its answer.
  while (!read_->done) {
    // Wakes at whichever limit comes first. If chunks keep arriving and the last comes at 4500 ms,
    // the stall limit would be 5500 ms, so the total of 5000 ms ends the read as timed_out;
    // silence from the start ends it at 1000 ms as stalled.
    read_done_.wait_until(lock, std::min(deadline, read_->progress + kReadStall));
    const auto now = std::chrono::steady_clock::now();
    if (!read_->done && now >= deadline) {
      finish_read(ClipboardRead::Status::timed_out);
    } else if (!read_->done && now >= read_->progress + kReadStall) {
      finish_read(ClipboardRead::Status::stalled);
    }
  }
  // Emptying read_ lets the next read start, and events that arrive late find no read to add to.
  std::unique_ptr<Read> r = std::move(read_);
  const bool abandoned = r->status == ClipboardRead::Status::stalled || r->status == ClipboardRead::Status::timed_out ||
                         r->status == ClipboardRead::Status::too_large;
  lock.unlock();
  // In these three cases the owner may still be sending. The counter makes each name new: the
  // first such read moves on to PLIM_CLIPBOARD_READ_1. If no atom is obtained, the old name stays
  // in use.
  if (abandoned) {
    const std::string fresh = "PLIM_CLIPBOARD_READ_" + std::to_string(++abandoned_reads_);
    const xcb_atom_t property = atom(fresh);
    lock.lock();
    if (property != XCB_NONE) read_property_ = property;
    lock.unlock();
  }
  ClipboardRead out;
  out.status = r->status;
  out.format = r->format;
  if (r->status == ClipboardRead::Status::ok) {
    // The server is asked for a name only when the owner declared a type other than the target, as
    // with TARGETS, whose answer normally has type ATOM.
    out.type = r->type == target ? name : atom_name(r->type);
    out.bytes = std::move(r->data);
  }
  return out;
}

// Our own content is checked by name without asking for a conversion; another owner's list is
// fetched through raw_read, so this call can wait as long as a read does.
bool ClipboardSelection::offers_any(const std::vector<std::string>& wanted) {
  if (owner() == window_) {
    std::lock_guard lock(mutex_);
    if (owned_) {
      for (const Offered& o : offered_)
        if (std::find(wanted.begin(), wanted.end(), o.target) != wanted.end()) return true;
      return false;
    }
  }
  if (owner() == XCB_NONE) return false;
  // Compared as atoms: an owner may list any number of them, and naming each would take
  // a round trip to the server.
  ClipboardRead list = raw_read(targets_, "TARGETS", size_t{1} << 20);
  // Atoms travel as 32-bit units; with another format the bytes could not be read as a list of
  // them.
  if (!list.ok() || list.format != 32) return false;
  std::vector<xcb_atom_t> atoms;
  for (const std::string& name : wanted)
    if (const xcb_atom_t a = atom(name); a != XCB_NONE) atoms.push_back(a);
  // Rounds down, so an incomplete atom at the end is ignored: 10 bytes count as 2 atoms.
  const size_t count = list.bytes.size() / sizeof(xcb_atom_t);
  for (size_t i = 0; i < count; ++i) {
    xcb_atom_t a;
    std::memcpy(&a, list.bytes.data() + i * sizeof a, sizeof a);
    if (a != XCB_NONE && std::find(atoms.begin(), atoms.end(), a) != atoms.end()) return true;
  }
  return false;
}

// Without an owner, or for a target our own offer lacks, the result is the default one with status
// refused.
ClipboardRead ClipboardSelection::read(const std::string& target, size_t limit) {
  const xcb_window_t current = owner();
  if (current == XCB_NONE) return {};
  // Our own content is copied straight from offered_, which needs no conversion and no waiting.
  // The format is 8, the same as answer declares to other clients.
  if (current == window_) {
    std::lock_guard lock(mutex_);
    if (!owned_) return {};
    for (const Offered& o : offered_)
      if (o.target == target) {
        ClipboardRead out;
        if (o.bytes->size() > limit) {
          out.status = ClipboardRead::Status::too_large;
          return out;
        }
        out.status = ClipboardRead::Status::ok;
        out.type = target;
        out.format = 8;
        out.bytes = *o.bytes;
        return out;
      }
    return {};
  }
  const xcb_atom_t a = atom(target);
  if (a == XCB_NONE) return {};
  return raw_read(a, target, limit);
}

}  // namespace platform::x11
