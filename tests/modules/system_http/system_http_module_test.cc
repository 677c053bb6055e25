// The system_http script module over the real transport: the promise's shape, results
// settled only by their own context's drain, and a teardown that settles nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "nodecompat/core/core_fixture.h"
#include "modules/system_http/system_http_fixture.h"
#include "modules/system_http/system_http_module.h"
#include "nodecompat/core/loop_state.h"
#include "support/eventually.h"

namespace {

using namespace NodeCompat::Qjs;
using core_testing::CoreContext;
using net_testing::HttpPeer;

// A context with the module as the global `sys` and a global `out` of settled values.
struct ModuleContext : CoreContext {
  ModuleContext() {
    context->global().set("sys", build_system_http_request(context));
    run("var out = []; function track(p) { p.then((v) => out.push(v), (e) => out.push(e)); }");
  }
  ~ModuleContext() { release_system_http_owner(context); }

  // Drains this context until `count` values have settled (at most a minute).
  bool settle(int count) {
    return testing_support::eventually([&] {
      dispatch_system_http_results(context);
      while (JS_IsJobPending(runtime->rt)) {
        JSContext* job_ctx = nullptr;
        JS_ExecutePendingJob(runtime->rt, &job_ctx);
      }
      return run("out.length") == std::to_string(count);
    });
  }
};

bool has_system_http_handle(JSContext* ctx) {
  LoopState* state = find_loop_state(ctx);
  if (!state) return false;
  for (const auto& [key, handle] : state->handles) {
    if (handle.kind == HandleKind::SystemHttpRequest) return true;
  }
  return false;
}

using SystemHttpModule = net_testing::PeerSuite;

TEST_F(SystemHttpModule, EachContextSettlesOnlyItsOwnRequests) {
  ModuleContext a, b;
  a.run("track(sys.request({ url: '" + peer->url("/dup") + "' }))");
  b.run("track(sys.request({ url: '" + peer->url("/status?code=500") + "', method: 'POST', body: 'x' }));"
        "track(sys.request({ url: 'http://127.0.0.1:1/', timeoutMs: 30000 }))");
  EXPECT_TRUE(has_system_http_handle(a.ctx()));
  EXPECT_TRUE(has_ref_handles(b.ctx()));

  ASSERT_TRUE(a.settle(1));
  EXPECT_EQ(b.run("out.length"), "0");
  EXPECT_FALSE(has_system_http_handle(a.ctx()));
  EXPECT_EQ(a.run("Object.keys(out[0]).join()"), "statusCode,proxyUsed,body,proxySource,headers");
  EXPECT_EQ(a.run("const r = out[0]; [r.statusCode, r.proxyUsed, r.body, r.proxySource].join('|')"),
            "200|false||system");
  EXPECT_EQ(a.run("JSON.stringify(out[0].headers.filter(([n]) => n.startsWith('X-')))"),
            R"([["X-Dup","1"],["X-Other","in  side"],["X-Dup","2"]])");

  ASSERT_TRUE(b.settle(2));
  EXPECT_FALSE(has_system_http_handle(b.ctx()));
  // A 500 resolves; only transport failures reject.
  b.run("var response = out.find((v) => !(v instanceof Error)), error = out.find((v) => v instanceof Error)");
  EXPECT_EQ(b.run("[response.statusCode, response.body].join('|')"), "500|status body");
  EXPECT_EQ(b.run("[error.code, error.message, error.proxySource].join('|')"),
            "ERR_CONNECT|system HTTP operation failed (7)|system");
}

TEST_F(SystemHttpModule, TeardownSettlesNothingAndLeavesNoHandle) {
  auto owner = std::make_unique<ModuleContext>();
  owner->run("track(sys.request({ url: '" + peer->url("/slow?ms=300") + "' }));"
             "track(sys.request({ url: '" + peer->url("/ok") + "' }))");
  // Wait until the fast one is ready but not dispatched.
  ASSERT_TRUE(testing_support::eventually([&] { return has_ready_system_http_results(owner->ctx()); }));

  release_system_http_owner(owner->context);
  EXPECT_FALSE(has_system_http_handle(owner->ctx()));
  EXPECT_FALSE(has_ready_system_http_results(owner->ctx()));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the slow one would be done now
  EXPECT_EQ(dispatch_system_http_results(owner->context), 0);
  EXPECT_EQ(owner->run("out.length"), "0");
  owner.reset();
}

}  // namespace
