#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "modules/desktop/clipboard_module.h"
#include "platform/x11/desktop_service.h"
#include "platform/x11/takeover_mgr.h"
#include "x11_test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::x11::DesktopEvent;
using platform::x11::DesktopService;
using platform::x11::TakeoverMgr;
using x11_testing::Peer;
using x11_testing::xdotool;

// The main context with both modules imported as globals `hotkey` and `clipboard`, and a
// list `seen` that callbacks made by `track(name)` push their name (and argument) to.
struct Desktop {
  engine_testing::EngineLogCapture log;
  engine_testing::Engine e;

  Desktop() {
    install_clipboard_module(e.context);
    EXPECT_EQ(e.run_module("import * as hotkey from 'hotkey'; import * as clipboard from 'clipboard';"
                           "globalThis.hotkey = hotkey; globalThis.clipboard = clipboard;"
                           "globalThis.seen = [];"
                           "globalThis.track = (name) => (arg) => seen.push(arg === undefined ? name : name + ':' + arg);"),
              "ok");
  }
  ~Desktop() { clear_clipboard_callbacks(); }

  std::string run(const std::string& code) { return e.run(code); }
  // Pumps like the script host's frames until `seen` has `count` entries, then a few
  // frames more, so that a surplus callback shows too; answers `seen` joined.
  std::string pump_seen(int count) {
    for (int i = 0; i < 300 && std::stoi(run("seen.length")) < count; ++i) {
      pump_clipboard_events();
      std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < 15; ++i) {
      pump_clipboard_events();
      std::this_thread::sleep_for(10ms);
    }
    const std::string text = run("seen.join()");
    run("seen.length = 0");
    return text;
  }
};

TEST(ClipboardModule, AnswersFailureValuesAndStartsNothingOnLoad) {
  Desktop d;
  EXPECT_EQ(d.run("Object.keys(clipboard).length + ',' + Object.keys(hotkey).length"), "21,6");
  // Refused arguments answer failure values without reaching the display.
  EXPECT_EQ(d.run("JSON.stringify([clipboard.setText(), clipboard.setText(1), clipboard.getImage(),"
                  "clipboard.setImage(), clipboard.setFiles([]), clipboard.setFiles(['relative'])])"),
            R"([false,false,{"width":0,"height":0,"bytes":0},false,false,false])");
  // Importing, and calls that need nothing registered, start no thread.
  EXPECT_EQ(d.run("hotkey.isRegistered('ctrl+k') + ',' + hotkey.unregister(1) + ',' + hotkey.unwatchAlt(1)"),
            "false,false,false");
  pump_clipboard_events();
  EXPECT_FALSE(DesktopService::instance().running());
  EXPECT_FALSE(TakeoverMgr::instance().thread_running());
}

TEST(HotkeyModule, ArgumentErrors) {
  Desktop d;
  const std::pair<const char*, const char*> cases[] = {
      {"hotkey.register('ctrl+k')", "TypeError: Expected at least 2 arguments but received 1"},
      {"hotkey.watchAlt()", "TypeError: Expected at least 1 arguments but received 0"},
      {"hotkey.register(1, () => {})", "TypeError: hotkey.register: accelerator must be a string"},
      {"hotkey.register('ctrl+k', 1)", "TypeError: hotkey.register: callback must be a function"},
      {"hotkey.register('ctrl+k', () => {}, null)", "TypeError: hotkey.register: options must be an object"},
      {"hotkey.register('ctrl+k', () => {}, {repeat: 1})", "TypeError: hotkey.register: options.repeat must be boolean"},
      {"hotkey.register('ctrl+k', () => {}, {takeover: 'yes'})",
       "TypeError: hotkey.register: options.takeover must be boolean"},
      {"hotkey.register('F9', () => {}, {takeover: true})", "TypeError: hotkey.register: takeover requires a modifier"},
      {"hotkey.register('ctrl+k', () => {}, {get repeat() { throw new RangeError('no'); }})", "RangeError: no"},
      {"hotkey.watchAlt(1)", "TypeError: hotkey.watchAlt: callback must be a function"},
      {"hotkey.watchAlt(() => {}, 5)", "TypeError: hotkey.watchAlt: options must be an object"},
      {"hotkey.watchAlt(() => {}, {maskMenu: 0})", "TypeError: hotkey.watchAlt: options.maskMenu must be boolean"},
  };
  for (auto [code, error] : cases) EXPECT_EQ(d.run(code), std::string("throws ") + error) << code;
  EXPECT_FALSE(DesktopService::instance().running()) << "argument errors come before the window";
}

