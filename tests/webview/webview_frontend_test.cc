// The web view front end in a real window with a real script world: the page invokes a
// script handler through the bridge, gets "app:ready", is refused a command its manifest
// does not grant; then the window is closed as a window manager would close it, the script
// is asked whether to keep running, and the shutdown sends "app:before-quit" once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <string_view>
#include <thread>

#include "common/plim_manifest.h"
#include "diagnostics/engine_logger.h"
#include "script/plim_in_process_endpoint.h"
#include "script/plim_script_dispatch.h"
#include "script/quickjs_mgr.h"
#include "script/quickjs_script_backend.h"
#include "script/script_backend_select.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "webview/webview_frontend.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "plim-frontend-test";

// The page reports what it saw to the script, which writes it where the test finds it.
constexpr const char* kPage = R"(<!doctype html><meta charset="utf-8"><script>
const ready = new Promise((resolve) => addEventListener('plim:app:ready', (e) => resolve(e.detail)));
(async () => {
  const report = {};
  report.echo = await Plim.invoke('echo', {n: 1});
  report.denied = await Plim.invoke('fs.readFile', {}).then(() => 'reached', (e) => e);
  report.ready = await Promise.race([ready, new Promise((r) => setTimeout(() => r('missing'), 5000))]);
  await Plim.invoke('report', report);
})();
</script>)";

// ANSWER is the handler's answer to "app:window-all-closed". The script tells the test what
// happened through its console, which writes to the engine log.
constexpr const char* kScript = R"(import * as plim from 'plim';
plim.registerHandler('echo', (p) => ({got: p}));
plim.registerHandler('fs.readFile', () => 'reached');
plim.registerHandler('report', (r) => { console.log('[test] report ' + JSON.stringify(r)); return true; });
plim.registerHandler('app:window-all-closed', () => { console.log('[test] asked'); return ANSWER; });
plim.on('app:before-quit', () => console.log('[test] before-quit'));
)";

// Keeps the text after "[test] " of every engine log line that has it.
class TestLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> starting_with(const std::string& prefix) {
    std::lock_guard lock(lines_mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_)
      if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    return found;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    const size_t at = text.find("[test] ");
    if (at == std::string_view::npos) return;
    std::lock_guard lock(lines_mutex_);
    lines_.emplace_back(text.substr(at + 7));
  }
  void flush_() override {}

 private:
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct Case {
  const char* name;
  const char* answer;
  bool keeps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FrontendWindowClose : public testing::TestWithParam<Case> {};

TEST_P(FrontendWindowClose, RoundTripReadyDenialKeepAliveAndBeforeQuit) {
  testing_support::TempDir dir;
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  dir.write("app/index.html", kPage);
  dir.write("script/main.js", replace_all(kScript, "ANSWER", GetParam().answer));
  auto lines = std::make_shared<TestLines>();
  engine_log()->sinks().push_back(lines);

  PlimManifest manifest;
  manifest.working_directory = dir.path();
  manifest.window.title = kTitle;

  QuickjsMgr mgr;
  QuickjsScriptBackend backend(&mgr);
  plim::PlimScriptDispatch dispatch({"org.plim.frontend-test", 30000, 20000, {}});
  plim::WebViewFrontend frontend;

  std::mutex mutex;
  std::vector<std::string> reasons;
  std::thread closer;
  bool closing = false;
  bool answered = false;
  const auto deadline = Clock::now() + std::chrono::seconds(60);

  plim::FrontendContext context;
  context.manifest = &manifest;
  context.script_dispatch = &dispatch;
  context.start_url = "app://index.html";
  context.request_quit = [&](const char* reason) {
    {
      std::lock_guard lock(mutex);
      reasons.push_back(reason);
    }
    frontend.request_quit();
  };
  // The script world starts on the logic thread, which alone calls into it.
  context.start_script = [&] {
    backend.set_script_root(dir / "script");
    backend.set_entry_script("main.js");
    if (!backend.before_init()) return false;
    auto [endpoint, made] = plim::create_in_process_endpoint("quickjs", 1, &backend);
    return made.ok && dispatch.start(endpoint, {"", 1, ""}).ok;
  };
  // Called every logic turn: close the window once the page has reported; end the run once
  // the script was asked (its answer has been weighed in that same turn).
  const auto quit = context.request_quit;
  context.poll_script_exit = [&, quit] {
    if (!closing && !lines->starting_with("report ").empty()) {
      closing = true;
      closer = std::thread([] {
        testing_support::run_process(
            {"/usr/bin/python3", testing_support::source_path("tests/webview/close_window.py"), kTitle});
      });
    }
    const bool asked = !lines->starting_with("asked").empty();
    if (!answered && (asked || Clock::now() > deadline)) {
      answered = true;
      quit(asked ? "test-done" : "test-deadline");
    }
  };

  ASSERT_TRUE(frontend.before_init(context));
  ASSERT_TRUE(frontend.init());
  frontend.run_main_loop();
  frontend.shutdown();
  dispatch.stop();
  if (closer.joinable()) closer.join();

  engine_log()->sinks().pop_back();

  const std::vector<std::string> reports = lines->starting_with("report ");
  ASSERT_EQ(reports.size(), 1u);
  const json report = json::parse(reports[0]);
  EXPECT_EQ(report["echo"], json::parse(R"({"got":{"n":1}})"));
  EXPECT_EQ(report["denied"], json::parse(R"({"code":"permission_denied",
                                              "message":"native permission checker denied invoke"})"));
  EXPECT_EQ(report["ready"], json::parse(R"({"name":"PlimApp","platform":"native","version":"0.1.0"})"));

  ASSERT_FALSE(reasons.empty());
  EXPECT_EQ(reasons[0], GetParam().keeps ? "test-done" : "window-all-closed");
  EXPECT_EQ(lines->starting_with("before-quit").size(), 1u);
}

std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// An answer that settles only after the one pump that follows the question does not count.
// Its timer must stay far from due while that pump runs, which on a loaded machine under the
// sanitizers can take longer than a short timer's delay.
INSTANTIATE_TEST_SUITE_P(Answers, FrontendWindowClose,
                         testing::Values(Case{"True", "true", true}, Case{"KeepAliveTrue", "({keepAlive: true})", true},
                                         Case{"KeepAliveText", "({keepAlive: 'yes'})", false},
                                         Case{"LateTrue", "new Promise((r) => setTimeout(() => r(true), 3000))", false}),
                         case_name);

}  // namespace
