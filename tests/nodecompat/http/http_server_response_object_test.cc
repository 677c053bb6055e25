// The server-side instances a request produces: the IncomingMessage, the ServerResponse
// with its natives (driven through the stream calls a script makes) and the connection
// sockets, against a real manager server and a raw loopback client.

#include <gtest/gtest.h>

#include "http_server_test_rig.h"
#include "http_test_context.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_incoming_message.h"
#include "nodecompat/http/http_server_response_object.h"
#include "nodecompat/http/http_server_socket.h"
#include "nodecompat/http/http_shared_routines.h"

namespace {

using namespace NodeCompat::Qjs;
using namespace http_testing;

// A server whose next request gets a ServerResponse as `res` in the script, and the
// client that sent it.
struct ResponseRig {
  // The members are built in the order they are declared: server must be listening before client
  // connects to its port. node is only a reference, so the HttpContext has to be declared before
  // the rig and outlive it.
  explicit ResponseRig(HttpContext& node, const NodeCompat::HttpServerOptions& options = {})
      : node(node), server(node.ctx, options), client(server.port) {
    // The server was created directly through the manager, so its table record, which createServer
    // would otherwise provide, is entered by hand.
    http_thread_tables().http_servers[server.id].owner = node.ctx;
  }
  ~ResponseRig() { cleanup_http_context(node.context); }

  // Sends a request and makes its response object; false when no head came.
  bool request(const std::string& head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n") {
    // Every call writes to the same client, so a second request travels on the same connection if
    // that is still open.
    client.send(head);
    const HttpEvent* event = server.next(HttpEventType::ServerRequestHead);
    if (!event) return false;
    // id follows the latest request, and finish() works on that one only. Finish a response before
    // asking for the next.
    id = event->responseId;
    node.set_global("res", new_server_response_object(node.context, id, event->serverId, event->connectionId,
                                                      event->responseGeneration, event->serverGeneration));
    // A request over the connection's limit still gets a response object, but its writes are
    // dropped from the start.
    if (event->overLimit) drop_server_response_writes(id);
    return true;
  }
  // What the dispatch does with the response's write completions until the manager
  // reports it finished.
  void finish() {
    for (;;) {
      // Only events of the current response are accepted. Others that are passed over on the way
      // are not offered again.
      const HttpEvent* event = server.next_where([this](const HttpEvent& e) {
        return e.responseId == id &&
               (e.type == HttpEventType::ServerWriteDone || e.type == HttpEventType::ServerResponseFinish);
      });
      // A failed assertion leaves only finish(), not the test that called it.
      ASSERT_NE(event, nullptr);
      if (event->type == HttpEventType::ServerResponseFinish) break;
      HttpResponseEntry* entry = find_server_response_record(id);
      // Extracting takes the callback out of the record, so it cannot run twice. If the record is
      // gone, or the write has no callback, the node is empty and the event is simply consumed.
      auto callback = entry ? entry->writeCallbacks.extract(static_cast<uint32_t>(event->writeId))
                            : decltype(entry->writeCallbacks)::node_type();
      if (callback) finish_write_callback(node.ctx, callback.mapped().get(), JS_UNDEFINED);
      run_jobs(node.ctx);
    }
    // The record is taken first and the final callback runs afterwards, so script code started by
    // that callback meets a response that is already finished.
    if (auto entry = take_server_response_record(node.ctx, id, std::nullopt, std::nullopt)) {
      finish_write_callback(node.ctx, entry->finalCallback.get(), JS_UNDEFINED);
    }
    run_jobs(node.ctx);
  }
  // The answer is fixed before the jobs run. A callback's effect is therefore read with a second
  // run, as most tests below do.
  std::string run(const std::string& script) {
    std::string out = node.run(script);
    run_jobs(node.ctx);
    return out;
  }

