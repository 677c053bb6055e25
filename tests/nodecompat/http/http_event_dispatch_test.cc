// The http step of the loop turn over hand-made records and queued events: the turn's order
// and count, failures that must not cost the rest of the turn, and the client kinds' effects
// on requests, their socket facades and responses.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "http_test_context.h"
#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/http_mgr/http_mgr_registry.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_event_dispatch.h"
#include "nodecompat/http/http_socket_facade.h"
#include "nodecompat/install/node_compat_install.h"

namespace {

using namespace NodeCompat::Qjs;
using NodeCompat::HttpEvent;
using NodeCompat::HttpEventType;
using NodeCompat::HttpMgr;
using Type = NodeCompat::HttpEventType;
using NodeCompat::Qjs::HandleKind;

// The comma expression runs the hook setup during static initialisation, before a test body can
// build its Dispatch, and gives the constant the value true whatever the call returns.
const bool slots_filled = (node_compat_engine_hooks(), true);

// Script helpers: every object logs the events emitted on it into `log`.
constexpr const char* kPrelude = R"(
  globalThis.uncaught = [];
  process.on('uncaughtException', e => uncaught.push(String(e && e.message || e)));
  globalThis.log = [];
  globalThis.track = (o, name) => {
    const emit = o.emit;
    o.emit = function (ev, ...args) {
      log.push(name + ':' + ev + (args[0] && args[0].code ? '(' + args[0].code + ')' : ''));
      return emit.call(this, ev, ...args);
    };
    return o;
  };
  globalThis.newRequest = () => track(new (require('stream').Writable)({ write(c, e, cb) { cb(); } }), 'req');
  0)";

// A context with the prelude loaded, plus helpers that stand in for the network side: a test puts
// records into the thread's tables, queues events that name them by id and generation, and runs
// the turn by hand with drain() and settle().
struct Dispatch : http_testing::HttpContext {
  Dispatch() {
    // The prelude ends in the expression 0, so a result of "0" shows that it ran to its end and
    // log, track and newRequest exist.
    EXPECT_EQ(run(kPrelude), "0");
  }

  // Sets the owner itself, so an event always goes to this fixture's context. The append expects
  // the registry mutex to be held, and nothing is delivered until drain() runs.
  void queue(HttpEvent e) {
    e.owner = ctx;
    std::lock_guard lock(NodeCompat::http_registry().mutex);
    NodeCompat::append_owner_event_locked(ctx, std::move(e));
  }
  // Runs one http step and returns its count, in which due server closes and queued events both
  // figure, even events that match no record.
  int drain() { return drain_http_events(context); }
  // Runs the turn's jobs and ticks (deferred callbacks, stream 'close' and 'error').
  void settle() {
    // Several rounds, because a callback run in one round can defer more work, such as a stream's
    // 'close' after its 'error'.
    for (int i = 0; i < 5; ++i) pump_context(context, MicrotaskBudget{1000, 0});  // no time limit
  }

  // The id and generation have to match those later given to client_event, or the event finds no
  // record. The returned reference points into the thread's table, so it must not be used after an
  // event has released the record.
  HttpRequestEntry& add_request(int32_t id, uint64_t generation, const char* script = "newRequest()") {
    HttpRequestEntry& entry = http_thread_tables().http_client_requests[id];
    entry.id = id;
    entry.owner = ctx;
    entry.generation = generation;
    entry.request = eval(script);
    // The global, req3 for id 3, keeps the request within reach of scripts after its record has
    // left the table.
    set_global(("req" + std::to_string(id)).c_str(), entry.request);
    return entry;
  }
};

HttpEvent client_event(Type type, int32_t id, uint64_t generation) {
  HttpEvent e;
  e.type = type;
  e.requestId = id;
  e.generation = generation;
  return e;
}

