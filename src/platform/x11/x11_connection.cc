/*
 * Wraps one XCB connection for keyboard state, raw key events, injected keys and window queries.
 * Opening it picks the screen's root window and negotiates XInput, and the opcode and support flag
 * stored then decide later whether raw keys can be selected and recognised. Queries wait for a
 * reply and turn a failed one into an empty or zero value. Requests whose outcome matters are sent
 * checked and waited for; the remaining ones are queued, and need a flush or a later round trip to
 * reach the server.
 */
#include "platform/x11/x11_connection.h"

#include <xcb/res.h>
#include <xcb/xinput.h>
// xkb.h names a member `explicit`, a C++ keyword.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace platform::x11 {
namespace {

// XCB hands out replies and errors as malloc'ed blocks that the caller owns, so they must go back
// through free, not delete.
template <typename T>
struct FreeReply {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// Waits for the server to process the request, so each call costs a round trip. Nonzero is the X
// error code, or EIO when no error came back but the connection is dead. The cookie must come from
// a _checked request; errors of unchecked ones go to the event queue instead.
int check(xcb_connection_t* conn, xcb_void_cookie_t cookie) {
  Reply<xcb_generic_error_t> error(xcb_request_check(conn, cookie));
  if (error) return error->error_code;
  return xcb_connection_has_error(conn) ? EIO : 0;
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(int& error) {
  error = 0;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    error = EINVAL;
    return nullptr;
  }
  int screen_number = 0;
  // Cleared first so that a leftover value is not mistaken for a connect failure, and copied right
  // after the call, before anything else can overwrite it.
  errno = 0;
  xcb_connection_t* conn = xcb_connect(display, &screen_number);
  const int socket_error = errno;
  switch (xcb_connection_has_error(conn)) {
    case 0: break;
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: error = ENOMEM; break;
    case XCB_CONN_CLOSED_PARSE_ERR: error = EINVAL; break;
    case XCB_CONN_CLOSED_INVALID_SCREEN: error = ENODEV; break;
    default: error = socket_error ? socket_error : ECONNREFUSED; break;
  }
  if (error) {
    // xcb_connect returns a connection object even when it fails, and that object must still be
    // released.
    xcb_disconnect(conn);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // For display ":0.1" the loop steps once, to the second screen. When the server has fewer
  // screens than asked for, rem reaches 0 and the open fails with ENODEV.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(conn);
    error = ENODEV;
    return nullptr;
  }
  // From here the object owns the connection, and its destructor disconnects it.
  std::unique_ptr<X11Connection> self(new X11Connection(conn, it.data->root));

  // The extension data is cached inside the connection and belongs to it, so it is kept as a plain
  // pointer and must not be freed.
  const xcb_query_extension_reply_t* xinput = xcb_get_extension_data(conn, &xcb_input_id);
  if (xinput && xinput->present) {
    // The client has to announce its XInput version before it uses XInput 2 requests. The reply
    // holds the version the server settles on: 2.1 leaves xinput_ok_ false, 2.2 sets it.
    Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(conn, xcb_input_xi_query_version(conn, 2, 2), nullptr));
    self->xinput_opcode_ = xinput->major_opcode;
    self->xinput_ok_ = version && (version->major_version > 2 ||
                                   (version->major_version == 2 && version->minor_version >= 2));
  }
  return self;
}

X11Connection::~X11Connection() { xcb_disconnect(conn_); }

xcb_window_t X11Connection::create_hidden_window(const std::string& class_name) {
  const xcb_window_t window = xcb_generate_id(conn_);
  // An input-only window must have depth 0 and border width 0, or the server refuses it with a
  // Match error.
  if (check(conn_, xcb_create_window_checked(conn_, 0, window, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                             XCB_COPY_FROM_PARENT, 0, nullptr)) != 0)
    return 0;
  // WM_CLASS holds instance and class name, each ending in NUL.
  const std::string wm_class = class_name + '\0' + class_name + '\0';
  // The length is passed explicitly because the value contains NULs: class name "abc" makes 8
  // bytes.
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(wm_class.size()), wm_class.data());
  xcb_flush(conn_);
  return window;
}

