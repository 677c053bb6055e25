/*
 * Checks how a text caret is located, first through CaretLocator's static helpers on plain
 * numbers, then end to end through clipboard.getCaretPos(). The end-to-end case starts a private
 * session bus, a window manager and a GTK entry window, types into the entry and compares the
 * reported caret with the entry's rectangle. The bus has to be up before the application starts,
 * since the application inherits its address from the environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "clipboard_fixture.h"
#include "engine_fixture.h"
#include "modules/desktop/caret_locator.h"
#include "support/eventually.h"
#include "support/xdotool_driver.h"
#include "x11_test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace clipboard_testing;
using platform::freedesktop::AccessibilityBus;
using platform::freedesktop::CaretCell;
using x11_testing::Peer;

TEST(CaretChecks, PlausibleOnScreenAndFromTheCellsBesideTheCaret) {
  // Width may be 0 to 100 and height 1 to 300, both ends included: a caret without width is
  // accepted, one without height is not.
  const struct {
    int32_t width, height;
    bool plausible;
  } sizes[] = {{0, 1, true}, {100, 300, true}, {2, 0, false}, {2, 301, false}, {101, 20, false}, {-1, 20, false},
               {2, -5, false}};
  for (const auto& s : sizes) EXPECT_EQ(CaretLocator::plausible(s.width, s.height), s.plausible) << s.width << "x" << s.height;

  // Points up to 64 pixels outside the screen still count: 1280 + 64 = 1344 and 800 + 64 = 864
  // pass, while 865 does not.
  const struct {
    int32_t x, y;
    bool on;
  } points[] = {{-64, -64, true}, {1344, 864, true}, {-65, 10, false}, {-100, 10, false}, {10, 865, false}};
  for (const auto& p : points) EXPECT_EQ(CaretLocator::on_screen(p.x, p.y, 0, 0, 1280, 800), p.on) << p.x << "," << p.y;

  using Cells = AccessibilityBus::CaretCells;
  const struct {
    const char* name;
    Cells cells;
    // The y is the bottom of the cell, 50 + 17 = 67, and the width is a fixed 2. Without a usable
    // cell after the caret, x is the right edge of the one before: 91 + 9 = 100. A cell outside
    // the plausible sizes is treated as missing.
    std::optional<std::tuple<int32_t, int32_t, int32_t, int32_t>> want;  // x, y, width, height
  } cases[] = {
      {"the cell after the caret", {CaretCell{100, 50, 9, 17}, CaretCell{91, 50, 9, 17}}, {{100, 67, 2, 17}}},
      {"at the end: the right edge of the cell before", {std::nullopt, CaretCell{91, 50, 9, 17}}, {{100, 67, 2, 17}}},
      {"a cell 400 pixels high is passed over", {CaretCell{100, 50, 9, 400}, CaretCell{91, 50, 9, 17}}, {{100, 67, 2, 17}}},
      {"no cell", {std::nullopt, std::nullopt}, std::nullopt},
      {"nothing plausible", {CaretCell{100, 50, 500, 17}, CaretCell{91, 50, 9, 0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto caret = CaretLocator::from_cells(c.cells);
    ASSERT_EQ(caret.has_value(), c.want.has_value());
    if (!caret) continue;
    EXPECT_EQ(std::make_tuple(caret->x, caret->y, caret->width, caret->height), *c.want);
    EXPECT_TRUE(caret->valid);
    EXPECT_STREQ(caret->source, "atspi");
  }
}

// A session bus of this test's own, with the accessibility bus it starts on demand; the
// applications started afterwards publish their widgets there.
struct AccessibleSession {
  // With --nofork the daemon stays the direct child, so terminate() reaches it; --print-address=1
  // writes its address to standard output, where wait_line picks it up.
  Peer daemon{{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}};
  AccessibleSession() {
    const std::string address = daemon.wait_line("");
    EXPECT_NE(address, "<timeout>");
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // GTK does not publish its widgets when this variable is set.
    unsetenv("NO_AT_BRIDGE");
  }
  ~AccessibleSession() { daemon.terminate(); }
};

TEST(CaretPos, FindsTheFocusedEntrysCaretOnTheAccessibilityBus) {
  // Declared first so that it is destroyed last: the application and the clipboard go away while
  // the bus is still running.
  AccessibleSession session;
  WindowManager wm;
  Clipboard c;
  Peer app({"/usr/bin/python3", testing_support::source_path("tests/modules/desktop/peers/gtk_entry_window.py")});
  std::istringstream ids(app.wait_line("ready:", 1min));
  std::string target, other;
  ids >> target >> other;
  ASSERT_FALSE(target.empty());
  // xdotool types into whichever window has the focus, so the target must be active before the
  // text is sent.
  ASSERT_TRUE(testing_support::XdotoolDriver().activate(target));
  ASSERT_TRUE(x11_testing::xdotool({"type", "--delay", "5", "caret here"}));
  app.send("geometry");
  std::istringstream geometry(app.wait_line("geometry:"));
  int ex = 0, ey = 0, ew = 0, eh = 0;
  geometry >> ex >> ey >> ew >> eh;
  // A failed extraction leaves the width at 0, so this also catches a geometry line that never
  // came or could not be read.
  ASSERT_GT(ew, 0);

  // The entry's accessible object may need a moment to report the focus.
  std::string caret;
  // The last answer stays in caret even if the wait runs out, so the assertion below can print it.
  testing_support::eventually([&] {
    // A function scope each time: the script runs again in the same context.
    caret = c.run("(() => { const p = clipboard.getCaretPos(); return [p.valid, p.source, p.x, p.y, p.width, p.height].join(); })()");
    return caret.starts_with("true");
  });
  std::istringstream fields(caret);
  std::string valid, source, x, y, w, h;
  std::getline(fields, valid, ',');
  std::getline(fields, source, ',');
  std::getline(fields, x, ',');
  std::getline(fields, y, ',');
  std::getline(fields, w, ',');
  std::getline(fields, h, ',');
  // Must stop the test on failure: std::stoi below throws on an empty field.
  ASSERT_EQ(valid + "," + source, "true,atspi") << caret;
  // After "caret here" the caret stands inside the entry, right of its left edge.
  EXPECT_GT(std::stoi(x), ex);
  EXPECT_LT(std::stoi(x), ex + ew);
  EXPECT_GT(std::stoi(y), ey);
  // The reported y is the caret's bottom edge, so it may coincide with the bottom of the entry.
  EXPECT_LE(std::stoi(y), ey + eh);
  EXPECT_EQ(w, "2");
  EXPECT_GT(std::stoi(h), 0);
}

TEST(CaretPos, NothingInFrontGivesTheEmptyResult) {
  Clipboard c;
  engine_testing::EngineLogCapture log;
  // Finding no caret is an ordinary answer, not an exception: scripts get the full object and have
  // to test valid before using the -1 coordinates.
  EXPECT_EQ(c.run("JSON.stringify(clipboard.getCaretPos())"),
            R"({"x":-1,"y":-1,"width":0,"height":0,"valid":false,"source":"none"})");
  EXPECT_NE(log.text().find("[CaretPos] no caret located (foreground app exposes none)"), std::string::npos);
}

}  // namespace
