// The application object against a front-end double: quit requests, the process-exit hook,
// the once-only shutdown, script starts that are refused, and the start URL.
#include <gtest/gtest.h>

#include <atomic>

#include "app/plim_app.h"
#include "app/plim_args.h"
#include "app_test_helpers.h"
#include "nodecompat/core/exit_control.h"
#include "support/temp_dir.h"

namespace {

// Kept outside the front end, which the application owns, so that a test can read the counts at
// any time. Declared before the application in each test, it also outlives the pointer the front
// end holds.
struct Counts {
  std::atomic<int> init{0}, quit{0}, shutdown{0};
};

// Records init, quit and shutdown calls and does nothing else: the main loop returns at once, and
// the script never reports ready.
class FakeFrontend final : public plim::IFrontend {
 public:
  FakeFrontend(Counts* counts, bool init_result) : counts_(counts), init_result_(init_result) {}
  const char* name() const override { return "fake"; }
  bool before_init(const plim::FrontendContext&) override { return true; }
  bool init() override {
    ++counts_->init;
    return init_result_;
  }
  void run_main_loop() override {}
  void request_quit() override { ++counts_->quit; }
  void set_keep_alive(bool) override {}
  bool is_script_ready() const override { return false; }
  void shutdown() override { ++counts_->shutdown; }

 private:
  Counts* counts_;
  bool init_result_;
};

// Ignores the backend number it is given, so any choice of user interface yields the fake.
PlimApp::FrontendFactory fake_factory(Counts* counts, bool init_result = true) {
  return [counts, init_result](uint32_t) { return std::make_unique<FakeFrontend>(counts, init_result); };
}

TEST(PlimApp, OnlyTheFirstQuitRequestIsLoggedAndEveryOneReachesTheFrontEnd) {
  Counts counts;
  app_testing::LogLines log;
  PlimApp app(fake_factory(&counts));
  app.request_quit("console-ctrl-c");  // before the front end exists: only the flag
  ASSERT_TRUE(app.lock_backends());
  EXPECT_EQ(counts.quit.load(), 1) << "an early request is honoured once the front end exists";
  app.request_quit("app.exit");
  app.request_quit("window-all-closed");
  // One early request passed on by lock_backends plus two direct ones make three, although a
  // single log line is written.
  EXPECT_EQ(counts.quit.load(), 3);
  const std::string text = log.text();
  EXPECT_NE(text.find("info [PlimApp] quit requested: console-ctrl-c"), std::string::npos) << text;
  EXPECT_EQ(text.find("quit requested: app.exit"), std::string::npos) << text;
  EXPECT_EQ(text.find("quit requested: window-all-closed"), std::string::npos) << text;
  EXPECT_NE(text.find("info [PlimApp] backends locked: ui=fake script=quickjs"), std::string::npos) << text;
}

TEST(PlimApp, ProcessExitIsHeldByTheAppUntilShutdownRemovesTheHook) {
  Counts counts;
  PlimApp app(fake_factory(&counts, /*init_result=*/false));
  ASSERT_TRUE(app.lock_backends());
  EXPECT_FALSE(app.init()) << "a failing front-end init fails init";
  // The hook is in place even though init failed. It stores the code and sets the flag, and the
  // call returns, so the lines below can run.
  NodeCompat::exit_process(7);  // would end the process without the hook
  EXPECT_EQ(app.get_exit_code(), 7);
  EXPECT_TRUE(app.exit_requested.load());
  app.shutdown();
  app.shutdown();
  // The front end is shut down although its init returned false.
  EXPECT_EQ(counts.shutdown.load(), 1) << "the shutdown body runs once";
  EXPECT_FALSE(app.exit_hook_registered);
}

TEST(PlimApp, ScriptStartsAreRefusedSilentlyWithoutADispatch) {
  Counts counts;
  app_testing::LogLines log;
  PlimApp app(fake_factory(&counts));
  EXPECT_FALSE(app.start_project_script());
  // A non-zero generation alone does not make the artifact startable, and the refusal still logs
  // nothing.
  app.startup_artifact.generation = 4;
  EXPECT_FALSE(app.start_verified_script());
  EXPECT_EQ(log.text(), "");
}

TEST(PlimApp, StartUrl) {
  testing_support::TempDir dir;
  dir.write("ui/index.html", "<!doctype html>");
  PlimManifest manifest;
  // The base for relative paths: "ui/index.html" is looked up below the temporary folder.
  manifest.working_directory = dir.path();
  struct Case {
    std::string ui;
    std::string url;
  };
  // The relative and the absolute form of an existing file give the same file URL, while text that
  // already has a scheme passes unchanged. A missing file stays as written, and so does "ui",
  // which exists but is a folder.
  const Case cases[] = {
      {"ui/index.html", "file://" + (dir / "ui/index.html").string()},
      {(dir / "ui/index.html").string(), "file://" + (dir / "ui/index.html").string()},
      {"https://example.org/x", "https://example.org/x"},
      {"app://index.html", "app://index.html"},
      {"ui/missing.html", "ui/missing.html"},
      {"ui", "ui"},
  };
  for (const Case& c : cases) {
    PlimArgs args;
    args.ui = c.ui;
    EXPECT_EQ(start_url_for_manifest(manifest, args), c.url) << c.ui;
  }
}

}  // namespace