// Creates the atom when the server does not know it yet, so XCB_ATOM_NONE means that the request
// itself failed. Nothing is cached; each call is a round trip.
xcb_atom_t X11Connection::atom(const char* name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

void X11Connection::send_wake(xcb_window_t window, xcb_atom_t type) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = type;
  // An empty event mask sends the event to the window's creator: this connection.
  xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  // No reply is awaited here, so without the flush the event could sit in the output buffer and
  // the waiting thread would sleep on.
  xcb_flush(conn_);
}

KeyboardMap X11Connection::keyboard_map() {
  const xcb_setup_t* setup = xcb_get_setup(conn_);
  // The protocol keeps keycodes within 8 to 255, so the count is at most 248 and fits in a byte.
  const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
      conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, count), nullptr));
  Reply<xcb_get_modifier_mapping_reply_t> modifiers(
      xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr));
  if (!mapping || !modifiers) return {};
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  const int sym_count = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
  const xcb_keycode_t* mods = xcb_get_modifier_mapping_keycodes(modifiers.get());
  const int mod_count = xcb_get_modifier_mapping_keycodes_length(modifiers.get());
  // The arrays point into the two replies, which are freed on return, so their contents are copied
  // into vectors. The keysyms lie in groups of keysyms_per_keycode, the first group belonging to
  // min_keycode.
  return KeyboardMap(setup->min_keycode, mapping->keysyms_per_keycode, std::vector<uint32_t>(syms, syms + sym_count),
                     modifiers->keycodes_per_modifier, std::vector<uint8_t>(mods, mods + mod_count));
}

KeysDown X11Connection::keys_down() {
  KeysDown down;
  Reply<xcb_query_keymap_reply_t> reply(xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr));
  if (!reply) return down;
  // The server packs one bit per keycode, lowest bit first: keycode 38 is bit 6 of byte 4. A
  // failed query has already returned an empty set, which looks the same as no key being down.
  for (size_t i = 0; i < 256; ++i)
    if (reply->keys[i / 8] & (1u << (i % 8))) down.set(i);
  return down;
}

int X11Connection::select_raw_keys(bool on) {
  if (!xinput_ok_) return ENOTSUP;
  // The request expects the mask words directly behind the header, which this layout provides;
  // mask_len counts them in 4-byte units.
  struct {
    xcb_input_event_mask_t head;
    uint32_t mask;
  } selection{};
  selection.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
  selection.head.mask_len = 1;
  selection.mask = on ? (XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE) : 0;
  return check(conn_, xcb_input_xi_select_events_checked(conn_, root_, 1, &selection.head));
}

std::optional<RawKeyEvent> X11Connection::raw_key_event(const xcb_generic_event_t* event) const {
  // The top bit only marks events that came through SendEvent, so it is masked off before the type
  // is compared.
  if ((event->response_type & 0x7f) != XCB_GE_GENERIC) return std::nullopt;
  const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
  // Extensions share the generic event code and number their own event types, so the type means
  // something only once the opcode has matched.
  if (!xinput_ok_ || generic->extension != xinput_opcode_) return std::nullopt;
  if (generic->event_type != XCB_INPUT_RAW_KEY_PRESS && generic->event_type != XCB_INPUT_RAW_KEY_RELEASE)
    return std::nullopt;
  // Raw presses and releases have the same layout, so the press struct reads both.
  const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
  // detail is 32 bits wide; cut down to a byte, 294 would pass for keycode 38.
  if (raw->detail > 255) return std::nullopt;
  return RawKeyEvent{static_cast<uint8_t>(raw->detail), generic->event_type == XCB_INPUT_RAW_KEY_PRESS};
}