// A write that did not go out completes with the request's outcome, not on its own event.
TEST(HttpEventDispatch, TurnDeliversDueClosesFirstAndSurvivesAFailedWrite) {
  Dispatch node;
  HttpServerEntry& server = http_thread_tables().http_servers[1];
  server.id = 1;
  server.generation = 7;
  server.owner = node.ctx;
  // track() has to come before the freeze because it replaces emit on the object. Once frozen, the
  // wrapper still logs, while a property write from the dispatch fails.
  server.server = node.eval("Object.freeze(track(new (require('events'))(), 'srv'))");
  // This emitter has no server record; its close is already due when the turn starts, so it must
  // be delivered ahead of the queued events.
  add_pending_server_close({node.context, node.eval("track(new (require('events'))(), 'old')")});
  node.add_request(2, 9);
  http_thread_tables().http_client_requests[2].writeCallbacks[5] =
      node.eval("(function (err) { log.push('write:' + (err ? err.code + ' ' + err.message : 'ok')); })");

  HttpEvent close;
  close.type = Type::ServerClose;
  close.serverId = 1;
  close.serverGeneration = 7;
  node.queue(close);  // `listening` cannot be written on the frozen server
  HttpEvent failed = client_event(Type::ClientChunkWritten, 2, 9);
  failed.writeId = 5;
  failed.ok = false;
  failed.errorCode = "ERR_HTTP_REQUEST_WRITE";
  failed.errorMessage = "write to the connection failed";
  node.queue(failed);
  node.queue(client_event(Type::ClientDrain, 99, 1));  // names nothing: dropped, still counted

  // One due close plus three queued events. The ServerClose that throws and the drain for the
  // unknown id 99 both count, so a failure in the first event did not stop the later two.
  EXPECT_EQ(node.drain(), 1 + 3);
  EXPECT_EQ(node.run("log.join()"), "old:close");
  // The callback for write 5 is still stored and has not run: log holds no 'write:' entry, as the
  // failure waits for the request's own outcome.
  EXPECT_EQ(http_thread_tables().http_client_requests[2].writeCallbacks.count(5), 1u);
  // The single entry is the failed write to the frozen server, which reaches the script through
  // 'uncaughtException' instead of ending the turn.
  EXPECT_EQ(node.run("uncaught.length"), "1");
  // The closed server's own 'close' comes with the next turn, once.
  EXPECT_EQ(node.drain(), 1);
  EXPECT_EQ(node.drain(), 0);
  // slice(1) skips 'old:close' from the first turn, which leaves one 'close' for the server
  // although its `listening` update failed.
  EXPECT_EQ(node.run("log.slice(1).join()"), "srv:close");
}

