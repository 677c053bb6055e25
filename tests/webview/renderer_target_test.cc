/*
 * Checks the pure rules for choosing, accepting, retrying and replacing a renderer page.
 * Classification turns a URL and a local flag into a mode, and the policy check then judges a
 * target holding a mode and URL, so a URL can be classified and still be refused: file: falls to
 * builtin, which the policy rejects. The remaining tests pin the retry delays and the
 * percent-encoded reconnect page.
 */
#include "webview/renderer_target.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using namespace core::webview;

TEST(RendererTarget, ClassifyIsExactAndCaseSensitive) {
  const struct {
    const char* url;
    bool local;
    RendererMode mode;
  } cases[] = {
      {"https://example.com", false, RendererMode::network}, {"http://127.0.0.1:5173/", true, RendererMode::network},
      {"app://index.html", false, RendererMode::packaged},   {"app://index.html", true, RendererMode::local},
      {"file:///tmp/x.html", false, RendererMode::builtin},  {"HTTP://example", false, RendererMode::builtin},
      {"data:text/html,x", false, RendererMode::builtin},    {"", false, RendererMode::builtin},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_renderer_url(c.url, c.local), c.mode) << c.url;
}

TEST(RendererTarget, PolicyTable) {
  testing_support::TempDir dir;
  dir.write("gen/index.html", "<!doctype html>");
  const auto gen = dir / "gen";
  const auto empty = dir / "empty";
  std::filesystem::create_directories(empty);
  // Each rejected local row breaks one rule and keeps the rest valid, so its code can come from
  // that rule alone.
  const struct {
    RendererTarget target;
    const char* code;  // "" when accepted
    const char* message;
  } cases[] = {
      {{RendererMode::network, "https://x"}, "", ""},
      {{RendererMode::network, ""}, "renderer_url_invalid", "network renderer URL must use http:// or https://"},
      {{RendererMode::network, "app://index.html"}, "renderer_url_invalid",
       "network renderer URL must use http:// or https://"},
      {{RendererMode::packaged, "app://index.html"}, "", ""},
      {{RendererMode::packaged, ""}, "renderer_url_invalid", "packaged renderer URL must use app://"},
      {{RendererMode::builtin, ""}, "", ""},
      {{RendererMode::builtin, "data:text/html,hi"}, "", ""},
      {{RendererMode::builtin, "file:///etc/passwd"}, "renderer_url_invalid", "built-in renderer URL must use data:"},
      {{RendererMode::local, "app://index.html", gen, 3, true}, "", ""},
      {{RendererMode::local, "app://index.html", gen, 3, false}, "renderer_artifact_unverified",
       "local renderer generation has no verified receipt proof"},
      {{RendererMode::local, "app://index.html", "gen", 3, true}, "local_ui_root_invalid",
       "local renderer requires an absolute verified root"},
      {{RendererMode::local, "app://index.html", empty, 3, true}, "renderer_artifact_missing",
       "verified local UI generation has no index.html"},
      {{RendererMode::local, "https://x", gen, 3, true}, "renderer_url_invalid", "local renderer URL must use app://"},
  };
  for (const auto& c : cases) {
    const PolicyVerdict v = check_renderer_policy(c.target);
    // Accepted rows must also leave code and message empty, which the next two checks enforce.
    EXPECT_EQ(v.ok, std::string(c.code).empty()) << c.target.url;
    EXPECT_EQ(v.error_code, c.code) << c.target.url;
    EXPECT_EQ(v.error_message, c.message) << c.target.url;
  }
}

TEST(RendererTarget, RetryDelaysDoubleUpToTheCap) {
  const uint32_t expected[] = {250, 500, 1000, 2000, 4000, 4000, 4000};
  // The delay is 250 doubled n times: n = 4 gives 4000, and n = 5 would give 8000 but stays at
  // 4000.
  for (uint32_t n = 0; n < std::size(expected); ++n) EXPECT_EQ(renderer_retry_delay_ms(n), expected[n]) << n;
  // A plain 32-bit shift by such a count would be undefined, so the cap must hold for large n too.
  EXPECT_EQ(renderer_retry_delay_ms(1000), 4000u);
}

TEST(RendererTarget, ReconnectPageEncodesEveryByteButUnreserved) {
  // The two escaped bytes form one UTF-8 character, yet each is encoded by itself.
  const std::string url = make_reconnect_page_url("a b/\xC3\xA4~-._Z9");
  EXPECT_EQ(url.rfind("data:text/html;charset=utf-8,%3C!doctype%20html%3E", 0), 0u);
  const std::string tail = "Reconnecting%3A%20a%20b%2F%C3%A4%7E-._Z9%3C%2Fmain%3E";
  // Stops here if the URL is too short, since the unsigned subtraction below would wrap and substr
  // would throw.
  ASSERT_GE(url.size(), tail.size());
  EXPECT_EQ(url.substr(url.size() - tail.size()), tail);
}

}  // namespace