bool X11Connection::tap_key(uint8_t keycode) {
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(conn_, &xcb_test_id);
  if (!xtest || !xtest->present || keycode == 0) return false;
  xcb_test_fake_input(conn_, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  // The press is only queued; waiting for the release also sends it, and the server handles both
  // in order. The answer reflects the release.
  return check(conn_, xcb_test_fake_input_checked(conn_, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0,
                                                  0, 0)) == 0;
}

int X11Connection::send_chord(uint8_t modifier, uint8_t key, int& error) {
  error = 0;
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(conn_, &xcb_test_id);
  if (!xtest || !xtest->present || modifier == 0 || key == 0) return 0;
  const std::pair<uint8_t, uint8_t> events[] = {
      {XCB_KEY_PRESS, modifier}, {XCB_KEY_PRESS, key}, {XCB_KEY_RELEASE, key}, {XCB_KEY_RELEASE, modifier}};
  int sent = 0;
  for (const auto& [type, keycode] : events) {
    // A refusal does not end the loop, so the releases are still sent and no accepted press is
    // left held. If just the second event is refused, the result is 3 and `error` holds that
    // event's code.
    const int rc = check(conn_, xcb_test_fake_input_checked(conn_, type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
    if (rc == 0) {
      ++sent;
    } else if (error == 0) {
      error = rc;
    }
  }
  return sent;
}

uint32_t X11Connection::active_window_pid() { return window_pid(active_window()); }

namespace {

// The first 32-bit value of a property, when it holds one.
std::optional<uint32_t> cardinal_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  // The length is given in 4-byte units, so this reads one value. A missing property comes back
  // with format 0 and gives nullopt, which callers can tell apart from a stored 0.
  Reply<xcb_get_property_reply_t> prop(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr));
  if (!prop || prop->format != 32 || xcb_get_property_value_length(prop.get()) < 4) return std::nullopt;
  return *static_cast<const uint32_t*>(xcb_get_property_value(prop.get()));
}

}  // namespace

bool X11Connection::has_ewmh_manager() {
  return cardinal_property(conn_, root_, atom("_NET_SUPPORTING_WM_CHECK")).value_or(XCB_NONE) != XCB_NONE;
}

xcb_window_t X11Connection::active_window() {
  // A running manager publishes the window in front (none while it has not yet). Without
  // one, the focus tells, unless a stand-in has published the property.
  std::optional<uint32_t> active = cardinal_property(conn_, root_, atom("_NET_ACTIVE_WINDOW"));
  // A stored 0 counts as an answer and returns "none" without looking at the focus. The manager is
  // checked only when the property is missing.
  if (active || has_ewmh_manager()) return active.value_or(XCB_NONE);
  return input_focus();
}

xcb_window_t X11Connection::input_focus() {
  Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  if (!focus || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus->focus == root_) return XCB_NONE;
  return focus->focus;
}

bool X11Connection::is_minimised(xcb_window_t window) {
  const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
  Reply<xcb_get_property_reply_t> prop(xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64), nullptr));
  // Without the test for a failed atom lookup, the search below would run for atom 0.
  if (!prop || prop->format != 32 || hidden == XCB_NONE) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(prop.get()));
  // The value length is in bytes: 12 bytes are 3 atoms. The request above caps the list at 64.
  const int count = xcb_get_property_value_length(prop.get()) / 4;
  return std::find(atoms, atoms + count, hidden) != atoms + count;
}

bool X11Connection::window_exists(xcb_window_t window) {
  if (window == XCB_NONE) return false;
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr));
  // A window that is gone makes the server answer with an error, which leaves the reply null; a
  // broken connection gives false too.
  return attributes != nullptr;
}

bool X11Connection::is_within(xcb_window_t window, xcb_window_t ancestor) {
  // Bounded: a window tree deeper than this is not a real desktop.
  for (int depth = 0; depth < 64 && window != XCB_NONE; ++depth) {
    // Compared before the root test, so the root itself works as an ancestor.
    if (window == ancestor) return true;
    if (window == root_) return false;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr));
    if (!tree) return false;
    window = tree->parent;
  }
  return false;
}