TEST(HotkeyModule, RegistryRules) {
  Desktop d;
  EXPECT_EQ(d.run("hotkey.register('Ctrl+Shift', () => {})"), "0");
  EXPECT_NE(d.log.text().find("[QjsClipboard] failed to parse accelerator: Ctrl+Shift"), std::string::npos);

  // The same combination replaces the registration, whatever the repeat flag.
  EXPECT_EQ(d.run("[hotkey.register('ctrl+alt+k', () => {}), hotkey.register('Alt + Ctrl + K', () => {}, "
                  "{repeat: true})].join()"),
            "1,2");
  EXPECT_EQ(d.run("[hotkey.unregister(1), hotkey.isRegistered('ctrl+alt+k'), hotkey.isRegistered('ctrl+k'),"
                  "hotkey.isRegistered(5)].join()"),
            "false,true,false,false");
  EXPECT_NE(d.log.text().find("[QjsClipboard] hotkey registered id=2 accel='Alt + Ctrl + K' repeat=true takeover=false"),
            std::string::npos);
  EXPECT_EQ(d.run("hotkey.register('F9', () => {})"), "3");
  EXPECT_EQ(d.run("[hotkey.unregister('3'), hotkey.unregister(3.9), hotkey.unregister(3), "
                  "hotkey.isRegistered('f9')].join()"),
            "false,true,false,false");

  // One watch at a time; a new one ends the old.
  EXPECT_EQ(d.run("[hotkey.watchAlt(() => {}), hotkey.watchAlt(() => {}, {maskMenu: false})].join()"), "1,2");
  EXPECT_EQ(d.run("[hotkey.unwatchAlt(1), hotkey.unwatchAlt('2'), hotkey.unwatchAlt(2), hotkey.unwatchAlt(2)].join()"),
            "false,false,true,false");

  EXPECT_EQ(d.run("hotkey.watchAlt(() => {}); hotkey.unregisterAll(); hotkey.isRegistered('ctrl+alt+k')"), "false");
  EXPECT_EQ(d.run("hotkey.unwatchAlt(3)"), "false");
}

TEST(HotkeyModule, PumpDeliversSixtyFourPerFrameAndSurvivesThrows) {
  Desktop d;
  ASSERT_EQ(d.run("hotkey.register('ctrl+alt+1', track('a'))"), "1");
  ASSERT_EQ(d.run("hotkey.register('ctrl+alt+2', () => { throw new Error('boom'); })"), "2");
  for (int i = 0; i < 100; ++i) DesktopService::instance().post({DesktopEvent::Kind::Hotkey, 1, true});
  pump_clipboard_events();
  EXPECT_EQ(d.run("seen.length"), "64");
  pump_clipboard_events();
  EXPECT_EQ(d.run("seen.length"), "100");
  d.run("seen.length = 0");

  for (int id : {2, 99, 1}) DesktopService::instance().post({DesktopEvent::Kind::Hotkey, id, true});
  pump_clipboard_events();
  EXPECT_EQ(d.run("seen.join()"), "a");
  EXPECT_NE(d.log.text().find("[QjsClipboard] hotkey callback id=2 threw: Error: boom"), std::string::npos);

  // After the host's clearing nothing is called.
  clear_clipboard_callbacks();
  DesktopService::instance().post({DesktopEvent::Kind::Hotkey, 1, true});
  pump_clipboard_events();
  EXPECT_EQ(d.run("seen.join() + hotkey.isRegistered('ctrl+alt+1')"), "afalse");
}

TEST(HotkeyModule, RealKeysFireInThePump) {
  Desktop d;
  ASSERT_EQ(d.run("hotkey.register('ctrl+alt+k', track('k'))"), "1");
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+k"}));
  EXPECT_EQ(d.pump_seen(1), "k");
  // NumLock on does not change the combination.
  ASSERT_TRUE(xdotool({"key", "Num_Lock"}));
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+k"}));
  EXPECT_EQ(d.pump_seen(1), "k");
  ASSERT_TRUE(xdotool({"key", "Num_Lock"}));

  // Held down for a second, the key repeats: once without repeat, every press with it.
  const std::vector<std::string> held{"keydown", "ctrl+alt+k", "sleep", "1", "keyup", "k", "keyup", "ctrl+alt"};
  ASSERT_TRUE(xdotool(held));
  EXPECT_EQ(d.pump_seen(1), "k");
  ASSERT_EQ(d.run("hotkey.register('ctrl+alt+k', track('r'), {repeat: true})"), "2");
  ASSERT_TRUE(xdotool(held));
  EXPECT_EQ(d.pump_seen(3).substr(0, 6), "r,r,r,");
  // Gone after unregister.
  ASSERT_EQ(d.run("hotkey.unregister(2)"), "true");
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+k"}));
  EXPECT_EQ(d.pump_seen(0), "");
}

