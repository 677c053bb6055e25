/*
 * Checks the mapping between backend codes and names. Codes without a name read "unknown", and
 * parsing accepts exact names, with no change of case or stray space.
 */
#include <gtest/gtest.h>

#include "config/backend_names.h"

namespace {

TEST(BackendNames, NamesAndBuiltKinds) {
  EXPECT_STREQ(ui_backend_name(0), "webview");
  EXPECT_STREQ(ui_backend_name(1), "cef");
  EXPECT_STREQ(ui_backend_name(2), "unknown");
  EXPECT_STREQ(script_backend_name(0), "quickjs");
  EXPECT_STREQ(script_backend_name(1), "nodejs");
  EXPECT_STREQ(script_backend_name(7), "unknown");
  EXPECT_TRUE(ui_backend_is_built(0));
  EXPECT_FALSE(ui_backend_is_built(1));
}

TEST(BackendNames, ParseExactNamesOnly) {
  // 9 is no backend's code, so it shows whether a failed parse wrote to the output.
  uint32_t code = 9;
  EXPECT_TRUE(parse_ui_backend("cef", &code));
  EXPECT_EQ(code, 1u);
  EXPECT_TRUE(parse_ui_backend("webview", &code));
  EXPECT_EQ(code, 0u);
  code = 9;
  EXPECT_FALSE(parse_ui_backend("WebView", &code));
  EXPECT_EQ(code, 9u);
  // A valid name still fails when there is nowhere to store the code.
  EXPECT_FALSE(parse_ui_backend("webview", nullptr));
  EXPECT_TRUE(parse_script_backend("nodejs", &code));
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(parse_script_backend("quickjs ", &code));
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(parse_script_backend("quickjs", nullptr));
}

}  // namespace
