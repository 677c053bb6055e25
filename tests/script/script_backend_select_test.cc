/*
 * Checks how a process picks its one script backend, and how two factories wrap a backend in an
 * in-process endpoint. The selection test installs a maker, then takes select() from refusals
 * through the first success to repeated calls, comparing the whole log at each stage. The endpoint
 * tests hand a FakeBackend straight to the factories, so they do not depend on what was selected.
 */
#include <gtest/gtest.h>

#include <memory>

#include "script/plim_in_process_endpoint.h"
#include "script/script_backend_select.h"
#include "engine/engine_fixture.h"
#include "script_fakes.h"

namespace {

using script_testing::FakeBackend;

std::unique_ptr<IScriptBackend> make_fake_engine_backend() { return std::make_unique<FakeBackend>("quickjs"); }

constexpr const char* kNodejsLine =
    "[ScriptHost] engine.script.backend=nodejs but this binary was built without the nodejs module; enable the "
    "nodejs module in the project manifest (yelt.toml [modules].nodejs, or engine.modules.nodejs in the legacy "
    "project.json) and rebuild\n";

// The process-wide backend is made once per process, so the whole sequence is one test.
TEST(BackendSelection, SelectsTheEngineBackendOnce) {
  ScriptHost::set_engine_backend_maker(&make_fake_engine_backend);
  // Installing a maker selects nothing by itself: the name stays null until a select() succeeds.
  EXPECT_EQ(ScriptHost::current_script_backend_name(), nullptr);
  {
    engine_testing::EngineLogCapture log;
    // The refusals must come before the first success: once a backend exists, these same two kinds
    // return true, as the last block shows.
    EXPECT_FALSE(ScriptHost::select(ScriptHost::Kind::Nodejs));
    EXPECT_FALSE(ScriptHost::select(ScriptHost::Kind::Unset));
    EXPECT_EQ(log.text(), std::string(kNodejsLine) + "[ScriptHost] select() called with Kind::Unset\n");
    EXPECT_EQ(ScriptHost::current_script_backend(), nullptr);
  }
  {
    engine_testing::EngineLogCapture log;
    EXPECT_TRUE(ScriptHost::select(ScriptHost::Kind::Quickjs));
    EXPECT_EQ(log.text(), "[ScriptHost] backend = quickjs\n");
  }
  IScriptBackend* backend = ScriptHost::current_script_backend();
  ASSERT_NE(backend, nullptr);
  EXPECT_STREQ(ScriptHost::current_script_backend_name(), "quickjs");
  {
    engine_testing::EngineLogCapture log;
    // With a backend in place the requested kind no longer matters: each call returns true, logs
    // nothing and leaves the pointer as it was.
    EXPECT_TRUE(ScriptHost::select(ScriptHost::Kind::Nodejs));
    EXPECT_TRUE(ScriptHost::select(ScriptHost::Kind::Unset));
    EXPECT_TRUE(ScriptHost::select(ScriptHost::Kind::Quickjs));
    EXPECT_EQ(log.text(), "");
  }
  EXPECT_EQ(ScriptHost::current_script_backend(), backend);
}

TEST(EndpointFactories, ByNameOnlyForTheBackendsOwnName) {
  FakeBackend quickjs("quickjs");
  struct Case {
    const char* name;
    const char* requested;
    IScriptBackend* backend;
    bool made;
  } cases[] = {
      {"own name", "quickjs", &quickjs, true},
      {"other known name", "nodejs", &quickjs, false},
      {"different case", "QuickJS", &quickjs, false},
      {"no backend", "quickjs", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [endpoint, result] = plim::create_in_process_endpoint(c.requested, 12, c.backend);
    EXPECT_EQ(endpoint != nullptr, c.made);
    EXPECT_EQ(result.ok, c.made);
    if (c.made) {
      EXPECT_EQ(result.result, "null");
      EXPECT_EQ(endpoint->backend_name(), "quickjs");
      EXPECT_EQ(endpoint->generation(), 12u);
      // Not verified: prepare does not load an entry artifact.
      endpoint->prepare({"app", 12, ""}, [](plim::PlimScriptResult r) { EXPECT_TRUE(r.ok); });
    } else {
      // A wrong name and a null backend end in the same code and message.
      EXPECT_EQ(result.code, "backend_not_built");
      EXPECT_EQ(result.message, "requested in-process script backend is not built");
    }
  }
}

TEST(EndpointFactories, VerifiedEndpointNeedsABackend) {
  // This factory reports a null backend by a null pointer alone, with no result beside it.
  EXPECT_EQ(plim::make_in_process_endpoint(3, nullptr), nullptr);
  FakeBackend backend;
  auto endpoint = plim::make_in_process_endpoint(3, &backend);
  ASSERT_NE(endpoint, nullptr);
  EXPECT_EQ(endpoint->generation(), 3u);
  plim::PlimScriptResult result;
  // The empty path makes prepare fail, and the check below relies on the completion having run
  // before prepare returns.
  endpoint->prepare({"app", 3, ""}, [&](plim::PlimScriptResult r) { result = std::move(r); });
  EXPECT_EQ(result.message, "In-process script verified artifact path is required");
}

}  // namespace
