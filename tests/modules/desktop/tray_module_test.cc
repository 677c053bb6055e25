/*
 * Drives the script-facing tray module through a private bus and checks both sides of it: what
 * script calls answer, and what a host on the bus sees. Each test builds a World, runs script to
 * create or change the tray, waits for its registration, then sends the item and menu calls a
 * desktop shell would send. Waits are given `frame`, because the module handles bus traffic only
 * when its events are dispatched on this thread. Script callbacks append to a shared `seen` array
 * that tests drain between steps. The served menu is rewritten into the JSON shape of `inspect` so
 * the two can be compared as text.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "modules/desktop/tray_module.h"
#include "platform/tray/tray.h"
#include "support/special_files.h"
#include "support/temp_dir.h"
#include "tray_test_bus.h"

namespace {

using tray_testing::await;
using tray_testing::BusPeer;
using tray_testing::PrivateBus;
using tray_testing::pump_until;

// Collection comes before dispatch, so whatever a callback retires during this dispatch stays
// alive until the next call. Tests that need a retired tray to remain on the bus call
// dispatch_events alone instead.
void frame() {
  Tray::Qjs::collect_retired();
  Tray::Qjs::dispatch_events();
}

// Returns the path so that the call can initialise a script argument directly. The tests recognise
// an icon by its width and height, so each file needs its own size; the colour is one opaque fill.
std::string write_png(const std::string& path, int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  return path;
}

// The layout the menu object serves, in the shape `inspect` gives (without the default
// flag, which the menu protocol cannot carry).
std::string layout_json(GVariant* node) {
  // A menu node is a triple of id, property dictionary and child array. The id at index 0 is not
  // read, since `inspect` has no counterpart in the compared text.
  GVariant* props = g_variant_get_child_value(node, 1);
  GVariant* children = g_variant_get_child_value(node, 2);
  // With "&s" the pointer borrows from `props`, so it is copied into a string while `props` is
  // still held. An absent property gives an empty string.
  auto text = [&](const char* name) {
    const char* value = nullptr;
    return g_variant_lookup(props, name, "&s", &value) ? std::string(value) : std::string();
  };
  std::string out = "{";
  // A separator gets fixed values and no accelerator, so nothing else the node might carry is read
  // here.
  if (text("type") == "separator") {
    out += R"("type":"separator","label":"","checked":false,"disabled":false})";
  } else {
    const std::string shown = text("label");
    std::string label;
    // Undoes the underscore escaping of menu labels, where a single one would mark a mnemonic. For
    // 'snake__case' the first underscore is kept and the extra increment skips the second, giving
    // 'snake_case'. The loop stops at the tab, which separates the label from the accelerator.
    for (size_t i = 0; i < shown.size() && shown[i] != '\t'; ++i) {
      label += shown[i];
      if (shown[i] == '_') ++i;
    }
    const size_t tab = shown.find('\t');
    // The lookups leave their variables untouched when a property is absent, so these initial
    // values act as the defaults: enabled, and not checked.
    gboolean enabled = TRUE;
    g_variant_lookup(props, "enabled", "b", &enabled);
    gint32 state = 0;
    g_variant_lookup(props, "toggle-state", "i", &state);
    // The property decides, not the number of children, so an empty submenu still comes out as a
    // submenu with "items":[].
    const bool submenu = text("children-display") == "submenu";
    out += std::string(R"("type":")") + (submenu ? "submenu" : "item") + R"(","label":")" + label + "\"";
    // The key is left out entirely without a tab, because the result is compared as text with JSON
    // in which a missing accelerator has no key.
    if (tab != std::string::npos) out += R"(,"accelerator":")" + shown.substr(tab + 1) + "\"";
    out += std::string(R"(,"checked":)") + (state == 1 ? "true" : "false") + R"(,"disabled":)" +
           (enabled ? "false" : "true");
    if (submenu) {
      out += R"(,"items":[)";
      for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Children are wrapped in variants, so each one takes two steps to reach, and both steps
        // return a reference that has to be released.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        out += (i ? "," : "") + layout_json(child);
        g_variant_unref(child);
        g_variant_unref(boxed);
      }
      out += "]";
    }
    out += "}";
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

// The main context with `tray` imported as a global, a private bus with a watcher and a
// host peer, and `seen`, which callbacks made by `track(name)` push to.
struct World {
  // Members are built in this order and destroyed in reverse: the bus exists before the peer and
  // the engine and outlasts both, and the log capture spans the engine's whole life.
  PrivateBus bus;
  BusPeer peer;
  engine_testing::EngineLogCapture log;
  engine_testing::Engine e;
  testing_support::TempDir dir;

  // Passing false leaves the bus without a watcher, so a test can start one after the tray has
  // been created.
  explicit World(bool watcher = true) {
    if (watcher) peer.start_watcher();
    install_tray_module(e.context);
    // `track('click')` pushes 'click' when called without an argument, while `track('toggle')`
    // called with true pushes 'toggle:true'.
    EXPECT_EQ(e.run_module("import * as tray from 'tray'; globalThis.tray = tray; globalThis.seen = [];"
                           "globalThis.track = (name) => (arg) => seen.push(arg === undefined ? name : name + ':' + arg);"),
              "ok");
  }
  // The body runs before any member is destroyed, so the script callbacks are released while the
  // engine they belong to still exists.
  ~World() { Tray::Qjs::clear_callbacks(); }

  std::string run(const std::string& code) { return e.run(code); }
  // The latest registration is the one addressed, so once a second tray has registered every
  // helper below talks to that one. Empty while nothing has registered.
  std::string item_name() { return peer.registrations().empty() ? "" : peer.registrations().back(); }
  // The count covers registrations since the start, including those of trays that have exited; a
  // test that makes a second tray therefore waits for 2.
  bool registered(size_t count = 1) {
    return pump_until([&] { return peer.registrations().size() >= count; }, frame);
  }
  // Frames are pumped while waiting, since the answer is produced by this same thread. Any
  // callback the call triggers has normally run by the time the reply is returned.
  tray_testing::Reply call(const char* path, const char* interface, const char* method, GVariant* params) {
    return await(peer.call(item_name(), path, interface, method, params), frame);
  }
  std::string item(const char* method) {
    return call(Tray::kItemPath, "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 0, 0)).text();
  }
  // The id is that of a menu entry, or 0 for the root, which is how the tests report the whole
  // menu as opened or closed.
  std::string event(int id, const char* name) {
    return call(Tray::kMenuPath, "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, name, g_variant_new_int32(0), 0u))
        .text();
  }
  std::string property(const char* name) {
    return await(peer.get_property(item_name(), Tray::kItemPath, "org.kde.StatusNotifierItem", name), frame).text();
  }
  // The menu as served, in inspect's shape.
  std::string layout() {
    // Parent 0 is the root, depth -1 asks for all levels, and the empty name list asks for all
    // properties.
    tray_testing::Reply reply = call(Tray::kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    // On failure the error text is returned in place of the layout, so it shows up in the failing
    // comparison.
    if (!reply.value) return reply.text();
    GVariant* root = g_variant_get_child_value(reply.value, 1);
    // The root is only a container: its children become the outer array, and an empty menu gives
    // "[]".
    GVariant* children = g_variant_get_child_value(root, 2);
    std::string out = "[";
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      out += (i ? "," : "") + layout_json(child);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    return out + "]";
  }
  // The replacer returns undefined for 'default', which makes JSON.stringify drop that key; the
  // served layout has nothing to match it.
  std::string inspected() {
    return run("JSON.stringify(tray.inspect().items, (k, v) => k === 'default' ? undefined : v)");
  }
  // Reading also empties the array, so each call reports just what was pushed since the last one,
  // joined with commas.
  std::string take_seen() {
    const std::string text = run("seen.join()");
    run("seen.length = 0");
    return text;
  }
};

TEST(TrayModule, CreateTrayDefaultsAndOneTrayAtATime) {
  World w;
  EXPECT_EQ(w.run("Object.keys(tray).join()"), "createTray,exit,getBounds,inspect,on,setIcon,setMenu,setTooltip");
  EXPECT_EQ(w.run("tray.createTray()"), "true");
  ASSERT_TRUE(w.registered());
  // Property text is the printed reply: a tuple holding a variant. The tooltip inside it is icon
  // name, pixmaps, title and body, with the script's tooltip in the title.
  EXPECT_EQ(w.property("ToolTip"), "(<('', @a(iiay) [], 'Tray', '')>,)");
  EXPECT_EQ(w.property("IconName"), "(<'application-x-executable'>,)");
  EXPECT_EQ(w.run("tray.createTray({tooltip: 'x'})"), "false");
  EXPECT_NE(w.log.text().find("[QjsTray] Tray already created. Call exit() first."), std::string::npos);
  EXPECT_EQ(w.run("tray.exit()"), "null");
  EXPECT_NE(w.log.text().find("[QjsTray] Tray destroyed"), std::string::npos);
  // An empty tooltip and an icon that does not load give the defaults again.
  EXPECT_EQ(w.run("tray.createTray({tooltip: '', icon: '/nonexistent.png'})"), "true");
  ASSERT_TRUE(w.registered(2));
  EXPECT_EQ(w.property("Title"), "(<'Tray'>,)");
  EXPECT_EQ(w.property("IconName"), "(<'application-x-executable'>,)");
  EXPECT_EQ(w.run("tray.getBounds()"), "null");
}

TEST(TrayModule, RefusalsAnswerFalseOrNullWithoutThrowing) {
  World w;
  const std::pair<const char*, const char*> before[] = {
      {"tray.setMenu([])", "false"}, {"tray.setIcon('/x.png')", "false"}, {"tray.setTooltip('x')", "false"},
      {"tray.getBounds()", "null"},  {"tray.inspect()", "null"},          {"tray.exit()", "null"},
  };
  for (const auto& [code, result] : before) EXPECT_EQ(w.run(code), result) << code;
  EXPECT_NE(w.log.text().find("[QjsTray] No tray instance. Call createTray() first."), std::string::npos);
  EXPECT_EQ(w.run("tray.createTray({tooltip: 'T'})"), "true");
  const std::pair<const char*, const char*> after[] = {
      {"tray.setMenu()", "false"},          {"tray.setMenu({})", "false"},      {"tray.on('click')", "false"},
      {"tray.on('click', 1)", "false"},     {"tray.on(1, () => {})", "false"},  {"tray.on('hover', () => {})", "false"},
      {"tray.setIcon(1)", "false"},         {"tray.setIcon('/x.png')", "false"}, {"tray.setTooltip()", "false"},
      {"tray.setTooltip('tip')", "true"},   {"tray.inspect().items.length", "0"},
  };
  // The rows run in order on one tray. The last one finds no items because both setMenu calls
  // above it were refused.
  for (const auto& [code, result] : after) EXPECT_EQ(w.run(code), result) << code;
  EXPECT_NE(w.log.text().find("[QjsTray] Unknown event: hover"), std::string::npos);
}

TEST(TrayModule, IconAndTooltipChangesReachTheHost) {
  World w;
  const std::string small = write_png((w.dir / "small.png").string(), 3, 2);
  const std::string large = write_png((w.dir / "large.png").string(), 4, 4);
  EXPECT_EQ(w.run("tray.createTray({icon: '" + small + "', tooltip: 'Hi'})"), "true");
  ASSERT_TRUE(w.registered());
  EXPECT_EQ(w.property("ToolTip"), "(<('', @a(iiay) [], 'Hi', '')>,)");
  // Fifteen characters reach just past the width and height, enough to tell the 3x2 icon from the
  // 4x4 one without comparing pixels.
  EXPECT_EQ(w.property("IconPixmap").substr(0, 15), "(<[(3, 2, [byte");
  // Drops the signals sent so far, so the counts at the end cover only the changes made below.
  w.peer.clear_signals();
  EXPECT_EQ(w.run("tray.setIcon('" + large + "') + ',' + tray.setTooltip('Bye')"), "true,true");
  EXPECT_EQ(w.property("IconPixmap").substr(0, 15), "(<[(4, 4, [byte");
  EXPECT_EQ(w.property("ToolTip"), "(<('', @a(iiay) [], 'Bye', '')>,)");
  EXPECT_EQ(w.property("Title"), "(<'Hi'>,)");  // the identifier stays
  // A file that does not decode keeps the icon.
  EXPECT_EQ(w.run("tray.setIcon('" + (w.dir / "small.png").string() + ".missing')"), "false");
  EXPECT_EQ(w.property("IconPixmap").substr(0, 15), "(<[(4, 4, [byte");
  const auto signals = w.peer.signals();
  // One signal for two setIcon calls: the one that failed must not announce a new icon.
  EXPECT_EQ(std::count(signals.begin(), signals.end(), "org.kde.StatusNotifierItem.NewIcon"), 1);
  EXPECT_EQ(std::count(signals.begin(), signals.end(), "org.kde.StatusNotifierItem.NewToolTip"), 1);
}

// An icon named by the script that is a FIFO, a socket, a device or a link to the FIFO is
// refused before anything reads it: the tray starts with its default icon and setIcon
// answers false, at once, keeping the icon it has.
TEST(TrayModule, SpecialIconFilesAreRefusedAtOnce) {
  World w;
  const testing_support::SpecialFiles special(w.dir, ".png");
  const std::string& fifo = special.cases().front().second;
  EXPECT_EQ(w.run("tray.createTray({icon: '" + fifo + "', tooltip: 'Hi'})"), "true");
  ASSERT_TRUE(w.registered());
  EXPECT_EQ(w.property("IconName"), "(<'application-x-executable'>,)");
  for (const auto& [label, path] : special.cases()) EXPECT_EQ(w.run("tray.setIcon('" + path + "')"), "false") << label;
  EXPECT_EQ(w.property("IconName"), "(<'application-x-executable'>,)");
}

TEST(TrayModule, ClicksDoubleClicksAndRightClicks) {
  World w;
  // Handlers registered before the tray exists are attached to it.
  EXPECT_EQ(w.run("[tray.on('click', track('click')), tray.on('double-click', track('double')),"
                  " tray.on('right-click', track('right'))].join()"),
            "true,true,true");
  EXPECT_EQ(w.run("tray.createTray()"), "true");
  ASSERT_TRUE(w.registered());
  w.item("Activate");
  EXPECT_EQ(w.take_seen(), "click");
  w.item("Activate");  // within the double-click time of the first
  w.item("Activate");
  // The two activations add a single entry: the pair yields 'double' and no further 'click'.
  EXPECT_EQ(w.take_seen(), "double");
  // A right-click before any menu runs its handler and shows nothing.
  w.item("ContextMenu");
  EXPECT_EQ(w.take_seen(), "right");
  EXPECT_EQ(w.layout(), "[]");

  // A throwing handler is logged; the tray keeps working.
  w.run("tray.on('click', () => { throw new Error('boom'); })");
  // Waits out the double-click time with a 50 ms margin, so the next activation counts as a first
  // click again.
  std::this_thread::sleep_for(std::chrono::milliseconds(Tray::double_click_time() + 50));
  w.item("Activate");
  EXPECT_NE(w.log.text().find("[QjsTray] click callback threw: Error: boom"), std::string::npos) << w.log.text();
  w.run("tray.on('click', track('again'))");
  std::this_thread::sleep_for(std::chrono::milliseconds(Tray::double_click_time() + 50));
  w.item("Activate");
  EXPECT_EQ(w.take_seen(), "again");

  // The same handlers serve a tray made after exit.
  w.run("tray.exit(); tray.createTray()");
  // Waiting for the second registration also makes the helpers address the new tray.
  ASSERT_TRUE(w.registered(2));
  w.item("ContextMenu");
  EXPECT_EQ(w.take_seen(), "right");
}

TEST(TrayModule, ServedMenuEqualsInspect) {
  World w;
  EXPECT_EQ(w.run("tray.createTray()"), "true");
  ASSERT_TRUE(w.registered());
  // The entries cover the special cases: a separator loses its label and click, an empty `items`
  // still makes a submenu, and the number 42 is skipped. 'Status' has no click and a `checked`
  // that is not a boolean, so it is shown disabled; 'Wrap' has no click either, but its boolean
  // `checked` keeps it enabled.
  EXPECT_EQ(w.run(R"(tray.setMenu([
      {label: 'Open & go', accelerator: 'Ctrl+O', click: track('open'), default: true},
      {type: 'separator', label: 'ignored', click: track('never')},
      {label: 'More', items: [{label: 'snake_case', click: track('snake')}, {label: 'Deep', items: []}],
       click: track('never')},
      {label: 'Status', checked: 'yes'},
      {label: 'Wrap', checked: false},
      {label: 'Off', click: track('off'), disabled: true},
      42,
    ]))"),
            "true");
  const std::string inspected = w.inspected();
  EXPECT_EQ(inspected,
            R"([{"type":"item","label":"Open & go","accelerator":"Ctrl+O","checked":false,"disabled":false},)"
            R"({"type":"separator","label":"","checked":false,"disabled":false},)"
            R"({"type":"submenu","label":"More","checked":false,"disabled":false,"items":[)"
            R"({"type":"item","label":"snake_case","checked":false,"disabled":false},)"
            R"({"type":"submenu","label":"Deep","checked":false,"disabled":false,"items":[]}]},)"
            R"({"type":"item","label":"Status","checked":false,"disabled":true},)"
            R"({"type":"item","label":"Wrap","checked":false,"disabled":false},)"
            R"({"type":"item","label":"Off","checked":false,"disabled":true}])");
  // `inspected` has already been matched against the literal, so this ties the served menu to the
  // same text.
  EXPECT_EQ(w.layout(), inspected);
  EXPECT_EQ(w.run("tray.inspect().items.map(i => i.default).join()"), "true,false,false,false,false,false");
  // Ids: the submenu before its children, separators outside the sequence; a new menu
  // starts again at 1.
  EXPECT_EQ(w.call(Tray::kMenuPath, "com.canonical.dbusmenu", "GetProperty", g_variant_new("(is)", 3, "label")).text(),
            "(<'snake__case'>,)");
  // A lone surrogate cannot cross the bus as it is: it is shown as U+FFFD.
  w.run("tray.setMenu([{label: 'Only\\uD800', click: track('only')}])");
  // Numbering restarted with the new menu, so its only entry has id 1.
  w.event(1, "clicked");
  EXPECT_EQ(w.take_seen(), "only");
  EXPECT_EQ(w.layout(), w.inspected());
  EXPECT_EQ(w.run("/^Only\\uFFFD+$/.test(tray.inspect().items[0].label)"), "true");
}

TEST(TrayModule, MenuChoicesRunCallbacks) {
  World w;
  EXPECT_EQ(w.run("tray.createTray()"), "true");
  ASSERT_TRUE(w.registered());
  w.run(R"(tray.setMenu([
      {label: 'Button', click: track('button')},
      {label: 'Toggle', checked: false, click: track('toggle')},
      {label: 'Off', click: track('off'), disabled: true},
      {label: 'Swap', click: () => { seen.push('swap'); tray.setMenu([{label: 'Swapped', click: track('swapped')}]); }},
    ]))");
  // Ids follow the order of the entries. Id 3 is disabled and adds nothing to `seen`; the two
  // clicks on id 2 flip the check to true and back, and each passes the new state to the callback.
  for (int id : {1, 2, 3, 2}) w.event(id, "clicked");
  EXPECT_EQ(w.take_seen(), "button,toggle:true,toggle:false");
  w.event(2, "clicked");
  EXPECT_EQ(w.run("tray.inspect().items[1].checked"), "true");
  EXPECT_NE(w.layout().find(R"("label":"Toggle","checked":true)"), std::string::npos);
  // Discards the 'toggle:true' left by the third toggle, so that it does not appear in the next
  // check.
  w.take_seen();

  // A menu set while the host shows the menu takes effect when it closes.
  w.event(0, "opened");
  w.run("tray.setMenu([{label: 'Later', click: track('later')}])");
  // Still the four entries of the old menu, because the new one is held back until the close
  // event.
  EXPECT_EQ(w.run("tray.inspect().items.length"), "4");
  w.event(0, "closed");
  EXPECT_EQ(w.run("tray.inspect().items.map(i => i.label).join()"), "Later");
  w.event(1, "clicked");
  EXPECT_EQ(w.take_seen(), "later");

  // A callback replacing the menu that is dispatching it; the old entries live until the
  // frame's collection.
  w.run(R"(tray.setMenu([{label: 'Swap', click: () => { seen.push('swap');
             tray.setMenu([{label: 'Swapped', click: track('swapped')}]); }}]))");
  w.event(1, "clicked");
  // The same id now reaches the replacement menu's entry, hence 'swap' followed by 'swapped'.
  w.event(1, "clicked");
  EXPECT_EQ(w.take_seen(), "swap,swapped");

  // The right-click runs before the host reads the menu, so a menu set in it is the one shown.
  w.run("tray.on('right-click', () => tray.setMenu([{label: 'Fresh'}]))");
  // Asking about the root is what triggers the right-click handler here, and the answer true tells
  // the host to fetch the layout again.
  EXPECT_EQ(w.call(Tray::kMenuPath, "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0)).text(),
            "(true,)");
  EXPECT_EQ(w.layout(), R"([{"type":"item","label":"Fresh","checked":false,"disabled":true}])");
}

TEST(TrayModule, ExitInsideACallbackClosesAtTheNextCollection) {
  World w;
  EXPECT_EQ(w.run("tray.createTray()"), "true");
  ASSERT_TRUE(w.registered());
  // Kept because item_name() moves on to the newest registration, while the checks below must keep
  // addressing the first tray.
  const std::string name = w.item_name();
  // Records both answers: exit gives null, and createTray succeeds at once even though the old
  // tray has not been collected yet.
  w.run("tray.on('click', () => { seen.push(String(tray.exit())); seen.push(String(tray.createTray())); })");
  // The call is answered by the dispatch that ran the callback; the old item is still
  // on the bus until the next frame's collection.
  Tray::Qjs::dispatch_events();
  auto answer = w.peer.call(name, Tray::kItemPath, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  // Pumps dispatch alone; `frame` would also collect, and could remove the old item before it is
  // checked. The zero wait only polls the future, so the loop never blocks the thread that has to
  // answer.
  ASSERT_TRUE(pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                         [] { Tray::Qjs::dispatch_events(); }));
  EXPECT_EQ(answer.get().text(), "()");
  EXPECT_EQ(w.take_seen(), "null,true");
  auto dispatch_only = [] { Tray::Qjs::dispatch_events(); };
  EXPECT_EQ(await(w.peer.get_property(name, Tray::kItemPath, "org.kde.StatusNotifierItem", "Title"), dispatch_only)
                .text(),
            "(<'Tray'>,)");
  frame();
  // The frame above collected the old tray, so a query to its name must now end in an error.
  EXPECT_NE(await(w.peer.get_property(name, Tray::kItemPath, "org.kde.StatusNotifierItem", "Id"), frame).error, "");
  ASSERT_TRUE(w.registered(2));  // the tray made inside the callback
}

TEST(TrayModule, RegistersOnceAWatcherAppears) {
  World w(false);
  EXPECT_EQ(w.run("tray.createTray()"), "true");
  // The failed attempt has to be seen before the watcher starts; otherwise the first attempt might
  // succeed and the later registration would not be tested.
  EXPECT_TRUE(pump_until(
      [&] { return w.log.text().find("RegisterStatusNotifierItem failed (shell not ready?)") != std::string::npos; },
      frame));
  w.peer.start_watcher();
  ASSERT_TRUE(w.registered());
  EXPECT_TRUE(pump_until(
      [&] { return w.log.text().find("[Tray] taskbar (re)created -> tray icon re-added") != std::string::npos; },
      frame));
}

}  // namespace