TEST(HttpEventDispatch, ServerKindsThatNeedNoNewObjects) {
  Dispatch node;
  HttpServerEntry& server = http_thread_tables().http_servers[1];
  server.id = 1;
  server.generation = 7;
  server.owner = node.ctx;
  server.server = node.eval("globalThis.srv = track(new (require('events'))(), 'srv'); srv.on('error', e => "
                            "log.push(`err:${e.code}|${e.message}|${e.syscall}|${e.errno}|${e.port}`)); srv");
  // The token carries the same generation, 7, as the server record. It is what has_ref_handles()
  // reports on below, until the server's 'close' has been emitted.
  register_handle_token(node.ctx, HandleKind::HttpServer, 1, true, false, 7);
  HttpResponseEntry& response = http_thread_tables().http_server_responses[4];
  response.id = 4;
  response.owner = node.ctx;
  response.generation = 11;
  response.serverGeneration = 7;
  response.response = node.eval("globalThis.res = track(new (require('stream').Writable)(), 'res')");
  // Two writes and a final callback are pending, so the test can tell the write that gets its own
  // result (1) from what is still open when the response closes (2 and the end).
  response.writeCallbacks[1] = node.eval("(e) => log.push('w1:' + (e ? e.code : 'ok'))");
  response.writeCallbacks[2] = node.eval("(e) => log.push('w2:' + (e ? e.code : 'ok'))");
  response.finalCallback = node.eval("(e) => log.push('end:' + (e ? e.code : 'ok'))");

  auto server_event = [](Type type, uint64_t generation) {
    HttpEvent e;
    e.type = type;
    e.serverId = 1;
    e.serverGeneration = generation;
    return e;
  };
  node.queue(server_event(Type::ServerListening, 6));  // an earlier listen: dropped
  node.queue(server_event(Type::ServerListening, 7));
  EXPECT_EQ(node.drain(), 2);
  EXPECT_EQ(node.run("log.join() + ' ' + srv.listening"), "srv:listening true");
  EXPECT_TRUE(has_ref_handles(node.ctx));

  // A failed listen keeps its own code: an unresolvable host is no address in use.
  HttpEvent error = server_event(Type::ServerError, 0);
  // The event's generation is 0 while the server's is 7, and the error is still delivered. Message
  // and detail are joined as "getaddrinfo ENOTFOUND: no.such.host", errno -3008 follows from the
  // code, and port stays undefined because the event sets none.
  error.errorMessage = "getaddrinfo ENOTFOUND";
  error.detail = "no.such.host";
  error.errorCode = "ENOTFOUND";
  error.syscall = "getaddrinfo";
  node.queue(error);
  HttpEvent written;
  written.type = Type::ServerWriteDone;
  written.responseId = 4;
  written.responseGeneration = 11;
  written.writeId = 1;
  // No error code is given, so the callback has to receive the fallback ERR_HTTP_WRITE_FAILED.
  written.ok = false;
  node.queue(written);
  // The copy keeps response id 4 and generation 11, so the close finds the same record as the
  // write before it.
  HttpEvent closed = written;
  closed.type = Type::ServerResponseClosed;
  node.queue(closed);
  node.queue(server_event(Type::ServerCloseCheck, 7));
  EXPECT_EQ(node.drain(), 4);
  node.settle();
  // Order matters here: write 1 ends with its own failure, then the close fails write 2 and the
  // final callback with ERR_STREAM_DESTROYED. slice(1) skips 'srv:listening', and the filter hides
  // the response stream's own events.
  EXPECT_EQ(node.run("log.slice(1).filter(x => !x.startsWith('res:')).join()"),
            "srv:error(ENOTFOUND),err:ENOTFOUND|getaddrinfo ENOTFOUND: no.such.host|getaddrinfo|-3008|undefined,"
            "w1:ERR_HTTP_WRITE_FAILED,w2:ERR_STREAM_DESTROYED,end:ERR_STREAM_DESTROYED");
  EXPECT_EQ(http_thread_tables().http_server_responses.count(4), 0u);

  // The handle keeps the loop alive until the deferred 'close' has been emitted.
  node.queue(server_event(Type::ServerClose, 7));
  // This turn sets `listening` to false and makes the 'close' due; the next drain() emits it and
  // lets go of the handle.
  node.drain();
  EXPECT_TRUE(has_ref_handles(node.ctx));
  EXPECT_EQ(node.run("srv.listening + ' ' + log.includes('srv:close')"), "false false");
  node.drain();
  EXPECT_FALSE(has_ref_handles(node.ctx));
  EXPECT_EQ(node.run("log.at(-1)"), "srv:close");
}