TEST(HotkeyModule, TakeoverOfAComboAnotherClientHolds) {
  Peer peer({x11_testing::peer_path(), "--grab-ctrl-k"});
  ASSERT_EQ(peer.wait_line("grabbed"), "");
  Desktop d;
  EXPECT_EQ(d.run("hotkey.register('ctrl+k', track('plain'))"), "0");
  EXPECT_NE(d.log.text().find("[QjsClipboard] XGrabKey failed accel=ctrl+k winerr=10"), std::string::npos);

  EXPECT_EQ(d.run("hotkey.register('ctrl+k', track('taken'), {takeover: true})"), "2");
  EXPECT_NE(d.log.text().find("accel='ctrl+k' repeat=false takeover=true"), std::string::npos);
  ASSERT_TRUE(xdotool({"key", "ctrl+k"}));
  EXPECT_EQ(d.pump_seen(1), "taken");
  EXPECT_NE(peer.wait_line("key "), "<timeout>") << "the other client still gets its keys";

  // The takeover thread ends with its last hotkey; the next one starts a new thread.
  EXPECT_TRUE(TakeoverMgr::instance().thread_running());
  EXPECT_EQ(d.run("hotkey.unregister(2)"), "true");
  EXPECT_FALSE(TakeoverMgr::instance().thread_running());
  EXPECT_EQ(d.run("hotkey.register('ctrl+k', track('again'), {takeover: true})"), "3");
  EXPECT_TRUE(TakeoverMgr::instance().thread_running());
  ASSERT_TRUE(xdotool({"key", "ctrl+k"}));
  EXPECT_EQ(d.pump_seen(1), "again");
  clear_clipboard_callbacks();
  EXPECT_FALSE(TakeoverMgr::instance().thread_running());
}

TEST(HotkeyModule, LoneAltIsWatchedAndMaskedOnAnotherProcesssWindow) {
  Peer peer({x11_testing::peer_path()});
  const std::string window = peer.wait_line("window ");
  ASSERT_NE(window, "<timeout>");
  Desktop d;
  ASSERT_EQ(d.run("hotkey.watchAlt(track('alt'))"), "1");
  ASSERT_TRUE(xdotool({"key", "alt"}));
  EXPECT_EQ(d.pump_seen(2), "alt:true,alt:false");
  ASSERT_TRUE(xdotool({"keydown", "ctrl", "key", "alt", "keyup", "ctrl"}));
  EXPECT_EQ(d.pump_seen(0), "") << "Alt in a chord reports nothing";

  const std::string mask = std::to_string(DesktopService::instance().masking_keycode());
  ASSERT_NE(mask, "0");
  EXPECT_FALSE(peer.sees("raw " + mask, 200ms)) << "no active window yet, nothing to mask";
  ASSERT_TRUE(x11_testing::set_active_window(window));
  ASSERT_TRUE(xdotool({"key", "alt"}));
  EXPECT_EQ(d.pump_seen(2), "alt:true,alt:false");
  EXPECT_TRUE(peer.sees("raw " + mask, 2s));

  // Without maskMenu nothing is injected.
  ASSERT_EQ(d.run("hotkey.watchAlt(track('plain'), {maskMenu: false})"), "2");
  ASSERT_TRUE(xdotool({"key", "alt"}));
  EXPECT_EQ(d.pump_seen(2), "plain:true,plain:false");
  EXPECT_FALSE(peer.sees("raw " + mask, 300ms));
}

TEST(HotkeyModule, WithoutDisplayRegistrationsAnswerZero) {
  unsetenv("DISPLAY");
  Desktop d;
  EXPECT_EQ(d.run("[hotkey.register('ctrl+k', () => {}), hotkey.watchAlt(() => {})].join()"), "0,0");
  const std::string line = "[QjsClipboard] failed to create hotkey message window, winerr=22";
  const std::string log = d.log.text();
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << "logged once per call";
  pump_clipboard_events();
}

}  // namespace