  HttpContext& node;
  ContextServer server;
  RawClient client;
  int32_t id = 0;
};

const char* kShowError = "globalThis.shown = e => `${e.name}|${e.code}|${e.message}`; 0";

TEST(HttpIncomingMessage, CarriesTheHeadWithNodesDuplicateRules) {
  HttpContext node;
  HttpEvent event;
  event.method = "POST";
  event.url = "/upload?x=1";
  event.httpVersionMajor = 1;
  event.httpVersionMinor = 0;
  // The duplicates differ in kind and in spelling. headers keeps the first Host, "a", and gathers
  // both cookies in an array whatever their case; headersDistinct has an array for each name;
  // rawHeaders lists all eight strings as they came.
  event.rawHeaders = {{"Host", "a"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"Host", "b"}};
  node.set_global("req", new_incoming_message_object(node.context, event, false, false));
  EXPECT_EQ(node.run("JSON.stringify([req.method, req.url, req.httpVersion, req.httpVersionMajor, "
                     "req.httpVersionMinor, req.complete, req.aborted, req.upgrade])"),
            R"(["POST","/upload?x=1","1.0",1,0,false,false,false])");
  EXPECT_EQ(node.run("JSON.stringify([req.headers, req.headersDistinct, req.rawHeaders])"),
            R"([{"host":"a","set-cookie":["a=1","b=2"]},{"host":["a","b"],"set-cookie":["a=1","b=2"]},)"
            R"(["Host","a","Set-Cookie","a=1","set-cookie","b=2","Host","b"]])");
  // join prints null and undefined as nothing. The two null prototypes give the two empty places
  // at the front, and the undefined from _read() gives the one after "[]". The two trailers
  // objects must be separate.
  EXPECT_EQ(node.run("[Object.getPrototypeOf(req.trailers), Object.getPrototypeOf(req.trailersDistinct), "
                     "req.trailers === req.trailersDistinct, Object.keys(req.trailers).length, "
                     "JSON.stringify(req.rawTrailers), req._read()].join()"),
            ",,false,0,[],");
  // The two flags set complete and upgrade. With both false, as above, the same event gave false
  // for each.
  node.set_global("connect", new_incoming_message_object(node.context, event, true, true));
  EXPECT_EQ(node.run("[connect.complete, connect.upgrade, typeof connect.pipe]"), "true,true,function");
}

TEST(HttpServerResponse, FreshResponseHasItsStateRecordAndHandles) {
  HttpContext node;
  // No manager server is involved: the ids and generations are plain distinct numbers, so a mix-up
  // between fields would show in the record below.
  node.set_global("res", new_server_response_object(node.context, 7, 3, 9, 70, 30));
  EXPECT_EQ(node.run("JSON.stringify([res.statusCode, res.statusMessage, res.headersSent, res.finished, "
                     "res.strictContentLength, res.sendDate, res.writeHeader === res.writeHead])"),
            "[200,null,false,false,false,true,true]");
  // JSON.stringify shows undefined in an array as null, so this separate read tells the two apart.
  EXPECT_EQ(node.run("res.statusMessage"), "undefined");
  HttpResponseEntry* entry = find_server_response_record(7);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->serverId, 3);
  EXPECT_EQ(entry->connectionId, 9);
  EXPECT_EQ(entry->generation, 70u);
  EXPECT_EQ(entry->serverGeneration, 30u);
  EXPECT_TRUE(has_ref_handles(node.ctx));
  // Taking the record with its matching generations also lets go of the handle that kept the loop
  // alive.
  take_server_response_record(node.ctx, 7, 70, 30);
  EXPECT_FALSE(has_ref_handles(node.ctx));
  cleanup_http_context(node.context);
}

