/*
 * Follows the http and https classes from loading to use. The loader lends natives to the class
 * text through temporary globals, and the resulting prototypes are cached per script context in
 * tables shared by the thread. Objects made natively later take their prototype from that cache,
 * so the order in which the two modules load matters. The remaining tests cover subscribing to
 * script emitters from C++ and the handles that agents hold.
 */
#include <gtest/gtest.h>

#include "http_test_context.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/http/http_classes_loader.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_module.h"
#include "nodecompat/install/node_compat_install.h"

namespace {

using namespace NodeCompat::Qjs;
using http_testing::HttpContext;

// The comma expression calls the hooks function for its effect while this file's statics are
// initialised, before main starts running tests; the constant itself is just true.
const bool slots_filled = (node_compat_engine_hooks(), true);

// Evaluates to the names still defined on the global object, joined by commas, or to empty text
// when all are gone. Testing with "in" also finds a global whose value is undefined.
constexpr const char* kTemporaries =
    "['__nodeHttpNative', '__nodeHttpDuplex', '__nodeHttpNetServer', '__nodeHttpNetConnect', '__nodeHttpIsHttps',"
    " '__nodeHttpSharedClientRequestPrototype'].filter((name) => name in globalThis).join()";

TEST(HttpClassesLoader, TemporaryGlobalsGoWhenTheClassTextThrows) {
  HttpContext node;
  node.run("require('http')");  // a class cache, so https also defines the shared prototype
  qjs::Value module = node.eval("({ __createAgent() {} })");
  std::string seen;
  // The callback stands in for evaluating the class text, so it can look at the globals at the one
  // moment they exist. The undefined in the expected error is its code, which a plain TypeError
  // lacks.
  const std::string error = node.thrown([&] {
    load_http_classes_with(node.context, module.get(), true, [&](JSContext*) {
      seen = node.run(kTemporaries);
      return node.eval("globalThis.kept = typeof __nodeHttpNative; throw new TypeError('class text failed')");
    });
  });
  EXPECT_EQ(seen,
            "__nodeHttpNative,__nodeHttpDuplex,__nodeHttpNetServer,__nodeHttpNetConnect,__nodeHttpIsHttps,"
            "__nodeHttpSharedClientRequestPrototype");
  EXPECT_EQ(error, "TypeError|undefined|class text failed");
  EXPECT_EQ(node.run(kTemporaries), "");
  // The text saved this under a lasting global before it threw, which shows that it really could
  // reach the native object.
  EXPECT_EQ(node.run("kept"), "object");
}

TEST(HttpClassesLoader, TemporaryGlobalsGoAfterALoad) {
  HttpContext node;
  EXPECT_EQ(node.run("require('https'); require('http'); " + std::string(kTemporaries)), "");
}

TEST(HttpModule, HttpReplacesTheClassesHttpsCachedAndHttpsNeverDisplacesThem) {
  HttpContext node;
  node.run("globalThis.https = require('https')");
  auto& caches = http_thread_tables().http_class_caches;
  ASSERT_TRUE(caches.contains(node.ctx));
  // Taken before http loads, because that load replaces what this slot holds.
  node.set_global("cachedByHttps", caches[node.ctx].values[1]);
  node.run("globalThis.http = require('http')");
  node.set_global("cachedByHttp", caches[node.ctx].values[1]);
  EXPECT_EQ(node.run("cachedByHttps !== http.ClientRequest.prototype"), "true");
  EXPECT_EQ(node.run("cachedByHttp === http.ClientRequest.prototype"), "true");


  // A second context has its own cache entry, so the opposite load order starts afresh here: http
  // fills the cache and https must leave it alone.
  HttpContext other;
  other.run("globalThis.http = require('http')");
  other.set_global("cachedByHttp", caches[other.ctx].values[1]);
  other.run("require('https')");
  other.set_global("cachedAfter", caches[other.ctx].values[1]);
  EXPECT_EQ(other.run("cachedAfter === cachedByHttp && cachedAfter === http.ClientRequest.prototype"), "true");
}

TEST(HttpModule, NativeMadeObjectsTakeTheCachedPrototypes) {
  HttpContext node;
  qjs::Value early = node.eval("({})");
  // With no classes cached there is no prototype to give, and the object stays an ordinary one
  // instead of failing.
  set_http_class_prototype(node.ctx, early.get(), 0);  // nothing before the classes load
  node.set_global("early", early);
  EXPECT_EQ(node.run("Object.getPrototypeOf(early) === Object.prototype"), "true");

  node.run("globalThis.http = require('http'); globalThis.net = require('net')");
  const char* expected[] = {"http.ClientRequest.prototype", "http.IncomingMessage.prototype",
                            "http.Server.prototype", "http.ServerResponse.prototype"};
  // The kind is a position in the cache, so the expected list must stay in this order: request,
  // incoming message, server, response.
  for (int kind = 0; kind < 4; ++kind) {
    qjs::Value object = node.eval("({})");
    set_http_class_prototype(node.ctx, object.get(), kind);
    node.set_global("made", object);
    EXPECT_EQ(node.run(std::string("Object.getPrototypeOf(made) === ") + expected[kind]), "true") << kind;
  }
  qjs::Value outside = node.eval("({})");
  // Kind 4 is one past the last prototype and leaves the object unchanged.
  set_http_class_prototype(node.ctx, outside.get(), 4);
  qjs::Value socket = node.eval("({})");
  set_socket_prototype(node.ctx, socket.get());
  node.set_global("outside", outside);
  node.set_global("socket", socket);
  EXPECT_EQ(node.run("Object.getPrototypeOf(outside) === Object.prototype"), "true");
  EXPECT_EQ(node.run("socket instanceof net.Socket"), "true");
}

TEST(HttpModule, AttachListenerSubscribesOnceOrAlwaysAndNeverThrows) {
  HttpContext node;
  qjs::Value emitter = node.eval("globalThis.e = new (require('events'))(); globalThis.calls = 0; e");
  qjs::Value callback = node.eval("() => { calls++; }");
  attach_listener(node.ctx, emitter.get(), "once", callback.get(), true);
  attach_listener(node.ctx, emitter.get(), "always", callback.get(), false);
  attach_listener(node.ctx, emitter.get(), "none", node.eval("5").get(), false);
  // Each event is emitted twice: the once listener adds 1 and the lasting one adds 2, making 3.
  EXPECT_EQ(node.run("e.emit('once'); e.emit('once'); e.emit('always'); e.emit('always'); calls"), "3");
  EXPECT_EQ(node.run("e.listenerCount('none')"), "0");

  // A throwing `on` is reported as uncaught; the caller goes on.
  qjs::Value throwing = node.eval(
      "globalThis.reported = []; process.on('uncaughtException', (x) => reported.push(x.message));"
      "({ on() { throw new Error('subscription failed'); } })");
  // The failed call's exception has to be taken and reported here; left pending, it could surface
  // in some unrelated later script call.
  attach_listener(node.ctx, throwing.get(), "x", callback.get(), false);
  EXPECT_EQ(node.run("reported.join()"), "subscription failed");
}

TEST(HttpModule, AgentsHoldHandlesThatNeverKeepTheLoopAlive) {
  HttpContext node;
  node.run("globalThis.http = require('http'); require('https')");
  EXPECT_FALSE(has_ref_handles(node.ctx));
  // Each module's default agent, and a script agent until its destroy (a second destroy
  // releases nothing).
  node.run("const a = new http.Agent(); a.destroy(); a.destroy(); new http.Agent()");
  EXPECT_FALSE(has_ref_handles(node.ctx));
  // Two default agents plus the last script agent make 3. The destroyed one has already given up
  // its handle, so it is not counted.
  EXPECT_EQ(release_handles_of_kind(node.ctx, HandleKind::HttpAgent), 3);
}

}  // namespace
