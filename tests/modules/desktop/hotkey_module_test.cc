#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "modules/desktop/clipboard_module.h"
#include "platform/x11/desktop_service.h"
#include "platform/x11/takeover_mgr.h"
#include "support/eventually.h"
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
  // Pumps like the script host's frames until `done`, a script expression, holds (a minute
  // only against a hang); answers `seen` joined and empties it.
  std::string pump_until(const std::string& done) {
    testing_support::eventually([&] {
      pump_clipboard_events();
      return run(done) == "true";
    });
    const std::string text = run("seen.join()");
    run("seen.length = 0");
    return text;
  }
  // The tests that press real keys register Ctrl+Alt+M as a marker and press it after the
  // keys under test: the display and the pump keep the order of keys, so whatever those
  // keys caused is in `seen` before the marker's "m", a surplus callback included.
  void register_marker() { ASSERT_EQ(run("hotkey.register('ctrl+alt+m', track('m'))"), "1"); }
  std::string pump_to_marker() { return pump_until("seen.at(-1) === 'm'"); }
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
  d.register_marker();
  ASSERT_EQ(d.run("hotkey.register('ctrl+alt+k', track('k'))"), "2");
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+k", "ctrl+alt+m"}));
  EXPECT_EQ(d.pump_to_marker(), "k,m");
  // NumLock on does not change the combination.
  ASSERT_TRUE(xdotool({"key", "Num_Lock", "ctrl+alt+k", "ctrl+alt+m", "Num_Lock"}));
  EXPECT_EQ(d.pump_to_marker(), "k,m");

  // Held down, the key repeats: every repeat fires with repeat, none without. The repeat
  // hold lasts until three repeats have fired; the hold without repeat lasts a second,
  // after which the display has begun repeating unless the machine is very slow, when
  // the check only grows weaker.
  ASSERT_TRUE(xdotool({"keydown", "ctrl+alt+k", "sleep", "1", "keyup", "k", "keyup", "ctrl+alt", "key", "ctrl+alt+m"}));
  EXPECT_EQ(d.pump_to_marker(), "k,m");
  ASSERT_EQ(d.run("hotkey.register('ctrl+alt+k', track('r'), {repeat: true})"), "3");
  ASSERT_TRUE(xdotool({"keydown", "ctrl+alt+k"}));
  EXPECT_EQ(d.pump_until("seen.length >= 3").substr(0, 5), "r,r,r");
  ASSERT_TRUE(xdotool({"keyup", "k", "keyup", "ctrl+alt", "key", "ctrl+alt+m"}));
  EXPECT_THAT(d.pump_to_marker(), testing::MatchesRegex("(r,)*m")) << "a repeat only while held";
  // Gone after unregister.
  ASSERT_EQ(d.run("hotkey.unregister(3)"), "true");
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+k", "ctrl+alt+m"}));
  EXPECT_EQ(d.pump_to_marker(), "m");
}

TEST(HotkeyModule, TakeoverOfAComboAnotherClientHolds) {
  Peer peer({x11_testing::peer_path(), "--grab-ctrl-k"});
  ASSERT_EQ(peer.wait_line("grabbed"), "");
  Desktop d;
  d.register_marker();
  EXPECT_EQ(d.run("hotkey.register('ctrl+k', track('plain'))"), "0");
  EXPECT_NE(d.log.text().find("[QjsClipboard] XGrabKey failed accel=ctrl+k winerr=10"), std::string::npos);

  EXPECT_EQ(d.run("hotkey.register('ctrl+k', track('taken'), {takeover: true})"), "3");
  EXPECT_NE(d.log.text().find("accel='ctrl+k' repeat=false takeover=true"), std::string::npos);
  ASSERT_TRUE(xdotool({"key", "ctrl+k", "ctrl+alt+m"}));
  EXPECT_EQ(d.pump_to_marker(), "taken,m");
  EXPECT_NE(peer.wait_line("key "), "<timeout>") << "the other client still gets its keys";

  // The takeover thread ends with its last hotkey; the next one starts a new thread.
  EXPECT_TRUE(TakeoverMgr::instance().thread_running());
  EXPECT_EQ(d.run("hotkey.unregister(3)"), "true");
  EXPECT_FALSE(TakeoverMgr::instance().thread_running());
  EXPECT_EQ(d.run("hotkey.register('ctrl+k', track('again'), {takeover: true})"), "4");
  EXPECT_TRUE(TakeoverMgr::instance().thread_running());
  ASSERT_TRUE(xdotool({"key", "ctrl+k", "ctrl+alt+m"}));
  EXPECT_EQ(d.pump_to_marker(), "again,m");
  clear_clipboard_callbacks();
  EXPECT_FALSE(TakeoverMgr::instance().thread_running());
}

TEST(HotkeyModule, LoneAltIsWatchedAndMaskedOnAnotherProcesssWindow) {
  Peer peer({x11_testing::peer_path()});
  const std::string window = peer.wait_line("window ");
  ASSERT_NE(window, "<timeout>");
  Desktop d;
  d.register_marker();  // Alt in its chord is not alone, so the marker reports no Alt
  ASSERT_EQ(d.run("hotkey.watchAlt(track('alt'))"), "1");
  ASSERT_TRUE(xdotool({"key", "alt", "ctrl+alt+m"}));
  EXPECT_EQ(d.pump_to_marker(), "alt:true,alt:false,m");
  ASSERT_TRUE(xdotool({"keydown", "ctrl", "key", "alt", "keyup", "ctrl", "key", "ctrl+alt+m"}));
  EXPECT_EQ(d.pump_to_marker(), "m") << "Alt in a chord reports nothing";

  // The peer sees every key press: what it saw before the marker's M is all the Alt caused.
  const int mask = DesktopService::instance().masking_keycode();
  ASSERT_NE(mask, 0);
  const int marker = x11_testing::keycode_of('M');
  const auto masked = [&] {
    const std::vector<int> presses = x11_testing::raw_presses_until(peer, marker);
    EXPECT_FALSE(presses.empty()) << "the peer saw the marker";
    return std::find(presses.begin(), presses.end(), mask) != presses.end();
  };
  EXPECT_FALSE(masked()) << "no active window yet, nothing to mask";
  EXPECT_FALSE(masked()) << "nor in a chord";
  ASSERT_TRUE(x11_testing::set_active_window(window));
  ASSERT_TRUE(xdotool({"key", "alt", "ctrl+alt+m"}));
  EXPECT_EQ(d.pump_to_marker(), "alt:true,alt:false,m");
  EXPECT_TRUE(masked());

  // Without maskMenu nothing is injected.
  ASSERT_EQ(d.run("hotkey.watchAlt(track('plain'), {maskMenu: false})"), "2");
  ASSERT_TRUE(xdotool({"key", "alt", "ctrl+alt+m"}));
  EXPECT_EQ(d.pump_to_marker(), "plain:true,plain:false,m");
  EXPECT_FALSE(masked());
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