// The methods are made once per context: each acts on the response it is called on, found
// through a key no script can see, and on no response for any other object.
TEST(HttpServerResponse, ResponsesShareMethodsThatActOnTheirOwnRecord) {
  HttpContext node;
  // Loading the module fills the class cache for this context, which the next line requires before
  // any response is made.
  node.run("require('http'); 0");
  ASSERT_TRUE(http_thread_tables().http_class_caches.count(node.ctx));
  node.set_global("a", new_server_response_object(node.context, 7, 3, 9, 70, 30));
  node.set_global("b", new_server_response_object(node.context, 8, 3, 9, 80, 30));
  for (int32_t id : {7, 8}) {
    HttpResponseEntry* entry = find_server_response_record(id);
    ASSERT_NE(entry, nullptr);
    // The headers are put straight into each record, under names that contain the id, so an answer
    // shows which record a shared method really read.
    entry->joinedHeaders = {{"x-" + std::to_string(id), "v"}};
    entry->rawNameOrder = {"x-" + std::to_string(id)};
    entry->rawNames = {{"x-" + std::to_string(id), "X-" + std::to_string(id)}};
  }
  // The last element calls a's method on b and finds x-8, which only b's record has.
  EXPECT_EQ(node.run("JSON.stringify([a.setHeader === b.setHeader, a.getRawHeaderNames(), b.getHeaderNames(), "
                     "a.getHeader.call(b, 'x-8')])"),
            R"([true,["X-7"],["x-8"],"v"])");
  // Called on something that is not a response, a method has nothing to act on.
  EXPECT_EQ(node.run("[() => a.getHeaderNames.call({}), () => a.hasHeader.call(undefined, 'x-7'), "
                     "() => a.setHeader.call(1, 'x', 'y')].map(f => { try { f(); return 'none'; } "
                     "catch (e) { return `${e.name}: ${e.message}`; } }).join()"),
            "TypeError: Illegal invocation,TypeError: Illegal invocation,TypeError: Illegal invocation");
  // An object made from a response, or a proxy of one, reaches that response; the proxy's
  // traps never see the key.
  EXPECT_EQ(node.run("const seen = []; const trap = (name) => (t, k, ...rest) => { seen.push(String(k)); "
                     "return Reflect[name](t, k, ...rest); }; "
                     "const handler = {get: trap('get'), getOwnPropertyDescriptor: trap('getOwnPropertyDescriptor'), "
                     "has: trap('has')}; "
                     "JSON.stringify([Object.create(b).getHeaderNames(), new Proxy(a, handler).getRawHeaderNames(), "
                     "Object.create(new Proxy(b, handler)).hasHeader('x-8'), seen])"),
            R"([["x-8"],["X-7"],true,["getRawHeaderNames","hasHeader"]])");
  // The key is neither a name nor a symbol of the object, and copies leave it behind.
  EXPECT_EQ(node.run("[Reflect.ownKeys(a).length === Object.getOwnPropertyNames(a).length + "
                     "Object.getOwnPropertySymbols(a).length, Reflect.ownKeys(a).some(k => /responseId/.test(String(k))), "
                     "(() => { try { a.getHeaderNames.call({...a}); } catch (e) { return e.name; } })()].join()"),
            "true,false,TypeError");

  // The content-length check at the end, against the record of the response it is called on.
  HttpResponseEntry* entry = find_server_response_record(7);
  // The declared length is 5 and the bytes counted so far are 3, so ending now is a mismatch while
  // strictContentLength is on.
  entry->joinedHeaders["content-length"] = "5";
  entry->bytesValidated = 3;
  node.run("a.strictContentLength = true");
  EXPECT_EQ(node.run("try { a._validateEnd() } catch (e) { `${e.code} ${e.message}` }"),
            "ERR_HTTP_CONTENT_LENGTH_MISMATCH Response body's content-length of 3 byte(s) does not match the "
            "content-length of 5 byte(s) set in header");
  // b is neither strict nor given a content-length, so a's trouble does not reach it.
  EXPECT_EQ(node.run("String(b._validateEnd())"), "undefined");
  // "5x" is not a whole number and turns the check off, while "3" equals the 3 bytes counted. Both
  // end without an error.
  for (const char* declared : {"5x", "3"}) {
    entry->joinedHeaders["content-length"] = declared;
    EXPECT_EQ(node.run("String(a._validateEnd())"), "undefined") << declared;
  }
  // Back to 5 against 3, but with the strict flag off the mismatch is not reported.
  entry->joinedHeaders["content-length"] = "5";
  EXPECT_EQ(node.run("a.strictContentLength = false; String(a._validateEnd())"), "undefined");

  // sendDate is read from the record: a sees the change made here, while b, whose record has been
  // taken, answers true.
  entry->sendDate = false;
  take_server_response_record(node.ctx, 8, 80, 30);
  EXPECT_EQ(node.run("a.sendDate + ' ' + b.sendDate"), "false true");
  cleanup_http_context(node.context);
}

