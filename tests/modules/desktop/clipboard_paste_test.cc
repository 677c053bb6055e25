#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <sstream>
#include <string>

#include "clipboard_fixture.h"
#include "modules/desktop/clipboard_paste.h"
#include "support/eventually.h"
#include "support/subprocess.h"
#include "support/xdotool_driver.h"
#include "x11_test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace clipboard_testing;
using x11_testing::Peer;

// The other application: a GTK entry window ("target") and a second window ("other").
struct EntryApp {
  Peer app{{"/usr/bin/python3", testing_support::source_path("tests/modules/desktop/peers/gtk_entry_window.py")}};
  std::string target, other;
  EntryApp() {
    std::istringstream ids(app.wait_line("ready:", 1min));
    ids >> target >> other;
  }
  bool activate(const std::string& window) { return testing_support::XdotoolDriver().activate(window); }
  // Returns once the application has handled everything sent to it so far and sits idle
  // in its loop: a paste that follows finds it still, not busy with the activations
  // before it, and its ping is answered at once.
  void settle() {
    app.send("text");
    app.wait_line("text:");
  }
  // The entry's text once it equals `want` (or whatever it holds after a minute).
  std::string text_becomes(const std::string& want) {
    std::string text;
    testing_support::eventually([&] {
      app.send("text");
      return (text = app.wait_line("text:")) == want;
    });
    return text;
  }
};

TEST(ClipboardPaste, RestoresTheCapturedWindowAndPastesIntoIt) {
  WindowManager wm;
  Clipboard c;
  EXPECT_EQ(c.run("clipboard.pasteToActiveWindow()"), "false");  // nothing captured yet
  EntryApp app;
  ASSERT_FALSE(app.target.empty());

  ASSERT_TRUE(app.activate(app.target));
  ASSERT_EQ(c.run("clipboard.captureActiveWindow()"), "true");
  ASSERT_TRUE(app.activate(app.other));

  // The entry asks our service thread for the text while the script thread waits here.
  ASSERT_EQ(c.run("clipboard.setText('Grüße aus der Zwischenablage')"), "true");
  app.settle();
  EXPECT_EQ(c.run("clipboard.pasteToActiveWindow()"), "true");
  EXPECT_EQ(app.text_becomes("Grüße aus der Zwischenablage"), "Grüße aus der Zwischenablage");
  EXPECT_EQ(sh("xdotool getactivewindow"), app.target + "\n");

  // Already in front with the focus: Shift+Insert pastes at the caret. The capture stays.
  ASSERT_EQ(c.run("clipboard.setText(' 2')"), "true");
  EXPECT_EQ(c.run("clipboard.pasteToActiveWindow()"), "true");
  EXPECT_EQ(app.text_becomes("Grüße aus der Zwischenablage 2"), "Grüße aus der Zwischenablage 2");

  app.app.send("close");
  ASSERT_EQ(app.app.wait_line("closed:"), "");
  EXPECT_TRUE(testing_support::eventually([&] { return sh("xdotool getactivewindow") != app.target + "\n"; }));
  EXPECT_EQ(c.run("clipboard.pasteToActiveWindow()"), "false");
}

// A target that handles no events (here: stopped outright) is refused once its ping goes
// unanswered, and the keys are not sent.
TEST(ClipboardPaste, AHungTargetIsRefused) {
  WindowManager wm;
  Clipboard c;
  EntryApp app;
  ASSERT_FALSE(app.target.empty());
  ASSERT_TRUE(app.activate(app.target));
  ASSERT_EQ(c.run("clipboard.captureActiveWindow()"), "true");
  ASSERT_TRUE(app.activate(app.other));
  ASSERT_EQ(c.run("clipboard.setText('never')"), "true");
  ASSERT_EQ(::kill(app.app.pid(), SIGSTOP), 0);
  EXPECT_EQ(c.run("clipboard.pasteToActiveWindow()"), "false");
  ASSERT_EQ(::kill(app.app.pid(), SIGCONT), 0);
  app.app.send("text");
  EXPECT_EQ(app.app.wait_line("text:", 1min), "");
}

// A window of this process, mapped and shown by the window manager.
struct OwnWindow {
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  xcb_window_t window = 0;
  OwnWindow() {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    window = xcb_generate_id(conn);
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(conn, window);
    xcb_flush(conn);
  }
  ~OwnWindow() { xcb_disconnect(conn); }
  std::string id() const { return std::to_string(window); }
};

TEST(ClipboardPaste, OurOwnWindowInFrontKeepsTheCapture) {
  WindowManager wm;
  Clipboard c;
  OwnWindow own;
  EntryApp app;
  ASSERT_FALSE(app.target.empty());
  ASSERT_TRUE(app.activate(own.id()));
  EXPECT_EQ(c.run("clipboard.captureActiveWindow()"), "false");  // nothing captured before

  ASSERT_TRUE(app.activate(app.target));
  ASSERT_EQ(c.run("clipboard.captureActiveWindow()"), "true");
  ASSERT_TRUE(app.activate(own.id()));
  EXPECT_EQ(c.run("clipboard.captureActiveWindow()"), "true");  // the earlier target still exists
  ASSERT_EQ(c.run("clipboard.setText('kept')"), "true");
  app.settle();
  EXPECT_EQ(c.run("clipboard.pasteToActiveWindow()"), "true");  // it went to the target, not to us
  EXPECT_EQ(app.text_becomes("kept"), "kept");

  app.app.send("close");
  ASSERT_EQ(app.app.wait_line("closed:"), "");
  ASSERT_TRUE(app.activate(own.id()));
  EXPECT_EQ(c.run("clipboard.captureActiveWindow()"), "false");
}

TEST(ClipboardPaste, CaptureNeedsAWindowInFront) {
  WindowManager wm;
  Clipboard c;
  // A desktop with nothing active.
  EXPECT_EQ(c.run("clipboard.captureActiveWindow() + ',' + clipboard.pasteToActiveWindow()"), "false,false");
}

}  // namespace
