/*
 * Exercises the native functions beneath the http script classes. Module-level natives check their
 * own arguments, while request and response methods find their record through an id and a
 * generation carried by the object they are called on. The last two tests place records in the
 * thread's shared tables by hand and finish with cleanup_http_context. Completion callbacks are
 * queued as jobs, so those checks must drain the queue before they look at the results.
 */
#include <gtest/gtest.h>

#include "http_test_context.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_client_request.h"
#include "nodecompat/http/http_keyed_function.h"
#include "nodecompat/http/http_native_binding.h"
#include "nodecompat/http/http_socket_facade.h"

namespace {

using namespace NodeCompat::Qjs;
using NodeCompat::Qjs::HandleKind;
using http_testing::HttpContext;
using http_testing::run_jobs;

// The fallback keeps thrown values that have no message, so throwing 5 is logged as "5". The
// closing 0 makes the script's result a plain number instead of the process object.
const char* kUncaughtLog =
    "globalThis.uncaught = []; process.on('uncaughtException', e => uncaught.push(String(e && e.message || e))); 0";

TEST(HttpNativeBinding, ModuleNativesCheckArityAndTheirArguments) {
  HttpContext node;
  node.set_global("setMax", make_set_max_idle_http_parsers({node.context, "http:", 0}));
  EXPECT_EQ(node.run("setMax(1)"), "undefined");
  // A string that is no number gets the same RangeError as zero and negatives, not a separate type
  // error.
  for (const char* bad : {"0", "-5", "'x'"}) {
    EXPECT_EQ(node.run(std::string("try { setMax(") + bad + ") } catch (e) { `${e.name} ${e.code} ${e.message}` }"),
              "RangeError ERR_OUT_OF_RANGE maxIdleHTTPParsers must be greater than zero")
        << bad;
  }
  // Arity is checked apart from the value: a missing argument is a TypeError, not the RangeError
  // above.
  EXPECT_EQ(node.run("try { setMax() } catch (e) { `${e.name}: ${e.message}` }"),
            "TypeError: Expected at least 1 arguments but received 0");

  // Agents: the last object under an id wins; a non-object changes nothing.
  node.set_global("registerAgent", make_register_agent({node.context, "http:", 0}));
  node.run("registerAgent(3, {name: 'A'}); registerAgent(3, {name: 'B'}); registerAgent(3, 5)");
  // Three calls used id 3: A was stored, B replaced it, and the number 5 was ignored, so B
  // remains.
  EXPECT_EQ(node.json(http_thread_tables().http_agent_objects.at(3).agent), R"({"name":"B"})");
  EXPECT_EQ(node.run("try { registerAgent(3) } catch (e) { e.message }"),
            "Expected at least 2 arguments but received 1");
  // A symbol cannot be converted to a number, yet the script sees null and no exception.
  EXPECT_EQ(node.run("registerAgent(Symbol(), {})"), "null");

  bool seen_https = false;
  // The injected builder returns its argument count and notes the https flag, so the test sees
  // what was passed on without building a real server. It captures a local by reference, so the
  // natives made from it must not be called after this test.
  auto builder = [&](const std::shared_ptr<qjs::Context>& c, const qjs::rest<qjs::Value>& args, bool https) {
    seen_https = https;
    return qjs::Value(c->ctx, JS_NewInt32(c->ctx, static_cast<int32_t>(args.size())));
  };
  // The protocol text bound into the native decides the flag; the script passes nothing about it.
  node.set_global("createHttps", make_create_server({node.context, "https:", 0}, builder));
  EXPECT_EQ(node.run("createHttps(1, 2)"), "2");
  EXPECT_TRUE(seen_https);
  node.set_global("createHttp", make_create_server({node.context, "http:", 0}, builder));
  EXPECT_EQ(node.run("createHttp()"), "0");
  EXPECT_FALSE(seen_https);

  // The families the builders bind by.
  EXPECT_EQ(kClientRequestNatives[0].family, ArgumentFamily::TwoValues);
  // These natives are looked up by position, so adding a row before this one shifts the index and
  // fails the check.
  EXPECT_STREQ(kServerResponseNatives[16].name, "_validateEnd");
  EXPECT_EQ(kServerResponseNatives[16].family, ArgumentFamily::None);
}

// An object made by `install` for request `id` of `generation`, as a global `name`.
template <typename Install>
void make_carrier(HttpContext& node, const char* name, Install install, int32_t id, uint64_t generation) {
  // The ids are attached before the object becomes a global, so scripts meet it already bound to
  // its request.
  qjs::Value object = node.eval("({})");
  install(object.get(), id, generation);
  node.set_global(name, object);
}

TEST(HttpNativeBinding, RequestNativesActOnTheRequestTheirObjectCarries) {
  HttpContext node;
  HttpThreadTables& tables = http_thread_tables();
  HttpRequestEntry& request = tables.http_client_requests[4];
  request.owner = node.ctx;
  request.generation = 44;
  request.headers["x-a"].rawName = "X-A";
  request.headers["accept"].rawName = "accept";
  request.headerNames = {"x-a", "accept"};
  // The token repeats the id and generation of the record. The ref and unref checks below look at
  // handles and not at the request record, so they need it.
  register_handle_token(node.ctx, HandleKind::HttpClientRequest, 4, true, true, 44);
  auto install = [&](JSValueConst object, int32_t id, uint64_t generation) {
    install_client_request_natives(node.ctx, object, client_request_method_set(node.context), id, generation);
  };
  make_carrier(node, "req", install, 4, 44);
  // No record exists under id 99, and its object answers with an empty list instead of throwing.
  make_carrier(node, "gone", install, 99, 1);
  // An object made from a request acts on it; the ids are kept where no script sees them.
  EXPECT_EQ(node.run("JSON.stringify([req.getHeaderNames(), req.getRawHeaderNames(), gone.getHeaderNames(), "
                     "Object.create(req).getHeaderNames(), Reflect.ownKeys(req).length])"),
            R"([["x-a","accept"],["X-A","accept"],[],["x-a","accept"],21])");
  // Both objects share one function, so the request must come from the receiver and cannot be
  // bound into the method.
  EXPECT_EQ(node.run("req.setHeader === gone.setHeader && req.getHeaderNames.name"), "getHeaderNames");
  // Taken off its object, a method has no request to act on.
  for (const char* call : {"req.getHeaderNames.call({})", "(0, req.getHeaderNames)()",
                           "req.setHeader.call(new Proxy({}, { get() { return 4; } }), 'a', 'b')"}) {
    // The forms are a foreign receiver, no receiver, and a proxy that answers 4 to every property
    // read. Refusing the proxy, although 4 is a live request id, shows that the id is not fetched
    // by an ordinary property read.
    EXPECT_EQ(node.run(std::string("try { ") + call + " } catch (e) { `${e.name}: ${e.message}` }"),
              "TypeError: Illegal invocation")
        << call;
  }

  EXPECT_EQ(node.run("req.unref()"), "null");
  EXPECT_FALSE(has_ref_handles(node.ctx));
  node.run("req.ref()");
  EXPECT_TRUE(has_ref_handles(node.ctx));


  HttpServerEntry& server = tables.http_servers[6];
  server.owner = node.ctx;
  server.generation = 66;
  server.server = node.eval("({server: 6})");
  register_handle_token(node.ctx, HandleKind::HttpServer, 6, true, false, 66);
  node.set_global("serverUnref", make_server_ref({node.context, 6}, false));
  node.set_global("goneServerRef", make_server_ref({node.context, 60}, true));
  // A live server is returned to the script so that calls can be chained; id 60 has no entry and
  // gives undefined.
  EXPECT_EQ(node.run("JSON.stringify(serverUnref()) + ' ' + goneServerRef()"), R"({"server":6} undefined)");
  EXPECT_FALSE(server.ref);

  cleanup_http_context(node.context);
}

TEST(HttpNativeBinding, DeferredCompletionsRunAfterTheNativeReturns) {
  HttpContext node;
  node.run(kUncaughtLog);
  node.run("globalThis.order = []");
  node.set_global("socket", new_client_socket_facade(node.context, 8, 88, NodeCompat::HttpEvent{}));
  // All four calls return before a callback runs, so the list holds only "returned" at this point.
  // Calling back at once would let stream code re-enter itself in the middle of _final or
  // _destroy.
  EXPECT_EQ(node.run("socket._final(() => order.push('final')); order.push('returned'); "
                     "socket._destroy(null, function () { order.push('destroy:' + arguments.length); }); "
                     "socket._destroy(new Error('why'), e => order.push('destroy:' + e.message)); "
                     "socket._final('not a function'); order.join()"),
            "returned");
  run_jobs(node.ctx);
  // Completions run in the order queued. A null error calls back with no arguments at all, a real
  // error is handed over, and the non-function passed to _final adds nothing.
  EXPECT_EQ(node.run("order.join()"), "returned,final,destroy:0,destroy:why");

  // A throwing callback reaches the uncaught-exception path; the next completion still runs.
  node.run("socket._final(() => { throw new Error('callback threw'); }); socket._final(() => order.push('after'))");
  run_jobs(node.ctx);
  // Both jobs were queued before either ran, so "after" at the end shows that the first one's
  // throw did not stop the queue.
  EXPECT_EQ(node.run("uncaught.join() + ' ' + order.at(-1)"), "callback threw after");

  // The response's _destroy and the release after end take the request record out, only
  // for the request generation their response was made for, matched whole.
  auto response = [&](const char* name, int32_t id, uint64_t generation) {
    make_carrier(
        node, name,
        [&](JSValueConst object, int32_t request_id, uint64_t request_generation) {
          const KeyedMethodSet& natives = client_response_method_set(node.context);
          // The two methods below read the ids from this object, so it must carry them before
          // either is called.
          define_keyed_ids(node.ctx, object, natives, request_id, request_generation);
          // JS_DupValue adds a reference for the object, so the shared method set keeps its own.
          set_named(node.ctx, object, "_destroy", JS_DupValue(node.ctx, natives.methods[kResponseDestroy].get()));
          set_named(node.ctx, object, "release", JS_DupValue(node.ctx, natives.methods[kReleaseAfterEnd].get()));
        },
        id, generation);
  };
  HttpRequestEntry& request = http_thread_tables().http_client_requests[8];
  request.owner = node.ctx;
  request.generation = 88;
  register_handle_token(node.ctx, HandleKind::HttpClientRequest, 8, true, true, 88);
  response("stale", 8, 87);
  response("current", 8, 88);
  // Generation 87 does not match the record's 88, so a response left from an earlier use of id 8
  // must not remove the newer request.
  EXPECT_EQ(node.run("stale.release()"), "null");
  EXPECT_NE(find_client_request_record(8), nullptr);
  EXPECT_EQ(node.run("current.release()"), "closed");  // the request had no socket left
  EXPECT_EQ(find_client_request_record(8), nullptr);
  // Releasing the record also gives up its handle, which would otherwise keep the loop alive.
  EXPECT_FALSE(has_ref_handles(node.ctx));
  HttpRequestEntry& wide = http_thread_tables().http_client_requests[9];
  wide.owner = node.ctx;
  // Both generations end in the same low 32 bits, the value 7, and differ only above bit 39. A
  // comparison cut to 32 bits would take the stale response for the current one and drop record 9.
  wide.generation = (uint64_t{1} << 40) | 7;
  response("wideStale", 9, (uint64_t{2} << 40) | 7);
  response("wide", 9, (uint64_t{1} << 40) | 7);
  node.run("wideStale.release()");
  EXPECT_NE(find_client_request_record(9), nullptr);
  node.run("wide.release()");
  EXPECT_EQ(find_client_request_record(9), nullptr);

  // Request 8 is already gone, yet the callback must still run or the stream would never finish
  // closing. Unlike the socket's _destroy, this one does not hand over the error, so the argument
  // count is 0.
  node.run("current._destroy(new Error('x'), function () { order.push('incoming:' + arguments.length); })");
  run_jobs(node.ctx);
  EXPECT_EQ(node.run("order.at(-1)"), "incoming:0");
  cleanup_http_context(node.context);
}

}  // namespace