TEST(HttpServerResponse, OneChunkAndEndGoOutWithALength) {
  HttpContext node;
  ResponseRig rig(node);
  ASSERT_TRUE(rig.request());
  // The single chunk is held back until end is called. By then the whole body is known, so the
  // head can carry Content-Length: 5 instead of chunked coding.
  rig.run("globalThis.order = []; res.statusMessage = 'Fine'; "
          "res.write('hello', () => order.push('write')); res.end(() => order.push('end'))");
  std::string response = rig.client.read_response();
  EXPECT_EQ(response.rfind("HTTP/1.1 200 Fine\r\n", 0), 0u) << response;
  EXPECT_NE(response.find("Content-Length: 5\r\n"), std::string::npos) << response;
  EXPECT_EQ(response.substr(response.size() - 5), "hello");
  // The callbacks wait for the manager's completion events, which finish() delivers, so their
  // order is checked only after it.
  rig.finish();
  EXPECT_EQ(rig.run("order.join() + ' ' + res.headersSent + ' ' + res.finished"), "write,end true true");

  // Two chunks stream; a content-length set first turns the holding back off.
  ASSERT_TRUE(rig.request());
  // The second write ends the holding back, since the total is no longer known when the head goes
  // out. Each one-byte chunk then gets its own size line, and a size of 0 closes the body.
  rig.run("res.write('a'); res.write('b'); res.end()");
  rig.finish();
  response = rig.client.read_response();
  EXPECT_NE(response.find("Transfer-Encoding: chunked"), std::string::npos) << response;
  EXPECT_NE(response.find("1\r\na\r\n1\r\nb\r\n0\r\n"), std::string::npos) << response;
  ASSERT_TRUE(rig.request());
  rig.run("res.setHeader('Content-Length', 2); res.write('ok'); res.end()");
  response = rig.client.read_response();
  EXPECT_NE(response.find("Content-Length: 2\r\n"), std::string::npos) << response;
  // The last six bytes are the blank line that ends the head and the two body bytes, so no chunk
  // size stands between them.
  EXPECT_EQ(response.substr(response.size() - 6), "\r\n\r\nok") << response;
  rig.finish();
}

