#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "nodecompat/core/exit_control.h"
#include "quickjs_mgr_fixture.h"
#include "engine/qjs.h"
#include "script/plim_in_process_endpoint.h"
#include "script/plim_script_dispatch.h"
#include "script/quickjs_script_backend.h"
#include "script/script_backend_select.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

using plim::PlimScriptResult;

// The whole road: dispatch, in-process endpoint, engine backend, script handler. The test
// thread is the logic thread: it built the world and binds the endpoint.
class ScriptRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.ready);
    auto [made, result] = plim::create_in_process_endpoint("quickjs", 1, &backend);
    ASSERT_TRUE(result.ok);
    ASSERT_TRUE(dispatch.start(made, {"", 1, ""}).ok);
    ASSERT_TRUE(dispatch.owner_init());
    world.eval(R"(
      plim.registerHandler('echo', (p) => p);
      plim.registerHandler('later', async (p) => ({later: p}));
      function depth(n) { return n === 0 ? 0 : 1 + depth(n - 1); }
      plim.registerHandler('deep', (n) => depth(n));
      plim.on('page', (p) => plim.emit('reply', {seen: p}));
    )");
  }
  void TearDown() override {
    dispatch.stop();
    backend.shutdown();
    backend.post_shutdown();
  }

  // Turns the owner loop until `result` is set (a minute at most).
  void turn_until(const std::shared_ptr<std::optional<PlimScriptResult>>& result) {
    testing_support::eventually([&] {
      dispatch.owner_update(0.001f);
      dispatch.owner_pump_pending_jobs();
      return result->has_value();
    });
  }
  static plim::PlimScriptCompletion into(const std::shared_ptr<std::optional<PlimScriptResult>>& result) {
    return [result](PlimScriptResult r) { *result = std::move(r); };
  }

  script_testing::World world{"bridge.js"};
  QuickjsScriptBackend backend{&world.mgr};
  plim::PlimScriptDispatch dispatch{{"app", 60000, 60000, {}}};
};

TEST_F(ScriptRoundTrip, SyncAndPromiseHandlersAnswerThroughTheDispatch) {
  struct Case {
    const char* handler;
    const char* payload;
    const char* result;
  } cases[] = {
      {"echo", R"({"k":[1,2]})", R"({"k":[1,2]})"},
      {"later", "3", R"({"later":3})"},
      {"deep", "400", "400"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    auto result = std::make_shared<std::optional<PlimScriptResult>>();
    dispatch.invoke(std::to_string(++id), c.handler, c.payload, into(result), 0);
    turn_until(result);
    ASSERT_TRUE(*result);
    EXPECT_TRUE((*result)->ok) << (*result)->message;
    EXPECT_EQ((*result)->result, c.result);
  }
  auto missing = std::make_shared<std::optional<PlimScriptResult>>();
  world.mgr.on_event_fn.reset();
  dispatch.invoke("x", "nobody", "", into(missing), 0);
  ASSERT_TRUE(*missing);
  EXPECT_EQ((*missing)->code, "handler_not_found");
}

TEST_F(ScriptRoundTrip, EventsTravelBothWays) {
  std::vector<plim::PlimScriptEvent> got;
  dispatch.set_event_handler([&](plim::PlimScriptEvent event) { got.push_back(std::move(event)); });
  dispatch.send_event("page", "7");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].instance, "app");
  EXPECT_EQ(got[0].generation, 1u);
  EXPECT_EQ(got[0].name, "reply");
  EXPECT_EQ(got[0].payload, R"({"seen":7})");
}

// An invoke from another thread is accepted there and runs on the logic thread at its
// next turn, where the engine's stack limit belongs: deep recursion still succeeds.
TEST_F(ScriptRoundTrip, ForeignThreadInvokeRunsOnTheLogicThread) {
  auto result = std::make_shared<std::optional<PlimScriptResult>>();
  std::thread([&] { dispatch.invoke("f", "deep", "400", into(result), 0); }).join();
  EXPECT_FALSE(*result);
  turn_until(result);
  ASSERT_TRUE(*result);
  EXPECT_TRUE((*result)->ok) << (*result)->message;
  EXPECT_EQ((*result)->result, "400");
}

// A verified load through the endpoint restricts the world the engine backend builds:
// require and ES imports find a package inside the verified tree, not one beside it.
TEST(QuickjsScriptBackendVerified, VerifiedLoadKeepsCodeInsideTheTree) {
  testing_support::TempDir dir;
  const std::string probe =
      "(s) => { try { require(s); return 'loaded'; } catch (e) { return e.message; } }";
  const auto entry = dir.write("tree/main.js", "export const ok = true;");
  dir.write("tree/node_modules/inside/index.js", "module.exports = 1;");
  dir.write("node_modules/outside/index.js", "module.exports = 2;");
  NodeCompat::set_exit_handler([](int, void*) {}, nullptr);
  engine_testing::EngineLogCapture log;
  QuickjsMgr mgr;
  QuickjsScriptBackend backend(&mgr);
  auto endpoint = std::make_shared<plim::PlimInProcessEndpoint>(3, &backend, true);
  std::optional<PlimScriptResult> prepared;
  endpoint->prepare({"app", 3, entry.string()}, [&](PlimScriptResult r) { prepared = std::move(r); });
  ASSERT_TRUE(prepared && prepared->ok) << log.text();
  // No executable folder joins the roots here: the test sets no argument vector.
  EXPECT_EQ(mgr.allowed_roots(), std::vector<std::filesystem::path>{std::filesystem::canonical(dir / "tree")});
  auto eval = [&](const std::string& code) { return mgr.context->eval(code, "<t>").toString(); };
  EXPECT_EQ(eval("require('inside')"), "1");
  EXPECT_EQ(eval("(" + probe + ")('outside')"), "Cannot find module 'outside'");
  EXPECT_EQ(mgr.load_module("inside").url.value_or(""), "cjs:inside");
  EXPECT_EQ(mgr.load_module("outside").url.value_or(""), "");
  backend.shutdown();
  backend.post_shutdown();
}

