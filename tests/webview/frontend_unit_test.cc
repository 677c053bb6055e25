// The parts of the front end and its bridge glue that need no window: the permission
// table, the keep-alive answer, the adapter's routing, the factory, and start-up failures.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "common/plim_manifest.h"
#include "script/plim_script_dispatch.h"
#include "webview/plim_web_view_adapter.h"
#include "webview/webview_frontend.h"

namespace {

using core::bridge::InvokeRequest;
using core::bridge::InvokeResult;

TEST(PermissionForCommand, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"dialog.openDirectory", "window:*"}, {"dialog.other", ""},     {"fs.readFile", "fs:*"},
      {"net.fetch", "net:*"},               {"shell.open", "shell:*"}, {"window.close", "window:*"},
      {"app.getName", ""},                  {"fs", ""},                {"echo", ""}};
  for (const auto& [name, permission] : cases) EXPECT_EQ(plim::permission_for_command(name), permission) << name;
}

TEST(WindowAllClosedKeepAlive, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true},   {"false", false},     {R"({"keepAlive":true})", true}, {R"({"keepAlive":false})", false},
      {R"({"keepAlive":"yes"})", false},      {R"({"keepAlive":1})", false},   {"1", false},
      {"null", false},  {"", false},          {"{}", false},                   {"[true]", false},
      {"{oops", false}};
  for (const auto& [text, keep] : cases) EXPECT_EQ(plim::window_all_closed_keep_alive(text), keep) << text;
}

// Platform commands as the application answers them: "sync" synchronously (with an empty
// answer), "later" asynchronously; it records the payload text it was given.
class FakePlatform : public plim::IPlatformServices {
 public:
  bool handle_command_text(const std::string& name, const std::string& payload, std::string* result,
                           std::string*) override {
    payloads.push_back(payload);
    if (name != "sync") return false;
    result->clear();
    return true;
  }
  bool handle_async_command_text(const std::string& name, const std::string&, Completion completion) override {
    if (name != "later") return false;
    kept = std::move(completion);
    return true;
  }
  void pump_ui() override {}
  void shutdown() override {}

  std::vector<std::string> payloads;
  Completion kept;
};

struct AdapterCase {
  const char* name;
  const char* payload;
  bool with_platform;
  const char* platform_payload;  // what the platform commands saw; null: not asked
  std::optional<InvokeResult> answer;  // empty: not yet answered
};

TEST(PlimWebViewAdapter, RoutesPlatformCommandsFirstThenTheScript) {
  const AdapterCase cases[] = {
      {"sync", R"({"a": 1})", true, R"({"a":1})", InvokeResult::success("null")},
      {"sync", "{oops", true, "{}", InvokeResult::success("null")},
      {"sync", "", true, "{}", InvokeResult::success("null")},
      {"later", "{}", true, nullptr, std::nullopt},
      // Unknown to the platform: the dispatch answers (here without a running endpoint).
      {"echo", "{oops", true, "{}", InvokeResult::failure("runtime_unavailable", "no script endpoint is running")},
      {"sync", "{}", false, nullptr, InvokeResult::failure("runtime_unavailable", "no script endpoint is running")},
  };
  for (const AdapterCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.payload);
    plim::PlimScriptDispatch dispatch({"t", 1000, 0, {}});
    FakePlatform platform;
    plim::PlimWebViewAdapter adapter(&dispatch, c.with_platform ? &platform : nullptr);
    std::optional<InvokeResult> answer;
    InvokeRequest request{"t", 1, 1, "1", c.name, c.payload};
    EXPECT_TRUE(adapter.handle_invoke(request, [&](const InvokeResult& r) { answer = r; }));
    EXPECT_EQ(answer.has_value(), c.answer.has_value());
    if (answer && c.answer) {
      EXPECT_EQ(answer->ok, c.answer->ok);
      EXPECT_EQ(answer->result, c.answer->result);
      EXPECT_EQ(answer->code, c.answer->code);
      EXPECT_EQ(answer->message, c.answer->message);
    }
    if (c.platform_payload) {
      EXPECT_EQ(platform.payloads.at(0), c.platform_payload);
    }
    if (!c.answer) {
      ASSERT_TRUE(platform.kept);
      platform.kept(InvokeResult::success("\"/home\""));
      EXPECT_EQ(answer->result, "\"/home\"");
    }
  }
  plim::PlimWebViewAdapter bare(nullptr, nullptr);
  EXPECT_FALSE(bare.handle_invoke({"t", 1, 1, "1", "echo", "{}"}, [](const InvokeResult&) {}));
  EXPECT_FALSE(bare.handle_invoke({"t", 1, 1, "1", "echo", "{}"}, {}));
}

TEST(MakeFrontend, OnlyTheWebViewKindIsBuilt) {
  const auto webview = plim::make_frontend(0);
  ASSERT_TRUE(webview);
  EXPECT_STREQ(webview->name(), "webview");
  EXPECT_EQ(plim::make_frontend(1), nullptr);
  EXPECT_EQ(plim::make_frontend(2), nullptr);
}

TEST(WebViewFrontendStart, FailuresEndBeforeAnyWindow) {
  PlimManifest manifest;
  {
    plim::WebViewFrontend frontend;
    EXPECT_FALSE(frontend.before_init({}));  // no manifest
  }
  // A start step that fails or throws: no window (no display is even open here), and the
  // script world that was started is torn down.
  for (int throws = 0; throws < 2; ++throws) {
    plim::PlimScriptDispatch dispatch({"t", 1000, 0, {}});
    int teardowns = 0;
    plim::FrontendContext context;
    context.manifest = &manifest;
    context.script_dispatch = &dispatch;
    context.start_script = [&]() -> bool {
      if (throws) throw std::runtime_error("no script");
      return false;
    };
    context.on_script_teardown_failed = [&] { ++teardowns; };
    plim::WebViewFrontend frontend;
    EXPECT_FALSE(frontend.before_init(context));
    EXPECT_FALSE(frontend.is_script_ready());
    frontend.shutdown();
    EXPECT_EQ(teardowns, 0);  // without an endpoint the teardown succeeds
  }
}

// A start step that misses the barrier and never returns: the process ends with code 1
// and says why, instead of waiting for it forever without a window.
TEST(WebViewFrontendStartDeathTest, StuckStartEndsTheProcessWithCodeOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        PlimManifest manifest;
        std::promise<bool> never;
        plim::FrontendContext context;
        context.manifest = &manifest;
        context.start_script = [future = never.get_future().share()] { return future.get(); };
        plim::WebViewFrontend frontend({std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
        frontend.before_init(context);
      },
      testing::ExitedWithCode(1), "");  // the log line goes to standard output
}

// A start step that misses the barrier but returns within the grace: before_init fails
// once the thread has ended, and the process goes on.
TEST(WebViewFrontendStart, SlowStartFailsTheBarrierAndIsJoined) {
  PlimManifest manifest;
  plim::FrontendContext context;
  context.manifest = &manifest;
  context.start_script = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // five times the barrier below
    return true;
  };
  plim::WebViewFrontend frontend({std::chrono::milliseconds(20), std::chrono::seconds(30)});
  EXPECT_FALSE(frontend.before_init(context));
}

}  // namespace