TEST(HttpServerResponse, HeaderNativesKeepTheScriptVisibleCopy) {
  HttpContext node;
  ResponseRig rig(node);
  ASSERT_TRUE(rig.request());
  rig.run(kShowError);
  // An undefined element is kept as the text "undefined", and the lookup ignores case.
  EXPECT_EQ(rig.run("res.setHeader('X', ['a', undefined]); JSON.stringify(res.getHeader('x'))"),
            R"(["a","undefined"])");
  // Appending to an array value joins it all into one string, so the three parts come back as "a,
  // undefined, c".
  EXPECT_EQ(rig.run("res.appendHeader('x', 'c') === res && JSON.stringify(res.getHeader('X'))"),
            R"("a, undefined, c")");
  EXPECT_EQ(rig.run("res.setHeader('Cookie', 'a=1').appendHeader('cookie', 'b=2').getHeader('cookie')"),
            "a=1, b=2");
  // A Map is accepted as a source of headers. An array value stays an array, and the names come
  // back in lower case in the order they were first set.
  EXPECT_EQ(rig.run("res.setHeaders(new Map([['X-Map', 'm'], ['x-two', ['1', '2']]])) === res && "
                    "JSON.stringify(res.getHeaders())"),
            R"({"x":"a, undefined, c","cookie":"a=1, b=2","x-map":"m","x-two":["1","2"]})");
  // The raw list has the latest spelling of a name: 'X' was appended to as 'x' and 'Cookie' as
  // 'cookie', so both show in lower case, while X-Map was set once and keeps its capitals.
  EXPECT_EQ(rig.run("JSON.stringify([res.getHeaderNames(), res.getRawHeaderNames(), res.hasHeader('X-MAP')])"),
            R"([["x","cookie","x-map","x-two"],["x","cookie","X-Map","x-two"],true])");
  // removeHeader takes an invalid name without throwing, although setHeader refuses the same name
  // in the rows below.
  EXPECT_EQ(rig.run("res.removeHeader('bad name') === res && res.removeHeader('X-Map') === res && "
                    "res.hasHeader('x-map')"),
            "false");
  struct Row {
    const char* call;
    const char* thrown;
  };
  // These refusals come while the head is still unsent. Status codes need three digits: 99 and
  // 1000 lie just outside on either side.
  for (const Row& row : {
           Row{"res.setHeader('bad name', 'v')", "TypeError|ERR_INVALID_HTTP_TOKEN|Header name must be a valid HTTP "
                                                 "token [\"bad name\"]"},
           Row{"res.setHeader('x', 'a\\nb')", "TypeError|ERR_INVALID_CHAR|Invalid character in header content [\"x\"]"},
           Row{"res.setHeader('x')", "TypeError|undefined|Expected at least 2 arguments but received 1"},
           Row{"res.setHeaders(null)", "TypeError|ERR_INVALID_ARG_TYPE|headers must be an object"},
           Row{"res.addTrailers(null)", "TypeError|ERR_INVALID_ARG_TYPE|trailers must be an object"},
           Row{"res.writeEarlyHints()", "TypeError|ERR_INVALID_ARG_TYPE|hints must be an object"},
           Row{"res.writeHead()", "TypeError|ERR_INVALID_ARG_TYPE|statusCode is required"},
           Row{"res.writeHead(99)", "RangeError|ERR_HTTP_INVALID_STATUS_CODE|Invalid status code: 99"},
           Row{"res.writeHead(1000)", "RangeError|ERR_HTTP_INVALID_STATUS_CODE|Invalid status code: 1000"},
       }) {
    EXPECT_EQ(rig.run(std::string("try { ") + row.call + "; 'no throw' } catch (e) { shown(e) }"), row.thrown)
        << row.call;
  }
  // A numeric string is accepted as the status. writeHead sends the head at once, so the client
  // can read it below before any write or end.
  EXPECT_EQ(rig.run("res.writeHead('201', 'Made', {'X-Head': 'h'}) === res && res.statusCode + res.statusMessage"),
            "201Made");
  std::string head = rig.client.read_until("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 201 Made\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("X-Head: h\r\n"), std::string::npos) << head;
  // An array value goes out as one header line for each element.
  EXPECT_NE(head.find("x-two: 1\r\nx-two: 2\r\n"), std::string::npos) << head;
  // From here the head is out. Each call that would change it throws the same code, with a message
  // that names what was attempted.
  for (const Row& row : {
           Row{"res.writeHead(200)", "Error|ERR_HTTP_HEADERS_SENT|Cannot write headers after they are sent to the "
                                     "client"},
           Row{"res.setHeader('y', 1)", "Error|ERR_HTTP_HEADERS_SENT|Cannot set headers after they are sent to the "
                                        "client"},
           Row{"res.removeHeader('x')", "Error|ERR_HTTP_HEADERS_SENT|Cannot remove headers after they are sent to "
                                        "the client"},
           Row{"res.writeEarlyHints({link: '</a>'})", "Error|ERR_HTTP_HEADERS_SENT|Cannot write informational "
                                                      "response after headers are sent"},
       }) {
    EXPECT_EQ(rig.run(std::string("try { ") + row.call + "; 'no throw' } catch (e) { shown(e) }"), row.thrown)
        << row.call;
  }
  rig.run("res.end()");
  rig.client.read_response();
  rig.finish();
  // After finish() the record is gone, so the refusal is about the destroyed stream and no longer
  // about sent headers.
  EXPECT_EQ(rig.run("try { res.addTrailers({a: 1}) } catch (e) { shown(e) }"),
            "Error|ERR_STREAM_DESTROYED|response is no longer writable");
}

TEST(HttpServerResponse, StatusRefusalsReachTheCallbacksAndNeverGoOutAs200) {
  HttpContext node;
  ResponseRig rig(node);
  ASSERT_TRUE(rig.request());
  rig.run(kShowError);
  // Assigning the bad status is not refused; the failure comes at the first use. _write is called
  // directly so that the error goes to this callback without the stream's own handling in between.
  rig.run("globalThis.seen = []; res.statusCode = 42; res._write('x', 'utf8', e => seen.push(shown(e)))");
  EXPECT_EQ(rig.run("seen.join(' / ')"), "Error|ERR_HTTP_HEADERS_SENT|response headers were already sent");

  // A bodiless end with the refused status: the callback learns why and nothing is sent.
  rig.run("seen.length = 0; res._final(e => seen.push(shown(e)))");
  EXPECT_EQ(rig.run("seen.join(' / ')"), "RangeError|ERR_HTTP_INVALID_STATUS_CODE|Invalid status code: 42");
  bool closed = false;
  // The connection is closed without a 200, so the client cannot take the refused status for a
  // success.
  std::string sent = rig.client.read_to_close(60000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(sent.find("200"), std::string::npos) << sent;
}

TEST(HttpServerResponse, StrictLengthTrailersAndDestroy) {
  HttpContext node;
  ResponseRig rig(node);
  ASSERT_TRUE(rig.request());
  rig.run(kShowError);
  // The head goes out with a length of 3, and strict mode holds later chunks to that number.
  rig.run("res.strictContentLength = true; res.setHeader('Content-Length', 3); res.flushHeaders()");
  EXPECT_EQ(rig.run("try { res._validateWrite('abcd', 4); 'ok' } catch (e) { shown(e) }"),
            "Error|ERR_HTTP_CONTENT_LENGTH_MISMATCH|Response body's content-length of 4 byte(s) does not match the "
            "content-length of 3 byte(s) set in header");
  // The refused chunk was not counted: 4 and then 3 more would be over the limit, yet exactly 3
  // still fits.
  EXPECT_EQ(rig.run("res._validateWrite('abc', 3); 'ok'"), "ok");
  // A number is not a chunk. The type error is reported even though the declared length is already
  // used up.
  EXPECT_EQ(rig.run("try { res._validateWrite(5, 1) } catch (e) { shown(e) }"),
            "TypeError|ERR_INVALID_ARG_TYPE|chunk must be a string, Buffer, or Uint8Array");

  // Destroy: pending write callbacks learn it at once, the destroy's own callback later.
  rig.run("globalThis.seen = []; res._write('ab', 'utf8', e => seen.push('write ' + shown(e))); "
          "res._destroy(new Error('why'), function () { seen.push('destroy ' + arguments.length); })");
  // The write callback gets the error first. The destroy callback then runs with no arguments at
  // all, although _destroy was handed an Error.
  EXPECT_EQ(rig.run("seen.join(' / ')"),
            "write Error|ERR_STREAM_DESTROYED|response was destroyed / destroy 0");
  EXPECT_EQ(find_server_response_record(rig.id), nullptr);
  // A write after the destroy still answers its callback, with an error, so the caller is not left
  // waiting.
  rig.run("seen.length = 0; res._write('x', 'utf8', e => seen.push(shown(e)))");
  EXPECT_EQ(rig.run("seen.join()"), "Error|ERR_STREAM_WRITE_AFTER_END|write after end");
  EXPECT_FALSE(has_ref_handles(node.ctx));
}

TEST(HttpServerResponse, AnswerOfARequestOverTheLimitIsKeptFromTheWire) {
  HttpContext node;
  NodeCompat::HttpServerOptions options;
  // One request is allowed on a connection, so the second one below arrives marked as over the
  // limit.
  options.maxRequestsPerSocket = 1;
  ResponseRig rig(node, options);
  ASSERT_TRUE(rig.request());
  // Kept open past the limit, so the next request on it is one too many.
  rig.run("res.setHeader('Connection', 'keep-alive'); res.end('first')");
  EXPECT_NE(rig.client.read_response().find("first"), std::string::npos);
  // The first response must be fully finished, because the next request replaces both res and
  // rig.id.
  rig.finish();
  ASSERT_TRUE(rig.request());
  ASSERT_TRUE(find_server_response_record(rig.id)->dropped);
  // Script code must not notice the dropping: headers, writeHead, write and end are accepted as
  // usual and the callbacks report no error.
  rig.run("globalThis.seen = []; res.setHeader('X', 'y'); res.writeHead(200, {A: 'b'}); "
          "res.write('second', e => seen.push('write ' + (e || 'ok'))); res.end(e => seen.push('end ' + (e || 'ok')))");
  // finish() is not used here: the callbacks of a dropped response complete without write events
  // from the manager.
  EXPECT_EQ(rig.run("seen.join() + ' ' + res.finished"), "write ok,end ok true");
  bool closed = false;
  std::string rest = rig.client.read_to_close(60000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(rest.rfind("HTTP/1.1 503", 0), 0u) << rest;
  EXPECT_EQ(rest.find("second"), std::string::npos) << rest;
  // The search starts at 1 to skip the 503 status line at 0, so a second response anywhere after
  // it would be found.
  EXPECT_EQ(rest.find("HTTP/1.1", 1), std::string::npos) << rest;
  EXPECT_EQ(find_server_response_record(rig.id), nullptr);
  EXPECT_FALSE(has_ref_handles(node.ctx));
}

// A script must see one socket object for as long as a connection lives, and a different one when
// its id comes back for another connection. The connection's generation number tells these two
// cases apart.
TEST(HttpServerSocket, OneFacadePerConnectionAndGeneration) {
  HttpContext node;
  // This entry exists only in the tables; the manager has no server or connection behind it. Its
  // https flag is what makes encrypted true, and the address "::1" gives the family IPv6.
  HttpServerEntry& server = http_thread_tables().http_servers[4];
  server.owner = node.ctx;
  server.generation = 40;
  server.https = true;
  HttpEvent event;
  event.serverId = 4;
  event.connectionId = 11;
  event.connectionGeneration = 100;
  event.remoteAddress = "::1";
  event.remotePort = 5555;
  node.set_global("first", get_server_connection_socket(node.context, 4, event, 0));
  node.set_global("again", get_server_connection_socket(node.context, 4, event, 0));
  EXPECT_EQ(node.run("JSON.stringify([first === again, first.encrypted, first.remoteAddress, first.remotePort, "
                     "first.remoteFamily, first.connecting, first.pending])"),
            R"([true,true,"::1",5555,"IPv6",false,false])");
  // The same connection id with a new generation is a new connection: 101 replaces 100, the old
  // socket is destroyed, and the table keeps the new one.
  event.connectionGeneration = 101;
  node.set_global("second", get_server_connection_socket(node.context, 4, event, 0));
  run_jobs(node.ctx);
  EXPECT_EQ(node.run("[second !== first, first.destroyed, second.destroyed].join()"), "true,true,false");
  EXPECT_EQ(server.connections.at(11).generation, 101u);

  // A write to a connection the manager no longer has (its peer gone) is dropped quietly; a
  // stale server generation gives nothing.
  EXPECT_EQ(node.run("globalThis.seen = []; second.write('x', e => seen.push(e ? e.code : 'dropped')); 0"), "0");
  run_jobs(node.ctx);
  EXPECT_EQ(node.run("seen.join()"), "dropped");
  // Generation 102 would call for a new socket, but the event names server generation 39 while the
  // entry is at 40, so nothing is made. The earlier events left the server generation unset and
  // were accepted.
  event.connectionGeneration = 102;
  event.serverGeneration = 39;
  EXPECT_TRUE(get_server_connection_socket(node.context, 4, event, 0).isUndefined());
  // Server 5 has no table entry, which gives undefined as well.
  EXPECT_TRUE(get_server_connection_socket(node.context, 5, event, 0).isUndefined());
  cleanup_http_context(node.context);
}

TEST(HttpServerSocket, RawSocketCarriesBytesAndItsDestroyClosesTheConnection) {
  HttpContext node;
  ContextServer server(node.ctx);
  http_thread_tables().http_servers[server.id].owner = node.ctx;
  RawClient client(server.port);
  // A CONNECT request arrives as its own event type, not as a request head, and the script answers
  // it on the raw socket.
  client.send("CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n");
  const HttpEvent* connect = server.next(HttpEventType::ServerConnect);
  ASSERT_NE(connect, nullptr);
  // The table entry was made by hand, so it takes over the generation of the event. Otherwise the
  // lookup below could treat the event as stale.
  http_thread_tables().http_servers[server.id].generation = connect->serverGeneration;
  node.set_global("socket", get_server_connection_socket(node.context, server.id, *connect, connect->responseId));
  node.run("globalThis.seen = []; socket.write('HTTP/1.1 200 OK\\r\\n\\r\\n', e => seen.push(e ? e.message : 'written'))");
  run_jobs(node.ctx);
  // The bytes arrive exactly as the script wrote them, with no head or framing added.
  EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(node.run("seen.join()"), "written");
  // Unlike the response's _destroy, which calls back with no arguments, the socket's passes the
  // given error on to its callback.
  node.run("socket._destroy(new Error('gone'), e => seen.push(e.message))");
  run_jobs(node.ctx);
  EXPECT_EQ(node.run("seen.join()"), "written,gone");
  bool closed = false;
  // The script's destroy must reach the real connection, so the client waits to see it close
  // before the context is cleaned up.
  client.read_to_close(60000, &closed);
  EXPECT_TRUE(closed);
  cleanup_http_context(node.context);
}

}  // namespace
