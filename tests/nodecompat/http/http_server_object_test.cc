// The server object createServer makes: its arguments, listen's argument table, close,
// address, timeouts and connection counts, and its keep-alive handle.

#include <gtest/gtest.h>

#include "http_server_test_rig.h"
#include "http_test_context.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_native_binding.h"
#include "nodecompat/http/http_server_object.h"
#include "nodecompat/http/http_server_response_object.h"

namespace {

using namespace NodeCompat::Qjs;
using namespace http_testing;

// Runs short scripts against server objects in a script context and compares the text they give
// back with the expected answer. Errors are flattened by shown to name|code|message, so one string
// pins all three. run takes a script's answer before it drains the job queue, so what a callback
// records in a job can be read only by the following run. The tests also look behind the script,
// at http_thread_tables(), has_ref_handles and HttpMgr, to see that both sides agree. The
// destructor cleans the context up while node still exists, because members go after the
// destructor body.
struct ServerScript {
  ServerScript() {
    node.set_global("createServer", make_create_server({node.context, "http:", 0}, &build_http_server_object));
    node.set_global("createHttpsServer",
                    make_create_server({node.context, "https:", 0}, &build_http_server_object));
    node.run("globalThis.shown = e => `${e.name}|${e.code}|${e.message}`; 0");
  }
  ~ServerScript() { cleanup_http_context(node.context); }
  std::string run(const std::string& script) {
    std::string out = node.run(script);
    run_jobs(node.ctx);
    return out;
  }
  HttpContext node;
};

TEST(HttpServerObject, CreateServerArgumentsOptionsAndHandle) {
  ServerScript s;
  // Infinity is compared inside the script because JSON.stringify would print it as null. The 1 is
  // the listener argument, registered for 'request'.
  EXPECT_EQ(s.run("const listener = () => {}; globalThis.a = createServer(listener); "
                  "JSON.stringify([a.listening, a.maxConnections === Infinity, a.listeners('request').length, "
                  "a.timeout, a.requestTimeout, a.headersTimeout, a.keepAliveTimeout, a.keepAliveTimeoutBuffer, "
                  "a.maxRequestsPerSocket])"),
            "[false,true,1,0,300000,60000,5000,1000,0]");
  // A second argument that is not a function is passed over without an error, while options that
  // are not an object throw.
  EXPECT_EQ(s.run("globalThis.b = createServer({headersTimeout: 1000, requestTimeout: 2000}, 'not a listener'); "
                  "[b.listeners('request').length, b.headersTimeout, b.requestTimeout].join()"),
            "0,1000,2000");
  EXPECT_EQ(s.run("try { createServer(5) } catch (e) { shown(e) }"),
            "TypeError|ERR_INVALID_ARG_TYPE|HTTP Server options must be an object");
  // The order of the names is part of the check. on and listeners work too but are not own
  // enumerable functions, so they do not show up here.
  EXPECT_EQ(s.run("Object.keys(a).filter(k => typeof a[k] === 'function').join()"),
            "listen,address,close,closeIdleConnections,closeAllConnections,setTimeout,getConnections,ref,unref");
  // Only a and b are counted: the refused createServer(5) left no record.
  EXPECT_TRUE(http_thread_tables().http_servers.size() == 2);
  // Servers that never listened keep nothing alive.
  EXPECT_FALSE(has_ref_handles(s.node.ctx));
  EXPECT_EQ(s.run("a.ref() === a && a.unref() === a"), "true");
}

TEST(HttpServerObject, ListenArgumentsAndRefusals) {
  ServerScript s;
  struct Row {
    const char* call;
    const char* answer;
  };
  // Each call gets a new server, so one refusal cannot influence the next. 65536 is the first
  // number past the port range, and the object form names options.port in its message.
  for (const Row& row : {
           Row{"listen('/tmp/socket')", "Error|undefined|HTTP IPC listeners are not supported"},
           Row{"listen(undefined)", "TypeError|ERR_INVALID_ARG_TYPE|The \"port\" argument must be of type number or "
                                    "string"},
           Row{"listen(null)", "TypeError|ERR_INVALID_ARG_TYPE|The \"port\" argument must be of type number or "
                               "string"},
           Row{"listen(65536)", "RangeError|ERR_SOCKET_BAD_PORT|port should be >= 0 and < 65536"},
           Row{"listen(8080.5)", "RangeError|ERR_SOCKET_BAD_PORT|port should be >= 0 and < 65536"},
           Row{"listen({host: '127.0.0.1'})", "Error|undefined|listen options require port"},
           Row{"listen({port: -1})", "RangeError|ERR_SOCKET_BAD_PORT|options.port should be >= 0 and < 65536"},
       }) {
    // A call that is wrongly accepted answers 'listened', which matches no row.
    EXPECT_EQ(s.run(std::string("try { createServer().") + row.call + "; 'listened' } catch (e) { shown(e) }"),
              row.answer)
        << row.call;
  }
  EXPECT_EQ(s.run("globalThis.srv = createServer(); String(srv.address())"), "null");
  // Of several functions only the last becomes a listener, hence a count of 1.
  EXPECT_EQ(s.run("globalThis.calls = []; srv.listen(0, '127.0.0.1', 511, () => calls.push('first'), "
                  "() => calls.push('last')) === srv && srv.listeners('listening').length"),
            "1");
  EXPECT_TRUE(has_ref_handles(s.node.ctx));
  // Port 0 lets the system choose, so the test can only ask for a port above 0. The address is
  // readable although no listening event has been delivered.
  EXPECT_EQ(s.run("const addr = srv.address(); JSON.stringify([Object.keys(addr), addr.address, addr.family, "
                  "addr.port > 0])"),
            R"([["address","port","family"],"127.0.0.1","IPv4",true])");
  EXPECT_EQ(s.run("try { srv.listen(0) } catch (e) { shown(e) }"),
            "Error|ERR_SERVER_ALREADY_LISTEN|Listen method has been called more than once");
  // The listener is called by hand because nothing here pumps the loop. The lone "last" also shows
  // that neither callback had run before.
  EXPECT_EQ(s.run("srv.listeners('listening')[0](); calls.join()"), "last");
  EXPECT_EQ(s.run("srv.unref() === srv"), "true");
  EXPECT_FALSE(has_ref_handles(s.node.ctx));
  EXPECT_EQ(s.run("srv.ref(); srv.close() === srv"), "true");
  // close returns before the server is fully down, and listen in that state has its own error
  // code.
  EXPECT_EQ(s.run("try { srv.listen(0) } catch (e) { shown(e) }"), "Error|ERR_SERVER_NOT_RUNNING|Server is closing");
}

TEST(HttpServerObject, CloseTimeoutsAndConnectionCounts) {
  ServerScript s;
  // close on a server that never listened: the callback learns later and no listener stays.
  EXPECT_EQ(s.run("globalThis.idle = createServer(); globalThis.seen = []; "
                  "idle.close(e => seen.push(shown(e))); seen.length + ' ' + idle.listeners('close').length"),
            "0 0");
  EXPECT_EQ(s.run("seen.join()"), "Error|ERR_SERVER_NOT_RUNNING|Server is not running");

  // The script keeps reading the -5 it set, while the manager is given 0.
  EXPECT_EQ(s.run("idle.setTimeout(-5) === idle && idle.timeout"), "-5");
  HttpServerEntry* entry = nullptr;
  // idle is the only server in the tables, so the last entry seen is its entry.
  for (auto& [id, server] : http_thread_tables().http_servers) entry = &server;
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(HttpMgr::GetServerSnapshot(entry->id).options.timeout, 0);
  // A callback of 0 counts as absent: the timeout is set and no listener is added. The string
  // 'abc' below throws instead.
  EXPECT_EQ(s.run("idle.setTimeout(1500, 0); idle.listeners('timeout').length"), "0");
  EXPECT_EQ(HttpMgr::GetServerSnapshot(entry->id).options.timeout, 1500);
  EXPECT_EQ(s.run("try { idle.setTimeout(1000, 'abc') } catch (e) { shown(e) }"),
            "TypeError|ERR_INVALID_ARG_TYPE|The timeout callback must be a function");
  // The count of 1 also shows that the refused call before it added no listener.
  EXPECT_EQ(s.run("idle.setTimeout(1000, () => {}); idle.listeners('timeout').length"), "1");

  // Even the error comes later, through a job, so seen is still empty here. A non-function
  // argument is ignored.
  EXPECT_EQ(s.run("seen.length = 0; idle.getConnections((e, n) => seen.push(shown(e) + ' ' + n)); "
                  "idle.getConnections(5); seen.length"),
            "0");
  EXPECT_EQ(s.run("seen.join()"), "Error|ERR_SERVER_NOT_RUNNING|Server is not running 0");
  // The failed close above did not use the server up: it can still listen.
  s.run("idle.listen(0, '127.0.0.1')");
  RawClient client(HttpMgr::GetServerAddress(entry->id).port);
  client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Wait for the head before counting, or the manager might not have taken the connection in yet.
  ASSERT_NE(OwnerEvents(s.node.ctx).next(HttpEventType::ServerRequestHead), nullptr);
  // Strict mode keeps an undefined this from turning into the global object. JSON.stringify then
  // prints undefined as null, which gives the last element.
  s.run("seen.length = 0; idle.getConnections(function (e, n) { 'use strict'; seen.push(e, n, this); })");
  EXPECT_EQ(s.run("JSON.stringify(seen)"), "[null,1,null]");
}

TEST(HttpServerObject, TeardownLeavesNoRecordHandleOrClose) {
  auto node = std::make_unique<ServerScript>();
  JSContext* ctx = node->node.ctx;
  node->run("globalThis.closes = 0; globalThis.srv = createServer(); srv.on('close', () => closes++); "
            "srv.listen(0, '127.0.0.1')");
  int32_t id = http_thread_tables().http_servers.begin()->first;
  RawClient client(HttpMgr::GetServerAddress(id).port);
  // Four of the ten announced body bytes are sent, so the request is still incomplete at teardown.
  client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf");
  // The head pointer points into this object, so it has to outlive the uses of head.
  OwnerEvents events(ctx);
  const HttpEvent* head = events.next(HttpEventType::ServerRequestHead);
  ASSERT_NE(head, nullptr);
  node->node.set_global("res", new_server_response_object(node->node.context, head->responseId, id,
                                                          head->connectionId, head->responseGeneration,
                                                          head->serverGeneration));
  node->run("res.write('partial')");
  EXPECT_TRUE(has_ref_handles(ctx));

  // Cleanup runs here and again in the ServerScript destructor, so it must cope with a context
  // that is already cleaned.
  cleanup_http_context(node->node.context);
  EXPECT_TRUE(http_thread_tables().http_servers.empty());
  EXPECT_TRUE(http_thread_tables().http_server_responses.empty());
  EXPECT_FALSE(HttpMgr::GetServerSnapshot(id).found);
  EXPECT_EQ(pending_server_close_count(), 0u);
  bool closed = false;
  client.read_to_close(60000, &closed);
  EXPECT_TRUE(closed);
  // The context still runs scripts after cleanup, and teardown did not call the 'close' listener.
  EXPECT_EQ(node->run("closes"), "0");
}

}  // namespace
