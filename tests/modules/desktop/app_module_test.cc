/*
 * Installs the app module into a script engine, publishes it as a global and compares the text of
 * evaluated expressions with what the host should answer. The tests share process-wide state: the
 * backend name, the locale environment variables and the single LogRingSink. In one process the
 * idle-ring test has to run before the recording test, because it expects numbering still to stand
 * at 1.
 */
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/engine_logger.h"
#include "diagnostics/log_ring_sink.h"
#include "engine_fixture.h"
#include "modules/desktop/app_module.h"

namespace {

// The pointer itself is changeable, so a test can make the callback return null after the module
// has been installed.
const char* backend_name = "quickjs";
const char* current_backend() { return backend_name; }

struct AppWorld {
  engine_testing::Engine e;
  AppWorld() {
    install_app_module(e.context, &current_backend);
    // An import is visible only inside its own module, so the namespace is copied to globalThis
    // for the plain scripts that run() evaluates later.
    EXPECT_EQ(e.run_module("import * as app from 'app'; globalThis.app = app;"), "ok");
  }
};

TEST(AppModule, ExportsAnswerTheHost) {
  AppWorld w;
  // Sorting makes the check independent of export order, and an export added or removed fails
  // here.
  EXPECT_EQ(w.e.run("Object.keys(app).sort().join()"),
            "getEngineVersion,getLogRing,getPreferredLocales,getRuntimeConfig,getScriptBackend,getTargetPlatform,"
            "isDevBuild,isShipping");
  const struct {
    const char* expression;
    const char* expected;
  } cases[] = {
      {"app.getTargetPlatform()", "linux"},
      {"app.getEngineVersion()", "14131968"},
      {"app.getEngineVersion() === app.getEngineVersion()", "true"},
      {"typeof app.getRuntimeConfig()", "string"},
      {"typeof JSON.parse(app.getRuntimeConfig())", "object"},
      {"app.getScriptBackend()", "quickjs"},
      {"app.isShipping(1, 2)", "true"},
      {"app.isDevBuild()", "false"},
      {"Array.isArray(app.getPreferredLocales()) && app.getPreferredLocales().length > 0", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.e.run(c.expression), c.expected) << c.expression;

  // The callback is consulted on each call, so clearing the name now makes the script call throw.
  // The name is put back afterwards for later tests in the same process.
  backend_name = nullptr;
  EXPECT_EQ(w.e.run("app.getScriptBackend()"), "throws Error: 脚本后端尚未完成运行期选择");
  backend_name = "quickjs";
}

TEST(AppModule, PreferredLocalesFollowTheEnvironment) {
  AppWorld w;
  // The variables change after the module is installed, so they must be read at call time. Each
  // colon-separated entry loses its encoding suffix and gets a hyphen: de_DE.UTF-8 becomes de-DE.
  setenv("LANGUAGE", "de_DE.UTF-8:fr", 1);
  EXPECT_EQ(w.e.run("app.getPreferredLocales().join()"), "de-DE,fr");
  setenv("LANGUAGE", "", 1);
  setenv("LC_ALL", "C", 1);
  setenv("LANG", "C", 1);
  // With LANGUAGE empty and the C locale elsewhere no language is named, and the list falls back
  // to "en" instead of being empty.
  EXPECT_EQ(w.e.run("app.getPreferredLocales().join()"), "en");
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
}

TEST(AppModule, LogRingArgumentsConvertAsDocumented) {
  // Fractions are cut off and negatives count as absent. A max of 0 or less means the default
  // 1000, yet 0.5 is cut to 0 and stays 0; 5000 is capped at 1000 for max but kept for since.
  const struct {
    double in;
    uint64_t since;
    uint64_t max;
  } cases[] = {
      {0, 0, 1000}, {-3, 0, 1000}, {0.5, 0, 0}, {5, 5, 5}, {999.9, 999, 999}, {1000, 1000, 1000}, {5000, 5000, 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppModule::log_ring_since(c.in), c.since) << c.in;
    EXPECT_EQ(AppModule::log_ring_max(c.in), c.max) << c.in;
  }
  // NaN is what a script's undefined converts to, so it must act like an omitted argument.
  EXPECT_EQ(AppModule::log_ring_since(std::nan("")), 0u);
  EXPECT_EQ(AppModule::log_ring_max(std::nan("")), 1000u);
}

TEST(AppModule, LogRingOfAnIdleRing) {
  AppWorld w;
  // A start beyond the newest line comes back unchanged as nextSeq, so a caller polling with 5
  // keeps its position; a start of 0 is reported as 1, the first number a line can get.
  const struct {
    const char* call;
    const char* expected;
  } cases[] = {
      {"app.getLogRing()", R"({"nextSeq":1,"lines":[]})"},
      {"app.getLogRing(5)", R"({"nextSeq":5,"lines":[]})"},
      {"app.getLogRing(0.5, 0.5)", R"({"nextSeq":1,"lines":[]})"},
      {"app.getLogRing(null, 5000)", R"({"nextSeq":1,"lines":[]})"},
      {"app.getLogRing(undefined, 5000)", R"({"nextSeq":1,"lines":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.e.run(std::string("JSON.stringify(") + c.call + ")"), c.expected) << c.call;
  EXPECT_EQ(w.e.run("app.getLogRing(Symbol())"), "throws TypeError: cannot convert symbol to number");
}

TEST(AppModule, LogRingWithRecordingOn) {
  AppWorld w;
  LogRingSink& ring = LogRingSink::instance();
  // The sink is a singleton that the logger must not delete, hence the shared_ptr with a deleter
  // that does nothing.
  auto logger = std::make_shared<spdlog::logger>("ringtest", std::shared_ptr<spdlog::sinks::sink>(&ring, [](auto*) {}));
  logger->set_level(spdlog::level::trace);
  ring.set_recording(true);
  for (int i = 0; i < 3; ++i) logger->warn("line {}", i);
  // Recording stops before any script runs, so nothing logged during the checks can take a
  // sequence number.
  ring.set_recording(false);
  EXPECT_EQ(w.e.run("JSON.stringify(app.getLogRing(0, 2).lines.map(l => [l.seq, l.level, l.text]))"),
            R"([[1,"warning","[ringtest] line 0"],[2,"warning","[ringtest] line 1"]])");
  EXPECT_EQ(w.e.run("app.getLogRing(0, 2).nextSeq"), "3");
  EXPECT_EQ(w.e.run("Object.keys(app.getLogRing(3).lines[0]).join()"), "seq,level,time,text");
  // Tells milliseconds since the epoch from seconds, which would be about a thousand times
  // smaller.
  EXPECT_EQ(w.e.run("app.getLogRing(3).lines[0].time > 1.6e12"), "true");
  EXPECT_EQ(w.e.run("app.getLogRing(10).nextSeq"), "10");
  EXPECT_EQ(w.e.run("app.getLogRing(2).nextSeq"), "4");
}

}  // namespace
