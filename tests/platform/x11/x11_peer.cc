// Another X client for the tests, in a process of its own: it makes a window (printed as
// "window <id>"), with --grab-ctrl-k grabs Ctrl+K first ("grabbed"), and reports every
// raw key press ("raw <keycode>") and every key press it receives through its grab
// ("key <keycode>"). With --grab-ctrl-k-numlock it grabs Ctrl+K only while NumLock is
// on. It ends when its standard input closes.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/x11/virtual_keys.h"
#include "platform/x11/x11_connection.h"

using platform::x11::X11Connection;

int main(int argc, char** argv) {
  const bool numlock_only = argc > 1 && std::strcmp(argv[1], "--grab-ctrl-k-numlock") == 0;
  const bool grab = numlock_only || (argc > 1 && std::strcmp(argv[1], "--grab-ctrl-k") == 0);
  int error = 0;
  std::unique_ptr<X11Connection> x = X11Connection::open(error);
  if (!x) {
    std::printf("error %d\n", error);
    return 1;
  }
  xcb_connection_t* c = x->conn();
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x->root(), 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_map_window(c, window);
  xcb_flush(c);
  if (grab) {
    const platform::x11::KeyboardMap map = x->keyboard_map();
    const uint8_t keycode = map.keycode_for_virtual_key('K');
    const uint16_t numlock = map.modifier_mask_of_keysym(XK_Num_Lock);
    for (uint16_t locks : map.lock_mask_combinations()) {
      if (numlock_only && locks != numlock) continue;
      xcb_grab_key(c, 1, x->root(), XCB_MOD_MASK_CONTROL | locks, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
  }
  const int raw = x->select_raw_keys(true);
  std::printf("window %u\n", window);
  if (grab) std::printf("grabbed\n");
  if (raw) std::printf("error raw %d\n", raw);
  std::fflush(stdout);

  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7f) == XCB_KEY_PRESS)
        std::printf("key %u\n", reinterpret_cast<xcb_key_press_event_t*>(event)->detail);
      else if (auto key = x->raw_key_event(event); key && key->press)
        std::printf("raw %u\n", key->keycode);
      std::free(event);
      std::fflush(stdout);
    }
    if (x->broken()) return 1;
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) {
      char buffer[64];
      if (read(0, buffer, sizeof buffer) <= 0) return 0;
    }
  }
}
