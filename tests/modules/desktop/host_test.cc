/*
 * Runs the desktop modules inside the script host, with scripts from the js folder, instead of in
 * a bare engine. Each test builds a World, drives its frames through the manager's update, and
 * reads the script's globals back with eval. The tray tests first set up a private bus, so that
 * the host's tray item finds it when the script runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quickjs_mgr_fixture.h"
#include "script/native_module_installers.h"
#include "support/special_files.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "tray_test_bus.h"

namespace {

TEST(DesktopModulesInHost, CommandLineRunWithoutDisplayEndsNormally) {
  // Has to come before the World, whose script has already run by the time `ready` is checked.
  unsetenv("DISPLAY");
  script_testing::World w("cli_hotkey.js",
                          {.cli = true, .root = testing_support::source_path("tests/modules/desktop/js")});
  ASSERT_TRUE(w.ready) << w.log.text();
  EXPECT_EQ(w.eval("answers.join()"), "0,0");
  const std::string line = "[QjsClipboard] failed to create hotkey message window, winerr=22";
  const std::string log = w.log.text();
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // Searching on from just past the first match proves that the line was logged at least twice.
  EXPECT_NE(log.find(line, log.find(line) + 1), std::string::npos);

  w.mgr.update(0.008f);  // the frame's pump, with no window
  // Starts at -1 so that the 0 below can only come from the call.
  int code = -1;
  EXPECT_TRUE(w.mgr.take_cli_exit_code(&code));
  EXPECT_EQ(code, 0);
  w.mgr.shutdown();
}

TEST(DesktopModulesInHost, TrayClicksArriveInTheFrameWithoutTheClipboard) {
  tray_testing::PrivateBus bus;
  tray_testing::BusPeer peer;
  peer.start_watcher();
  script_testing::World w("tray_click.js", {.root = testing_support::source_path("tests/modules/desktop/js")});
  ASSERT_TRUE(w.ready) << w.log.text();
  EXPECT_EQ(w.eval("created"), "true");
  // Passed to both waits below, so the host's frames keep running while the test waits for the
  // registration and then for the reply.
  const auto frame = [&] { w.mgr.update(0.008f); };
  ASSERT_TRUE(tray_testing::pump_until([&] { return !peer.registrations().empty(); }, frame));
  const tray_testing::Reply reply = tray_testing::await(
      peer.call(peer.registrations()[0], "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                g_variant_new("(ii)", 0, 0)),
      frame);
  EXPECT_EQ(reply.text(), "()");
  EXPECT_EQ(w.eval("clicks"), "1");
  w.mgr.shutdown();
  Tray::Qjs::clear_callbacks();
}

TEST(DesktopModulesInHost, SpecialFilesAnswerFailureAndTimersGoOn) {
  tray_testing::PrivateBus bus;
  testing_support::TempDir dir;
  const testing_support::SpecialFiles special(dir, ".png");
  script_testing::World w("special_files.js", {.root = testing_support::source_path("tests/modules/desktop/js")});
  ASSERT_TRUE(w.ready) << w.log.text();
  ASSERT_EQ(w.eval("created"), "true");
  std::string paths;
  // Builds a list such as 'a', 'b' for the script call. Paths go in unescaped, so they must hold
  // no quote or backslash.
  for (const auto& [label, path] : special.cases()) paths += (paths.empty() ? "'" : ", '") + path + "'";
  w.eval("probe([" + paths + "])");
  ASSERT_TRUE(w.pump_until([&] { return w.eval("after") == "true"; })) << w.log.text();
  // Four answers are due per path, so 3 paths would give 12. Without this count the filter below
  // would also pass on an empty list.
  EXPECT_EQ(w.eval("answers.length"), std::to_string(4 * special.cases().size()));
  // Compares strictly with false, so a null or undefined answer counts as wrong too.
  EXPECT_EQ(w.eval("answers.filter((a) => a !== false).length"), "0") << w.eval("JSON.stringify(answers)");
  w.mgr.shutdown();
  Tray::Qjs::clear_callbacks();
}

}  // namespace
