#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quickjs_mgr_fixture.h"
#include "support/subprocess.h"

namespace {

TEST(DesktopModulesInHost, CommandLineRunWithoutDisplayEndsNormally) {
  unsetenv("DISPLAY");
  script_testing::World w("cli_hotkey.js",
                          {.cli = true, .root = testing_support::source_path("tests/modules/desktop/js")});
  ASSERT_TRUE(w.ready) << w.log.text();
  EXPECT_EQ(w.eval("answers.join()"), "0,0");
  const std::string line = "[QjsClipboard] failed to create hotkey message window, winerr=22";
  const std::string log = w.log.text();
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find(line, log.find(line) + 1), std::string::npos);

  w.mgr.update(0.008f);  // the frame's pump, with no window
  int code = -1;
  EXPECT_TRUE(w.mgr.take_cli_exit_code(&code));
  EXPECT_EQ(code, 0);
  w.mgr.shutdown();
}

}  // namespace