// Feeds socket events one turn at a time and compares the order in which the request and its
// facade emit.
TEST(HttpEventDispatch, SocketEventsGiveOneFacadeAndConnectOnlyForAFreshSocket) {
  struct Case {
    const char* name;
    std::vector<std::pair<Type, bool>> events;  // type, reusedSocket
    const char* log;
  };
  // A reused socket is connected already, so it gives no 'connect' or 'ready', and a second
  // ClientSocket does not repeat 'socket'. In the last case the connect that arrives after the
  // close is ignored, and the error, sent without a code, surfaces as ECONNRESET.
  const Case cases[] = {
      {"fresh", {{Type::ClientSocket, false}, {Type::ClientConnect, false}}, "req:socket,sock:connect,sock:ready"},
      {"reused", {{Type::ClientSocket, true}}, "req:socket"},
      {"second socket event updates", {{Type::ClientSocket, false}, {Type::ClientSocket, true}}, "req:socket"},
      // The socket closes after the request the lost connection fails.
      {"closed before connect",
       {{Type::ClientSocket, false}, {Type::ClientSocketClose, false}, {Type::ClientConnect, false}, {Type::ClientError, false}},
       "req:socket,req:error(ECONNRESET),req:close,sock:close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatch node;
    node.add_request(3, 4);
    for (const auto& [type, reused] : c.events) {
      HttpEvent e = client_event(type, 3, 4);
      e.reusedSocket = reused;
      e.remoteAddress = "127.0.0.1";
      e.remotePort = 8080;
      e.family = 4;
      node.queue(e);
      node.drain();
      // The facade first exists after the ClientSocket turn, so it is wrapped between turns, in
      // time to log the next event. The __tracked mark stops a later pass from wrapping it twice,
      // which would log each event double.
      node.run("if (req3.socket && !req3.socket.__tracked) { track(req3.socket, 'sock'); req3.socket.__tracked = 1; } 0");
    }
    node.settle();
    // The filter removes the streams' 'prefinish' and 'end', which are not part of the order under
    // test.
    EXPECT_EQ(node.run("log.filter(x => !x.endsWith(':prefinish') && !x.endsWith(':end')).join()"), c.log);
    // Both names must give the same facade, and the port must still be readable after the last
    // case has failed the request.
    EXPECT_EQ(node.run("req3.socket === req3.connection && req3.socket.remotePort"), "8080");
  }
}

TEST(HttpEventDispatch, ResponseRoadFromHeadToEnd) {
  Dispatch node;
  HttpRequestEntry& entry = node.add_request(5, 2);
  // Strict mode makes the receiver visible: a sloppy function would see the global object in place
  // of an undefined `this`.
  entry.callback = node.eval("(function (res) { 'use strict'; log.push('cb:' + res.statusCode + ' ' + (this === undefined)); })");
  node.queue(client_event(Type::ClientSocket, 5, 2));
  node.drain();
  node.run("track(req5.socket, 'sock'); 0");

  HttpEvent info = client_event(Type::ClientInformation, 5, 2);
  info.statusCode = 100;
  info.statusMessage = "Continue";
  node.queue(info);
  HttpEvent head = client_event(Type::ClientResponse, 5, 2);
  head.statusCode = 200;
  head.statusMessage = "OK";
  // Four pairs with names in mixed case: set-cookie becomes an array, x-dup is joined to "1, 2"
  // but stays apart in headersDistinct, and rawHeaders keeps all of them as 4 * 2 = 8 strings.
  head.rawHeaders = {{"Set-Cookie", "a=1"}, {"X-Dup", "1"}, {"set-cookie", "b=2"}, {"X-Dup", "2"}};
  node.queue(head);
  HttpEvent data = client_event(Type::ClientResponseData, 5, 2);
  data.data = "hello";
  node.queue(data);
  HttpEvent end = client_event(Type::ClientResponseEnd, 5, 2);
  end.rawHeaders = {{"X-Trailer", "t"}};
  // With keepSocket the facade ends in 'free' instead of 'close', as the last log check shows.
  end.keepSocket = true;
  node.queue(end);
  EXPECT_EQ(node.drain(), 4);
  node.run("globalThis.body = ''; 0");
  node.settle();

  // The request closes, and the pooled socket is free, only once the script has read the end.
  EXPECT_EQ(node.run("log.join()"), "req:socket,req:continue,req:information,req:response,cb:200 true");
  // The response as the callback saw it: heads, versions and the body once read.
  EXPECT_EQ(http_thread_tables().http_client_requests.count(5), 1u);  // released only when read to its end
  // Taken while the record still exists; the global `res` then keeps the response usable after the
  // record is released.
  qjs::Value response = http_thread_tables().http_client_requests[5].response;
  node.set_global("res", response);
  EXPECT_EQ(node.run("[res.httpVersion, res.statusMessage, JSON.stringify(res.headers['set-cookie']), "
                     "res.headers['x-dup'], res.rawHeaders.length, res.headersDistinct['x-dup'].join('+')].join('|')"),
            "1.1|OK|[\"a=1\",\"b=2\"]|1, 2|8|1+2");
  // The 'data' listener starts the flow, and reading to the end is what lets the request close.
  // Hence the order below: the script's 'end', then 'close' on the request, then 'free' on the
  // socket.
  node.run("res.on('data', c => body += c); res.on('end', () => log.push('end:' + body + ' ' + res.trailers['x-trailer'] + ' ' + res.complete)); 0");
  node.settle();
  EXPECT_EQ(node.run("log.slice(-3).join()"), "end:hello t true,req:close,sock:free");
  EXPECT_EQ(http_thread_tables().http_client_requests.count(5), 0u);
}

// After the response, the response is aborted and gets the error only when it listens for
// one: a peer that hangs up mid-body never ends the process.
TEST(HttpEventDispatch, ClientErrorBeforeAndAfterTheResponse) {
  // Stage 0 fails before a response exists, stage 1 after one that has an 'error' listener, stage
  // 2 after one that has none.
  for (const int stage : {0, 1, 2}) {
    const bool after = stage > 0;
    const bool listens = stage == 1;
    SCOPED_TRACE(stage == 0 ? "before the response" : listens ? "after, with a listener" : "after, without one");
    Dispatch node;
    node.run("require('http'), 0");  // the IncomingMessage class
    node.add_request(6, 3);
    node.run("req6.on('error', e => log.push('reqerr:' + e.code)); 0");
    if (after) {
      HttpEvent head = client_event(Type::ClientResponse, 6, 3);
      head.statusCode = 200;
      node.queue(head);
      node.drain();
      // The response has to be fetched before the error is queued, because the error releases the
      // record that holds it.
      node.set_global("res", http_thread_tables().http_client_requests[6].response);
      node.run("track(res, 'res'); 0");
      if (listens) node.run("res.on('error', e => log.push('reserr:' + e.code)); 0");
    }
    HttpEvent error = client_event(Type::ClientError, 6, 3);
    error.errorCode = "ERR_HTTP_SOCKET";
    error.errorMessage = "connect failed";
    error.syscall = "connect";
    error.address = "127.0.0.1";
    error.port = 1;
    node.queue(error);
    node.drain();
    node.settle();
    EXPECT_EQ(http_thread_tables().http_client_requests.count(6), 0u);
    if (after) {
      // With a listener the response emits 'aborted', 'error' and 'close'; without one the 'error'
      // is left out, since emitting it unheard would raise an uncaught exception.
      EXPECT_EQ(node.run("log.filter(x => /^res|reserr/.test(x)).join()"),
                listens ? "res:aborted,res:error(ERR_HTTP_SOCKET),reserr:ERR_HTTP_SOCKET,res:close"
                        : "res:aborted,res:close");
      EXPECT_EQ(node.run("res.aborted + ' ' + res.complete + ' ' + uncaught.length"), "true false 0");
    } else {
      // Before a response the error belongs to the request. The pattern is case-sensitive, so it
      // picks entries by 'error' or 'reqerr' and not by the ERR_ in a code.
      EXPECT_EQ(node.run("log.filter(x => /err/.test(x)).join()"), "req:error(ERR_HTTP_SOCKET),reqerr:ERR_HTTP_SOCKET");
    }
  }
}

TEST(HttpEventDispatch, PeerCertificateInNodesShape) {
  Dispatch node;
  auto tls = std::make_shared<NodeCompat::HttpTlsInfo>();
  tls->encrypted = true;
  tls->authorized = true;
  tls->servername = "example.test";
  NodeCompat::HttpPeerCertificate& cert = tls->peerCertificate;
  cert.present = true;
  // OU appears twice and must become an array at the place of its first use, while C and CN stay
  // plain strings.
  cert.subject = {{"C", "DE"}, {"OU", "one"}, {"CN", "example.test"}, {"OU", "two"}};
  cert.issuer = {{"CN", "Test CA"}};
  cert.subjectaltname = "DNS:example.test, IP Address:127.0.0.1";
  cert.valid_from = "Jan  1 00:00:00 2026 GMT";
  cert.serialNumber = "1A2B";
  cert.fingerprint256 = "AB:CD";
  // The explicit length 5 keeps the final zero byte, at which a plain C string would stop;
  // c.raw.length checks it.
  cert.raw = std::string("\x30\x03\x02\x01\x00", 5);
  qjs::Value socket = node.eval("({})");
  // Applied straight to a plain object, so no request, event or turn is involved.
  apply_tls_info(node.context, socket.get(), tls);
  node.set_global("s", socket);
  EXPECT_EQ(node.run("[s.encrypted, s.authorized, s.authorizationError, s.servername].join('|')"),
            "true|true||example.test");
  // join() renders null as empty text, so the check above cannot tell null from undefined or ''.
  EXPECT_EQ(node.run("s.authorizationError === null"), "true");
  // valid_to and fingerprint were left unset and must be absent, not empty. The last item checks
  // that a second call builds a new object, so a script that changes one does not affect the next.
  EXPECT_EQ(node.run("const c = s.getPeerCertificate(); "
                     "[JSON.stringify(c.subject), c.issuer.CN, c.subjectaltname, c.valid_from, 'valid_to' in c, "
                     "c.serialNumber, 'fingerprint' in c, c.fingerprint256, c.raw.length, "
                     "c !== s.getPeerCertificate()].join('|')"),
            "{\"C\":\"DE\",\"OU\":[\"one\",\"two\"],\"CN\":\"example.test\"}|Test CA|DNS:example.test, IP Address:127.0.0.1|"
            "Jan  1 00:00:00 2026 GMT|false|1A2B|false|AB:CD|5|true");

  // With no certificate marked present, getPeerCertificate() gives {} instead of null, and
  // servername is not defined at all.
  auto bare = std::make_shared<NodeCompat::HttpTlsInfo>();
  bare->encrypted = true;
  bare->authorizationError = "UNABLE_TO_VERIFY_LEAF_SIGNATURE";
  qjs::Value other = node.eval("({})");
  apply_tls_info(node.context, other.get(), bare);
  node.set_global("o", other);
  EXPECT_EQ(node.run("[JSON.stringify(o.getPeerCertificate()), o.authorized, o.authorizationError, 'servername' in o].join('|')"),
            "{}|false|UNABLE_TO_VERIFY_LEAF_SIGNATURE|false");
}

TEST(HttpEventDispatch, FacadeRefusesDirectWrites) {
  Dispatch node;
  node.add_request(8, 1);
  node.queue(client_event(Type::ClientSocket, 8, 1));
  node.drain();
  EXPECT_EQ(node.run("req8.socket.encrypted"), "false");
  // The empty listener takes an 'error' that the refused write may raise on the facade; the code
  // under test is the one given to the write callback, which runs during settle().
  node.run("req8.socket.on('error', () => {}); req8.socket.write('x', e => log.push('w:' + (e && e.code))); 0");
  node.settle();
  EXPECT_EQ(node.run("log.filter(x => x.startsWith('w:')).join()"), "w:ERR_NOT_SUPPORTED");
}

}  // namespace
