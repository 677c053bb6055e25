/*
 * Checks the desktop service against a real X server, with a peer process holding a competing
 * grab, and then with no usable display. Both tests use the one shared instance, so the first
 * stops it before it ends.
 */
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/x11/desktop_service.h"
#include "platform/x11/virtual_keys.h"
#include "platform/x11/x11_connection.h"
#include "x11_test_support.h"

namespace {

using namespace platform::x11;

// Whether a connection of the test's own may grab Ctrl+K without lock modifiers.
bool plain_ctrl_k_is_free() {
  // The probe needs its own connection, since X refuses a grab only when another client holds the
  // combination.
  int error = 0;
  auto x = X11Connection::open(error);
  const uint8_t keycode = x->keyboard_map().keycode_for_virtual_key('K');
  std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> refused(
      xcb_request_check(x->conn(), xcb_grab_key_checked(x->conn(), 1, x->root(), XCB_MOD_MASK_CONTROL, keycode,
                                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
      &std::free);
  // The checked request yields an error object on refusal and null on success.
  return !refused;
}

TEST(DesktopService, ARefusedGrabReleasesTheMasksAlreadyTaken) {
  x11_testing::Peer peer({x11_testing::peer_path(), "--grab-ctrl-k-numlock"});
  // Waiting for this line makes sure that the peer's Num Lock variant is taken before the service
  // tries its masks.
  ASSERT_EQ(peer.wait_line("grabbed"), "");
  DesktopService& service = DesktopService::instance();
  ASSERT_EQ(service.ensure_started(), 0);
  EXPECT_EQ(service.grab_hotkey(1, 'K', kModControl), kBadAccess);
  EXPECT_TRUE(plain_ctrl_k_is_free());

  EXPECT_EQ(service.grab_hotkey(2, 'J', kModControl), 0);
  EXPECT_EQ(service.grab_hotkey(3, 0xE8, kModControl), EINVAL) << "no key for it in the layout";
  service.stop();
  EXPECT_FALSE(service.running());
  EXPECT_FALSE(service.post({DesktopEvent::Kind::Hotkey, 2, true}));
}

TEST(DesktopService, WithoutDisplayNothingStarts) {
  unsetenv("DISPLAY");
  EXPECT_EQ(DesktopService::instance().ensure_started(), EINVAL);
  setenv("DISPLAY", ":nowhere", 1);
  EXPECT_EQ(DesktopService::instance().ensure_started(), EINVAL);
  EXPECT_FALSE(DesktopService::instance().running());
  // Without a keyboard map the lookup answers 0, the value for no key.
  EXPECT_EQ(DesktopService::instance().virtual_key_for_character('='), 0u);
}

}  // namespace