// Workers end with the host: stop_workers closes a live worker whose exit still reaches
// its owner, and a hot reload stops workers before it resets the context.
TEST(QuickjsScriptBackendWorkers, StopWorkersClosesALiveWorker) {
  script_testing::World world{"bridge.js"};
  ASSERT_TRUE(world.ready);
  QuickjsScriptBackend backend{&world.mgr};
  // Stopped once idle: a stop while its entry still runs ends the entry (code 1).
  world.eval(R"js(
    globalThis.code = 'running';
    globalThis.w = new (require('worker_threads').Worker)(
      "const { parentPort } = require('worker_threads'); parentPort.on('message', () => {}); parentPort.postMessage('idle')",
      { eval: true });
    w.on('message', () => { code = 'idle'; });
    w.on('exit', (c) => { code = c; });
  )js");
  ASSERT_TRUE(world.pump_until([&] { return world.eval("code") == "idle"; })) << world.eval("code");
  backend.stop_workers();
  EXPECT_TRUE(world.pump_until([&] { return world.eval("code") == "0"; })) << world.eval("code");
  EXPECT_EQ(world.eval("try { new (require('worker_threads').Worker)('0', { eval: true }); } catch (e) { e.message }"),
            "Worker creation blocked (app quitting)");
  backend.shutdown();
  backend.post_shutdown();
}

TEST(QuickjsScriptBackendWorkers, HotReloadStopsWorkersBeforeTheContextResets) {
  script_testing::World world{"bridge.js"};
  ASSERT_TRUE(world.ready);
  QuickjsScriptBackend backend{&world.mgr};
  world.eval(R"js(new (require('worker_threads').Worker)(
    "require('worker_threads').parentPort.on('message', () => {})", { eval: true }); 0)js");
  backend.hot_reload();
  const std::string text = world.log.text();
  const size_t stopped = text.find("[QjsWorker] destroyed worker id=");
  const size_t reset = text.find("[SornReload] 6/8");
  ASSERT_NE(stopped, std::string::npos) << text;
  EXPECT_LT(text.find("[SornReload] 1/8"), stopped);
  EXPECT_LT(stopped, reset);
  // Creation is open again for the new world.
  EXPECT_EQ(world.eval("typeof new (require('worker_threads').Worker)('0', { eval: true }).threadId"), "number");
  backend.shutdown();
  backend.post_shutdown();
}

// A worker of a verified world gets its creator's folders: an entry outside them is not
// found, and inside one require finds only what lies in the tree.
TEST(QuickjsScriptBackendVerified, WorkersKeepTheCreatorsRoots) {
  testing_support::TempDir dir;
  const auto entry = dir.write("tree/main.js", "export const ok = true;");
  dir.write("tree/node_modules/inside/index.js", "module.exports = 1;");
  dir.write("node_modules/outside/index.js", "module.exports = 2;");
  dir.write("outside.js", "0;");
  dir.write("tree/worker.js",
            "const probe = (s) => { try { return require(s); } catch (e) { return e.message; } };\n"
            "require('worker_threads').parentPort.postMessage([probe('inside'), probe('outside')].join('|'));");
  NodeCompat::set_exit_handler([](int, void*) {}, nullptr);
  engine_testing::EngineLogCapture log;
  QuickjsMgr mgr;
  QuickjsScriptBackend backend(&mgr);
  auto endpoint = std::make_shared<plim::PlimInProcessEndpoint>(3, &backend, true);
  std::optional<PlimScriptResult> prepared;
  endpoint->prepare({"app", 3, entry.string()}, [&](PlimScriptResult r) { prepared = std::move(r); });
  ASSERT_TRUE(prepared && prepared->ok) << log.text();
  auto eval = [&](const std::string& code) { return mgr.context->eval(code, "<t>").toString(); };
  const std::string tree = (dir / "tree").string();
  EXPECT_EQ(eval("try { new (require('worker_threads').Worker)('" + (dir / "outside.js").string() +
                 "'); 'made' } catch (e) { e.message }"),
            "Worker entry not found: " + (dir / "outside.js").string());
  eval("globalThis.seen = ''; new (require('worker_threads').Worker)('" + tree +
       "/worker.js').on('message', (m) => { seen = m; }); 0");
  EXPECT_TRUE(testing_support::eventually([&] {
    script_testing::pump_turn(mgr);
    return !eval("seen").empty();
  }));
  EXPECT_EQ(eval("seen"), "1|Cannot find module 'outside'");
  backend.shutdown();
  backend.post_shutdown();
}

}  // namespace