bool X11Connection::request_activation(xcb_window_t window) {
  if (!has_ewmh_manager()) {
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    // The raise is queued unchecked; the checked focus request after it pushes it out and alone
    // decides the result.
    xcb_configure_window(conn_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    return set_input_focus(window);
  }
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("_NET_ACTIVE_WINDOW");
  event.data.data32[0] = 2;  // source: a pager, which the manager obeys without focus-stealing checks
  event.data.data32[1] = XCB_CURRENT_TIME;
  // Sent to the root with the substructure masks, the message reaches the window manager, which
  // holds the redirect selection there. True means that the server took the event, not that the
  // window is active yet.
  return check(conn_, xcb_send_event_checked(
                          conn_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                          reinterpret_cast<const char*>(&event))) == 0;
}

bool X11Connection::set_input_focus(xcb_window_t window) {
  // Focus falls back to the parent if the window later becomes unviewable. A window that is not
  // viewable now is refused with a Match error.
  return check(conn_, xcb_set_input_focus_checked(conn_, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME)) == 0;
}

bool X11Connection::supports_ping(xcb_window_t window) {
  const xcb_atom_t ping = atom("_NET_WM_PING");
  Reply<xcb_get_property_reply_t> prop(xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, window, atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, 0, 64), nullptr));
  if (!prop || prop->format != 32) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(prop.get()));
  const int count = xcb_get_property_value_length(prop.get()) / 4;
  return ping != XCB_NONE && std::find(atoms, atoms + count, ping) != atoms + count;
}

void X11Connection::watch_root_substructure(bool on) {
  const uint32_t mask = on ? XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY : XCB_EVENT_MASK_NO_EVENT;
  // The mask replaces this connection's whole core event selection on the root. The raw key
  // selection is kept separately by XInput and is not affected.
  xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(conn_);
}

bool X11Connection::send_ping(xcb_window_t window, uint32_t token) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("_NET_WM_PING");
  event.data.data32[1] = token;  // the timestamp field; the client hands it back unchanged
  // The answer arrives at the root window, so the pinged window has to travel in the data to be
  // identified.
  event.data.data32[2] = window;
  return check(conn_, xcb_send_event_checked(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                             reinterpret_cast<const char*>(&event))) == 0;
}

std::pair<int32_t, int32_t> X11Connection::root_size() {
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr));
  // X windows cannot have zero size, so {0, 0} is unmistakably a failure.
  if (!geometry) return {0, 0};
  return {geometry->width, geometry->height};
}

uint32_t X11Connection::window_pid(xcb_window_t window) {
  if (window == XCB_NONE) return 0;
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(conn_, &xcb_res_id);
  if (res && res->present) {
    // Any resource id of a client identifies it here, so the window id is enough. The server
    // supplies the pid itself, whereas _NET_WM_PID is whatever the client wrote, hence the order.
    // Without a local pid entry, the property is tried.
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    Reply<xcb_res_query_client_ids_reply_t> ids(
        xcb_res_query_client_ids_reply(conn_, xcb_res_query_client_ids(conn_, 1, &spec), nullptr));
    if (ids) {
      for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length >= 4)
          return *xcb_res_client_id_value_value(it.data);
      }
    }
  }
  const xcb_atom_t wm_pid = atom("_NET_WM_PID");
  Reply<xcb_get_property_reply_t> pid(
      xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, window, wm_pid, XCB_ATOM_CARDINAL, 0, 1), nullptr));
  if (!pid || xcb_get_property_value_length(pid.get()) < 4) return 0;
  return *static_cast<const uint32_t*>(xcb_get_property_value(pid.get()));
}

bool X11Connection::use_detectable_autorepeat() {
  // XKB requests are refused until the client has announced that it uses the extension, so this
  // comes first.
  Reply<xcb_xkb_use_extension_reply_t> use(
      xcb_xkb_use_extension_reply(conn_, xcb_xkb_use_extension(conn_, 1, 0), nullptr));
  if (!use || !use->supported) return false;
  Reply<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
      conn_,
      xcb_xkb_per_client_flags(conn_, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                               XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
      nullptr));
  // The reply carries the flags now in force, so a server that ignored the request gives false.
  return flags && (flags->value & XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT);
}

}  // namespace platform::x11
