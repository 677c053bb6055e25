#include <gtest/gtest.h>

#include "http_test_context.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_native_binding.h"

namespace {

using namespace NodeCompat::Qjs;
using NodeCompat::Qjs::HandleKind;
using http_testing::HttpContext;
using http_testing::run_jobs;

const char* kUncaughtLog =
    "globalThis.uncaught = []; process.on('uncaughtException', e => uncaught.push(String(e && e.message || e))); 0";

TEST(HttpNativeBinding, ModuleNativesCheckArityAndTheirArguments) {
  HttpContext node;
  node.set_global("setMax", make_set_max_idle_http_parsers({node.context, "http:", 0}));
  EXPECT_EQ(node.run("setMax(1)"), "undefined");
  for (const char* bad : {"0", "-5", "'x'"}) {
    EXPECT_EQ(node.run(std::string("try { setMax(") + bad + ") } catch (e) { `${e.name} ${e.code} ${e.message}` }"),
              "RangeError ERR_OUT_OF_RANGE maxIdleHTTPParsers must be greater than zero")
        << bad;
  }
  EXPECT_EQ(node.run("try { setMax() } catch (e) { `${e.name}: ${e.message}` }"),
            "TypeError: Expected at least 1 arguments but received 0");

  // Agents: the last object under an id wins; a non-object changes nothing.
  node.set_global("registerAgent", make_register_agent({node.context, "http:", 0}));
  node.run("registerAgent(3, {name: 'A'}); registerAgent(3, {name: 'B'}); registerAgent(3, 5)");
  EXPECT_EQ(node.json(http_thread_tables().http_agent_objects.at(3).agent), R"({"name":"B"})");
  EXPECT_EQ(node.run("try { registerAgent(3) } catch (e) { e.message }"),
            "Expected at least 2 arguments but received 1");
  EXPECT_EQ(node.run("registerAgent(Symbol(), {})"), "null");

  bool seen_https = false;
  auto builder = [&](const std::shared_ptr<qjs::Context>& c, const qjs::rest<qjs::Value>& args, bool https) {
    seen_https = https;
    return qjs::Value(c->ctx, JS_NewInt32(c->ctx, static_cast<int32_t>(args.size())));
  };
  node.set_global("createHttps", make_create_server({node.context, "https:", 0}, builder));
  EXPECT_EQ(node.run("createHttps(1, 2)"), "2");
  EXPECT_TRUE(seen_https);
  node.set_global("createHttp", make_create_server({node.context, "http:", 0}, builder));
  EXPECT_EQ(node.run("createHttp()"), "0");
  EXPECT_FALSE(seen_https);

  // The families the builders bind by.
  EXPECT_EQ(kClientRequestNatives[0].family, ArgumentFamily::TwoValues);
  EXPECT_STREQ(kServerResponseNatives[16].name, "_validateEnd");
  EXPECT_EQ(kServerResponseNatives[16].family, ArgumentFamily::None);
}

TEST(HttpNativeBinding, HeaderNamesAndRefsActOnTheCapturedRecord) {
  HttpContext node;
  HttpThreadTables& tables = http_thread_tables();
  HttpRequestEntry& request = tables.http_client_requests[4];
  request.owner = node.ctx;
  request.generation = 44;
  request.headers["x-a"].rawName = "X-A";
  request.headers["accept"].rawName = "accept";
  request.headerNames = {"x-a", "accept"};
  register_handle_token(node.ctx, HandleKind::HttpClientRequest, 4, true, true, 44);
  node.set_global("names", make_request_header_names({node.context, 4}, false));
  node.set_global("rawNames", make_request_header_names({node.context, 4}, true));
  node.set_global("goneNames", make_request_header_names({node.context, 99}, false));
  // `this` does not matter: the native acts on the request it was made for.
  EXPECT_EQ(node.run("JSON.stringify([names.call({}), rawNames(), goneNames()])"), R"([["x-a","accept"],["X-A","accept"],[]])");

  node.set_global("unref", make_request_ref({node.context, 4}, false));
  EXPECT_EQ(node.run("unref()"), "null");
  EXPECT_FALSE(has_ref_handles(node.ctx));
  node.set_global("ref", make_request_ref({node.context, 4}, true));
  node.run("ref()");
  EXPECT_TRUE(has_ref_handles(node.ctx));

  HttpServerEntry& server = tables.http_servers[6];
  server.owner = node.ctx;
  server.generation = 66;
  server.server = node.eval("({server: 6})");
  register_handle_token(node.ctx, HandleKind::HttpServer, 6, true, false, 66);
  node.set_global("serverUnref", make_server_ref({node.context, 6}, false));
  node.set_global("goneServerRef", make_server_ref({node.context, 60}, true));
  EXPECT_EQ(node.run("JSON.stringify(serverUnref()) + ' ' + goneServerRef()"), R"({"server":6} undefined)");
  EXPECT_FALSE(server.ref);

  cleanup_http_context(node.context);
}

TEST(HttpNativeBinding, DeferredCompletionsRunAfterTheNativeReturns) {
  HttpContext node;
  node.run(kUncaughtLog);
  node.run("globalThis.order = []");
  auto capture = RequestTokenCapture{node.context, 8, 88};
  node.set_global("socketFinal", make_client_socket_final(capture));
  node.set_global("socketDestroy", make_client_socket_destroy(capture));
  EXPECT_EQ(node.run("socketFinal(() => order.push('final')); order.push('returned'); "
                     "socketDestroy(null, function () { order.push('destroy:' + arguments.length); }); "
                     "socketDestroy(new Error('why'), e => order.push('destroy:' + e.message)); "
                     "socketFinal('not a function'); order.join()"),
            "returned");
  run_jobs(node.ctx);
  EXPECT_EQ(node.run("order.join()"), "returned,final,destroy:0,destroy:why");

  // A throwing callback reaches the uncaught-exception path; the next completion still runs.
  node.run("socketFinal(() => { throw new Error('callback threw'); }); socketFinal(() => order.push('after'))");
  run_jobs(node.ctx);
  EXPECT_EQ(node.run("uncaught.join() + ' ' + order.at(-1)"), "callback threw after");

  // The response's _destroy and the release after end take the request record out.
  HttpRequestEntry& request = http_thread_tables().http_client_requests[8];
  request.owner = node.ctx;
  request.generation = 88;
  register_handle_token(node.ctx, HandleKind::HttpClientRequest, 8, true, true, 88);
  node.set_global("staleRelease", make_release_after_end({node.context, 8, 87}));
  node.set_global("release", make_release_after_end(capture));
  EXPECT_EQ(node.run("staleRelease()"), "null");
  EXPECT_NE(find_client_request_record(8), nullptr);
  EXPECT_EQ(node.run("release()"), "null");
  EXPECT_EQ(find_client_request_record(8), nullptr);
  EXPECT_FALSE(has_ref_handles(node.ctx));
  // A token is matched whole: one that differs only above the low 32 bits is stale.
  HttpRequestEntry& wide = http_thread_tables().http_client_requests[9];
  wide.owner = node.ctx;
  wide.generation = (uint64_t{1} << 40) | 7;
  node.set_global("wideStale", make_release_after_end({node.context, 9, (uint64_t{2} << 40) | 7}));
  node.set_global("wideRelease", make_release_after_end({node.context, 9, (uint64_t{1} << 40) | 7}));
  node.run("wideStale()");
  EXPECT_NE(find_client_request_record(9), nullptr);
  node.run("wideRelease()");
  EXPECT_EQ(find_client_request_record(9), nullptr);

  node.set_global("responseDestroy", make_client_response_destroy(capture));
  node.run("responseDestroy(new Error('x'), function () { order.push('incoming:' + arguments.length); })");
  run_jobs(node.ctx);
  EXPECT_EQ(node.run("order.at(-1)"), "incoming:0");
}

}  // namespace
