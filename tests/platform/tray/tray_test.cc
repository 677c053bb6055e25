/*
 * Drives the tray over a private session bus on which BusPeer plays both the watcher and the host:
 * the tests read properties, call methods and send menu events as a desktop shell would. Waits go
 * through await or pump_until, which are given frame() so that the tray's events keep being
 * dispatched meanwhile. Replies are compared as printed GVariant text, clicks by the letters their
 * callbacks append, and registration by the log lines that LogLines gathers. The last two tests do
 * without a bus or take it away while the tray is open.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "diagnostics/engine_logger.h"
#include "platform/tray/tray.h"
#include "support/temp_dir.h"
#include "tray_test_bus.h"

namespace {

using tray_testing::await;
using tray_testing::BusPeer;
using tray_testing::PrivateBus;
using tray_testing::pump_until;

void frame() { Tray::dispatch_pending_events(); }

// Collects what the shared engine logger writes during this object's lifetime, by adding a sink of
// its own.
class LogLines {
 public:
  LogLines() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Level and message only, so that tests can compare text without a time stamp.
    sink_->set_pattern("%l %v");
    engine_log()->sinks().push_back(sink_);
  }
  ~LogLines() {
    // The logger outlives this object and shares ownership of the sink; left in the list, the sink
    // would go on writing to a destroyed stream.
    auto& sinks = engine_log()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() const { return out_.str(); }
  size_t count(const std::string& line) const {
    size_t n = 0;
    const std::string all = text();
    // Counts places where the text occurs, not whole lines, so a fragment of a longer message is
    // enough.
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }

 private:
  // Declared before sink_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// A 3x2 picture with distinct pixels, saved as `type` ("png", "ico").
std::string write_picture(const std::string& folder, const std::string& type) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  // Rows may be padded beyond the 12 bytes of three pixels, so the row start is reckoned with the
  // stride.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      // Red tells the column and green the row, so swapped axes or channels would show. The pixel
      // at x=1, y=1 gets red 11, green 60, blue 200.
      guchar* p = pixels + y * stride + x * 4;
      p[0] = static_cast<guchar>(10 * x + 1);   // R
      p[1] = static_cast<guchar>(50 + 10 * y);  // G
      p[2] = 200;                               // B
      p[3] = 255;                               // A
    }
  const std::string path = folder + "/icon." + type;
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), type.c_str(), nullptr, nullptr));
  g_object_unref(pixbuf);
  return path;
}

TEST(TrayIcon, DecodesFilesToNetworkOrderArgbAndRefusesTheRest) {
  testing_support::TempDir dir;
  for (const char* type : {"png", "ico"}) {
    const Tray::IconHandle icon = Tray::IconHandle::from_file(write_picture(dir.path().string(), type));
    ASSERT_TRUE(icon.owned()) << type;
    if (std::string(type) == "ico") continue;  // ICO files hold square pictures only
    EXPECT_EQ(icon.width, 3);
    EXPECT_EQ(icon.height, 2);
    // Second pixel of the second row: A R G B.
    const size_t at = (1 * 3 + 1) * 4;
    // `at` is 16 of 24 bytes. The file's order is R G B A, so alpha has to move to the front.
    EXPECT_EQ(std::vector<uint8_t>(icon.argb.begin() + at, icon.argb.begin() + at + 4),
              (std::vector<uint8_t>{255, 11, 60, 200}));
  }
  std::ofstream(dir.path().string() + "/broken.png") << "not a picture";
  // An empty path, a file that is no picture and a missing file all give an icon without a handle,
  // not an exception.
  for (const std::string& path : {std::string(), dir.path().string() + "/broken.png", dir.path().string() + "/missing.png"})
    EXPECT_FALSE(Tray::IconHandle::from_file(path).has_handle()) << path;
  EXPECT_FALSE(Tray::IconHandle::from_resource(101).has_handle());
  // This icon is a theme name and not a picture of its own, so it has a handle and yet is not
  // owned.
  const Tray::IconHandle system = Tray::IconHandle::from_resource(Tray::kApplicationIconId);
  EXPECT_TRUE(system.has_handle());
  EXPECT_FALSE(system.owned());
  EXPECT_EQ(system.theme_name, "application-x-executable");
}

// A tray on a private bus, with a watcher and a host peer.
struct Bus {
  // The bus comes before the peer that uses it, and so is also destroyed after it. Tests declare
  // their tray after this struct, which makes the tray go first of all.
  PrivateBus bus;
  BusPeer peer;
  LogLines log;

  // The latest registration counts; before the first one the name is empty.
  std::string item_name() { return peer.registrations().empty() ? "" : peer.registrations().back(); }
  std::string call(const std::string& path, const std::string& interface, const std::string& method,
                   GVariant* params) {
    return await(peer.call(item_name(), path, interface, method, params), frame).text();
  }
  std::string item(const std::string& method, GVariant* params = nullptr) {
    // Activate and ContextMenu take a screen position, so calls without arguments get (0, 0).
    return call(Tray::kItemPath, "org.kde.StatusNotifierItem", method, params ? params : g_variant_new("(ii)", 0, 0));
  }
  std::string menu(const std::string& method, GVariant* params) {
    return call(Tray::kMenuPath, "com.canonical.dbusmenu", method, params);
  }
  std::string event(int id, const char* name) {
    return menu("Event", g_variant_new("(isvu)", id, name, g_variant_new_int32(0), 0u));
  }
  // Parent 0 is the root, depth -1 asks for all levels, and an empty name list asks for all
  // properties.
  std::string layout() { return menu("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))); }
  std::string property(const std::string& name) {
    return await(peer.get_property(item_name(), Tray::kItemPath, "org.kde.StatusNotifierItem", name), frame).text();
  }
  bool registered(size_t count) {
    // Registrations add up over watcher restarts, so a second one is awaited with a count of 2.
    return pump_until([&] { return peer.registrations().size() >= count; }, frame);
  }
};

TEST(Tray, RegistersAndServesIconTooltipAndChanges) {
  Bus b;
  b.peer.start_watcher();
  testing_support::TempDir dir;
  Tray::Tray tray("My tray", Tray::IconHandle::from_file(write_picture(dir.path().string(), "png")));
  ASSERT_TRUE(b.registered(1));
  EXPECT_TRUE(pump_until([&] { return tray.added(); }, frame));
  // The fields are icon name, pictures, title and text; the tray's text goes into the title.
  EXPECT_EQ(b.property("ToolTip"), "(<('', @a(iiay) [], 'My tray', '')>,)");
  EXPECT_EQ(b.property("Menu"), "(<objectpath '/MenuBar'>,)");
  // A R G B per pixel, rows top to bottom.
  EXPECT_EQ(b.property("IconPixmap"),
            "(<[(3, 2, [byte 0xff, 0x01, 0x32, 0xc8, 0xff, 0x0b, 0x32, 0xc8, 0xff, 0x15, 0x32, 0xc8, "
            "0xff, 0x01, 0x3c, 0xc8, 0xff, 0x0b, 0x3c, 0xc8, 0xff, 0x15, 0x3c, 0xc8])]>,)");
  EXPECT_FALSE(tray.get_bounds().valid);
  for (const auto& [path, interface] : {std::pair{Tray::kItemPath, "org.kde.StatusNotifierItem"},
                                        std::pair{Tray::kMenuPath, "com.canonical.dbusmenu"}})
    EXPECT_NE(b.call(path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr).find(interface),
              std::string::npos);

  // Forgets the signals sent so far, so that those found below come from the changes that follow.
  b.peer.clear_signals();
  // The tooltip is cut at 127 characters, so 200 go in and 127 come back.
  tray.set_tooltip(std::string(200, 'x'));
  EXPECT_EQ(tray.tooltip().size(), 127u);
  EXPECT_FALSE(tray.set_icon(Tray::IconHandle::from_file(dir.path().string() + "/missing.png")));
  EXPECT_TRUE(tray.set_icon(Tray::IconHandle::from_resource(Tray::kApplicationIconId)));
  EXPECT_EQ(b.property("IconName"), "(<'application-x-executable'>,)");
  // A themed icon has to clear the old picture, or a host could go on showing it.
  EXPECT_EQ(b.property("IconPixmap"), "(<@a(iiay) []>,)");
  // Read after the property calls on purpose: messages from one sender arrive in order, so signals
  // sent before a reply are in by the time the reply is.
  const auto signals = b.peer.signals();
  EXPECT_NE(std::find(signals.begin(), signals.end(), "org.kde.StatusNotifierItem.NewToolTip"), signals.end());
  EXPECT_NE(std::find(signals.begin(), signals.end(), "org.kde.StatusNotifierItem.NewIcon"), signals.end());

  // Closing takes the item off the bus; a second close is harmless.
  const std::string name = b.item_name();
  tray.close();
  tray.close();
  EXPECT_FALSE(tray.added());
  // Nothing may answer under the old bus name any more, so the call has to come back with an
  // error.
  EXPECT_NE(await(b.peer.get_property(name, Tray::kItemPath, "org.kde.StatusNotifierItem", "Id"), frame).error, "");
}

TEST(Tray, ActivateGivesClicksAndOneDoubleClick) {
  Bus b;
  b.peer.start_watcher();
  Tray::Tray tray("t", Tray::IconHandle());
  std::string seen;
  tray.on_click = [&] { seen += "c"; };
  tray.on_double_click = [&] { seen += "d"; };
  tray.on_right_click = [&] { seen += "r"; };
  ASSERT_TRUE(b.registered(1));
  // The first call is a click, the second completes a double-click without counting as another
  // click, and the third is swallowed: "cd".
  b.item("Activate");
  b.item("Activate");
  b.item("Activate");  // within the suppression that follows a double-click
  EXPECT_EQ(seen, "cd");
  b.item("ContextMenu");
  EXPECT_EQ(seen, "cdr");
  EXPECT_EQ(b.layout(), "(0, (0, {'children-display': <'submenu'>}, []))");
}

TEST(Tray, MenuIdsLabelsAndDispatch) {
  Bus b;
  b.peer.start_watcher();
  Tray::Tray tray("t", Tray::IconHandle());
  ASSERT_TRUE(b.registered(1));
  std::string seen;
  auto toggle = std::make_shared<Tray::Toggle>("T", false, [&](bool v) { seen += v ? "T1" : "T0"; });
  auto disabled = std::make_shared<Tray::Button>("off", [&] { seen += "X"; });
  disabled->set_disabled(true);
  auto sub = std::make_shared<Tray::Submenu>("S");
  sub->set_children({std::make_shared<Tray::Button>("in", [&] { seen += "I"; })});
  // A single underscore marks the access key in a menu label, so the one in this text has to be
  // doubled on the bus, while "&" stays as it is. The accelerator follows after a tab.
  auto button = std::make_shared<Tray::Button>("a_b&c", [&] { seen += "B"; });
  button->set_accelerator("Ctrl+Q");
  // Separators count from 1073741825, which is 2^30 + 1, so adding one does not shift the ids of
  // the other entries.
  tray.set_entries({std::make_shared<Tray::Separator>(), button, sub, toggle, disabled,
                    std::make_shared<Tray::Label>("L")});
  // Ids depth-first from 1, separators numbered apart.
  EXPECT_EQ(b.layout(),
            "(1, (0, {'children-display': <'submenu'>}, [<(1073741825, {'type': <'separator'>}, @av [])>, "
            "<(1, {'label': <'a__b&c\\tCtrl+Q'>}, @av [])>, "
            "<(2, {'label': <'S'>, 'children-display': <'submenu'>}, [<(3, {'label': <'in'>}, @av [])>])>, "
            "<(4, {'label': <'T'>, 'toggle-type': <'checkmark'>, 'toggle-state': <0>}, @av [])>, "
            "<(5, {'label': <'off'>, 'enabled': <false>}, @av [])>, "
            "<(6, {'label': <'L'>, 'enabled': <false>}, @av [])>]))");
  // Entries 1, 3 and 4 append "B", "I" and "T1". The disabled button, the label and the unknown id
  // 99 must do nothing, though the host sends a click for each.
  for (int id : {1, 3, 4, 5, 6, 99}) b.event(id, "clicked");
  EXPECT_EQ(seen, "BIT1");
  EXPECT_EQ(b.menu("GetProperty", g_variant_new("(is)", 4, "toggle-state")), "(<1>,)");

  // While the host shows the menu, a rebuild waits for "closed".
  b.event(0, "opened");
  // Id 1 exists in the old and the new menu alike. Swapped at once, a click on the entry still on
  // screen would run another entry's action.
  tray.set_entries({std::make_shared<Tray::Button>("new", [] {})});
  EXPECT_EQ(b.menu("GetProperty", g_variant_new("(is)", 1, "label")), "(<'a__b&c\\tCtrl+Q'>,)");
  b.event(0, "closed");
  EXPECT_EQ(b.menu("GetProperty", g_variant_new("(is)", 1, "label")), "(<'new'>,)");
  EXPECT_EQ(tray.menu()->size(), 1u);

  // The opener leaving the bus counts as "closed"; a close asked for meanwhile waits for it.
  {
    // A connection of its own, which drops off the bus at the end of the block without sending
    // "closed", while b.peer stays.
    BusPeer opener;
    await(opener.call(b.item_name(), Tray::kMenuPath, "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", 0, "opened", g_variant_new_int32(0), 0u)),
          frame);
    tray.close();
    EXPECT_TRUE(tray.open());
  }
  EXPECT_TRUE(pump_until([&] { return !tray.open(); }, frame));
}

TEST(Tray, RegistersWhenTheWatcherAppearsAndAgainWhenItRestarts) {
  Bus b;
  // No watcher is running yet, so the first registration is refused, and the warning has to appear
  // in the log.
  Tray::Tray tray("t", Tray::IconHandle());
  const std::string refused =
      "warning [Tray] RegisterStatusNotifierItem failed (shell not ready?); will retry on TaskbarCreated";
  ASSERT_TRUE(pump_until([&] { return b.log.count(refused) == 1; }, frame)) << b.log.text();
  EXPECT_FALSE(tray.added());
  // A tray that is not registered still takes a new icon.
  EXPECT_TRUE(tray.set_icon(Tray::IconHandle::from_resource(Tray::kApplicationIconId)));

  const std::string readded = "info [Tray] taskbar (re)created -> tray icon re-added";
  b.peer.start_watcher();
  ASSERT_TRUE(b.registered(1));
  EXPECT_TRUE(pump_until([&] { return tray.added() && b.log.count(readded) == 1; }, frame));
  b.peer.stop_watcher();
  // Losing the watcher alone ends the registration; the tray stays open and registers again with
  // the next watcher.
  EXPECT_TRUE(pump_until([&] { return !tray.added(); }, frame));
  b.peer.start_watcher();
  EXPECT_TRUE(b.registered(2));
  EXPECT_TRUE(pump_until([&] { return b.log.count(readded) == 2; }, frame)) << b.log.text();
}

TEST(Tray, WithoutABusTheTrayStillWorks) {
  // Set before the tray is made, as the address must lead to no bus when the tray tries to
  // connect.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  LogLines log;
  Tray::Tray tray("t", Tray::IconHandle());
  EXPECT_TRUE(pump_until([&] { return log.count("RegisterStatusNotifierItem failed") == 1; }, frame));
  EXPECT_TRUE(tray.set_icon(Tray::IconHandle::from_resource(Tray::kApplicationIconId)));
  tray.set_entries({std::make_shared<Tray::Button>("b", [] {})});
  EXPECT_EQ(tray.menu()->size(), 1u);
  tray.close();
  EXPECT_FALSE(tray.open());
}

TEST(Tray, ALostBusIsARefusal) {
  LogLines log;
  // Held by pointer so that the bus can be ended while the tray is still alive.
  auto bus = std::make_unique<PrivateBus>();
  std::unique_ptr<Tray::Tray> tray;
  {
    // The peer lives only until the tray is registered, so it has left before the bus is taken
    // down.
    BusPeer peer;
    peer.start_watcher();
    tray = std::make_unique<Tray::Tray>("t", Tray::IconHandle());
    ASSERT_TRUE(pump_until([&] { return tray->added(); }, frame));
  }
  bus.reset();
  EXPECT_TRUE(pump_until([&] { return log.count("RegisterStatusNotifierItem failed") == 1; }, frame)) << log.text();
  EXPECT_FALSE(tray->added());
  // A new icon is accepted even though no host can show it any more.
  EXPECT_TRUE(tray->set_icon(Tray::IconHandle::from_resource(Tray::kApplicationIconId)));
}

}  // namespace
