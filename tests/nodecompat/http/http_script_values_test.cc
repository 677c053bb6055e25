/*
 * Exercises the helpers that sit between native HTTP records and script: option readers, event
 * emission, write-callback completion, property definition, and the matching of events to records.
 * Script values are evaluated in an HttpContext, passed to a helper, and the effect is read back
 * either from the native record or by running another snippet against globals. Tests that expect a
 * listener or callback to throw first install an uncaughtException logger, because those helpers
 * report such errors there and do not pass them to the caller. Generation numbers decide whether
 * an event still belongs to a record.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "http_test_context.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/http/http_shared_routines.h"

namespace {

using namespace NodeCompat::Qjs;
using http_testing::HttpContext;

// Collects what reaches the process's uncaught-exception handling.
const char* kUncaughtLog =
    "globalThis.uncaught = []; process.on('uncaughtException', e => uncaught.push(String(e && e.message || e))); 0";

// Contrasts the readers' strictness: the count reader converts and then refuses bad values, the
// int32 reader falls back for anything that is not a number, and the string reader gives empty
// text for a non-string.
TEST(HttpOptionReaders, PositiveCountsInt32AndStrings) {
  HttpContext node;
  struct Case {
    const char* value;
    const char* outcome;  // the count, or the error
  };
  // Only undefined takes the fallback of 7. null converts to 0 and is refused like 0 itself, while
  // true converts to 1 and passes. Infinity and values from 2 ** 64 up are clamped to
  // 18446744073709551615, the largest uint64, since 2 ** 64 is already one past it.
  for (const Case& c : std::vector<Case>{
           {"undefined", "7"},
           {"'5'", "5"},
           {"true", "1"},
           {"2.0", "2"},
           {"Infinity", "18446744073709551615"},
           {"2 ** 64", "18446744073709551615"},
           {"2 ** 70", "18446744073709551615"},
           {"null", "RangeError|ERR_OUT_OF_RANGE|max must be a positive integer or Infinity"},
           {"0", "RangeError|ERR_OUT_OF_RANGE|max must be a positive integer or Infinity"},
           {"-1", "RangeError|ERR_OUT_OF_RANGE|max must be a positive integer or Infinity"},
           {"1.5", "RangeError|ERR_OUT_OF_RANGE|max must be a positive integer or Infinity"},
           {"NaN", "RangeError|ERR_OUT_OF_RANGE|max must be a positive integer or Infinity"},
           {"Symbol()", "RangeError|ERR_OUT_OF_RANGE|max must be a positive integer or Infinity"}}) {
    qjs::Value options = node.eval(std::string("({max: ") + c.value + "})");
    std::string outcome;
    // A symbol cannot be converted to a number, and its row shows that the reader still reports
    // its own RangeError and not the engine's conversion error.
    std::string error = node.thrown([&] { outcome = std::to_string(read_positive_integer_option(node.ctx, options.get(), "max", 7)); });
    EXPECT_EQ(error == "no throw" ? outcome : error, c.outcome) << c.value;
  }

  struct IntCase {
    const char* value;
    int32_t read;
  };
  // Strings, null and booleans are not converted and yield the fallback of -3. Numbers follow
  // JavaScript's int32 rules: 2 ** 32 + 5 wraps to 5, NaN becomes 0, and -7.9 is cut towards zero
  // to -7.
  for (const IntCase& c : std::vector<IntCase>{
           {"undefined", -3}, {"'5'", -3}, {"null", -3}, {"true", -3}, {"2 ** 32 + 5", 5}, {"NaN", 0}, {"-7.9", -7}}) {
    qjs::Value options = node.eval(std::string("({n: ") + c.value + "})");
    EXPECT_EQ(read_int32_option(node.ctx, options.get(), "n", -3), c.read) << c.value;
  }
  qjs::Value options = node.eval("({port: 80, name: 'x', u: undefined})");
  // The number 80 is not turned into "80"; a present value of the wrong type reads the same as an
  // absent one.
  EXPECT_EQ(read_string_option(node.ctx, options.get(), "port"), "");
  EXPECT_EQ(read_string_option(node.ctx, options.get(), "name"), "x");
  EXPECT_EQ(read_string_option(node.ctx, options.get(), "u"), "");

  std::vector<std::string> texts = {"old"};
  // A non-array returns false and leaves the output alone, so a caller can keep its earlier
  // contents.
  EXPECT_FALSE(read_string_array(node.ctx, node.eval("'a'").get(), texts));
  EXPECT_EQ(texts, std::vector<std::string>{"old"});
  // On success the old contents are replaced, not appended to, and each element goes through
  // string conversion, so 1 and null become "1" and "null".
  EXPECT_TRUE(read_string_array(node.ctx, node.eval("['a', 1, null]").get(), texts));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "1", "null"}));
  EXPECT_THROW(read_string_array(node.ctx, node.eval("[{toString() { throw 1; }}]").get(), texts), qjs::exception);
  // The C++ exception leaves the script's thrown value pending in the context. JS_GetException
  // clears it and hands over ownership, so it has to be freed here, before the checks below use
  // the same context.
  JS_FreeValue(node.ctx, JS_GetException(node.ctx));

  // An empty message falls back to the error's name, so a report has some text; a thrown value
  // that is not an error is described by its own string form.
  EXPECT_EQ(error_message_of(node.ctx, node.eval("new Error('')").get()), "Error");
  EXPECT_EQ(error_message_of(node.ctx, node.eval("new TypeError('bad')").get()), "bad");
  EXPECT_EQ(error_message_of(node.ctx, node.eval("'thrown text'").get()), "thrown text");
}

// A listener that throws must not break the native code that emits. Both emit helpers send the
// error to the uncaught-exception log and return normally.
TEST(HttpEvents, EmitsReportThrowsInsteadOfPropagating) {
  HttpContext node;
  node.run(kUncaughtLog);
  qjs::Value emitter = node.eval("const { EventEmitter } = require('events'); globalThis.em = new EventEmitter(); em");
  EXPECT_FALSE(emit_if_listeners(node.ctx, emitter.get(), "none", 0, nullptr));
  EXPECT_FALSE(has_listeners(node.ctx, emitter.get(), "boom"));
  node.run("em.on('boom', () => { throw new Error('listener threw'); }); em.on('ok', v => { globalThis.got = v; })");
  EXPECT_TRUE(has_listeners(node.ctx, emitter.get(), "boom"));
  // The result says that a listener existed, not that it succeeded, so it is true here even though
  // the listener throws.
  EXPECT_TRUE(emit_if_listeners(node.ctx, emitter.get(), "boom", 0, nullptr));
  qjs::Value seven(node.ctx, JS_NewInt32(node.ctx, 7));
  // The array only borrows the value; seven keeps the reference and has to outlive the call.
  JSValueConst args[] = {seven.get()};
  emit_and_report(node.ctx, emitter.get(), "ok", 1, args);
  emit_and_report(node.ctx, emitter.get(), "boom", 0, nullptr);
  // The value 7 proves the argument arrived. The message appears twice because emit_if_listeners
  // and emit_and_report each triggered the throwing listener once.
  EXPECT_EQ(node.run("got + ' ' + uncaught.join()"), "7 listener threw,listener threw");
  EXPECT_FALSE(has_listeners(node.ctx, node.eval("({})").get(), "boom"));  // no listenerCount
  // The failed lookup on a plain object must leave no exception pending, or it would surface in
  // some later, unrelated call.
  EXPECT_FALSE(JS_HasException(node.ctx));
}

// Destroying a request or response has to complete each waiting callback once, with the same
// error, and leave nothing behind for a second call to repeat.
TEST(HttpCallbacks, PendingCallbacksAreFailedOnceWithOneError) {
  HttpContext node;
  node.run(kUncaughtLog);
  // Each callback records its tag and either the error's code and message or the word none, so the
  // log shows both the order of calls and what was passed.
  node.run("globalThis.calls = []; globalThis.cb = tag => e => calls.push(tag + ':' + (e ? e.code + '/' + e.message : 'none'))");
  HttpRequestEntry request;
  request.owner = node.ctx;
  // Stored out of order on purpose: 2 goes in before 1, yet the log below expects w1 first.
  // Completion follows the token order, with the final callback last.
  request.writeCallbacks[2] = node.eval("cb('w2')");
  request.writeCallbacks[1] = node.eval("cb('w1')");
  request.finalCallback = node.eval("cb('end')");
  fail_request_write_callbacks_with(node.context, request, "request was destroyed", "ERR_STREAM_DESTROYED");
  EXPECT_TRUE(request.closed);
  EXPECT_TRUE(request.writeCallbacks.empty());
  fail_request_write_callbacks_with(node.context, request, "again", "X");  // nothing left to call
  // Three entries after two calls show that the second call, with its different message, reached
  // nobody.
  EXPECT_EQ(node.run("calls.join()"),
            "w1:ERR_STREAM_DESTROYED/request was destroyed,w2:ERR_STREAM_DESTROYED/request was destroyed,"
            "end:ERR_STREAM_DESTROYED/request was destroyed");

  // Undefined means no argument; a throwing callback is reported and the next one runs.
  node.run("calls.length = 0");
  // The record is already closed from the first part, yet callbacks stored after that are still
  // drained.
  request.writeCallbacks[1] = node.eval("() => { throw new Error('cb threw'); }");
  request.writeCallbacks[2] = node.eval("(function () { calls.push('args:' + arguments.length); })");
  fail_request_write_callbacks(node.context, request, qjs::Value(node.ctx, JS_UNDEFINED));
  // The count is 0, not 1: an undefined error is left out of the call entirely. That the second
  // entry ran at all shows the throw from the first did not stop the loop.
  EXPECT_EQ(node.run("calls.join() + ' ' + uncaught.join()"), "args:0 cb threw");

  // A held chunk's callback fails with the others.
  HttpResponseEntry response;
  // Sets up a chunk that is held back and not yet written, with its own callback kept outside the
  // map of write callbacks.
  response.heldChunk = "held";
  response.held = HttpResponseEntry::Held::Chunk;
  response.heldCallback = node.eval("cb('held')");
  node.run("calls.length = 0");
  fail_response_write_callbacks(node.context, response, "response was destroyed", "ERR_STREAM_DESTROYED");
  EXPECT_TRUE(response.ended);
  EXPECT_TRUE(response.heldChunk.empty());
  // The text, the held state and the callback have to be cleared together; a leftover state would
  // claim a chunk that no longer exists.
  EXPECT_EQ(response.held, HttpResponseEntry::Held::Nothing);
  EXPECT_EQ(node.run("calls.join()"), "held:ERR_STREAM_DESTROYED/response was destroyed");
  node.run("calls.length = 0");
  // The response has already ended, but a final callback added now is still failed. The log holds
  // only rend, so the held callback was not called again.
  response.finalCallback = node.eval("cb('rend')");
  fail_response_write_callbacks(node.context, response, "response was destroyed", "ERR_STREAM_DESTROYED");
  EXPECT_EQ(node.run("calls.join()"), "rend:ERR_STREAM_DESTROYED/response was destroyed");

  // finish_write_callback: a non-callable is reported, never thrown back.
  finish_write_callback(node.ctx, JS_NULL, JS_UNDEFINED);
  EXPECT_EQ(node.run("uncaught.at(-1)"), "write completion callback is not callable");
  EXPECT_FALSE(JS_HasException(node.ctx));
}

// Detaching removes the listener from the signal and drops both stored references, so a later
// abort cannot reach a finished request.
TEST(HttpCallbacks, AbortListenerIsDetachedOnlyWhenPresent) {
  HttpContext node;
  HttpRequestEntry request;
  request.owner = node.ctx;
  detach_abort_listener(request);  // no signal: nothing happens
  // The listener is kept as a global because removeEventListener matches by function identity; the
  // record has to hold this same function object.
  node.run("globalThis.ac = new AbortController(); globalThis.fired = 0; globalThis.listener = () => fired++; "
           "ac.signal.addEventListener('abort', listener)");
  request.signal = node.eval("ac.signal");
  request.abortListener = node.eval("listener");
  detach_abort_listener(request);
  EXPECT_TRUE(request.signal.isUndefined());
  EXPECT_TRUE(request.abortListener.isUndefined());
  // Aborting after the detach leaves the counter at 0, which shows that the listener was really
  // removed and not merely forgotten by the record.
  EXPECT_EQ(node.run("ac.abort(); fired"), "0");
  // A throwing removeEventListener is swallowed without a report.
  request.signal = node.eval("({removeEventListener() { throw new Error('no'); }})");
  request.abortListener = node.eval("listener");
  detach_abort_listener(request);
  EXPECT_FALSE(JS_HasException(node.ctx));
  // The references are dropped even when removal throws, so the record does not keep the signal
  // alive.
  EXPECT_TRUE(request.signal.isUndefined());
}

// Properties defined from native code should act like ones a script assigned: writable or backed
// by a setter, listed by Object.keys, and open to redefinition.
TEST(HttpScriptValues, DefinedPropertiesAreConfigurableAndEnumerable) {
  HttpContext node;
  qjs::Value object = node.eval("globalThis.o = {}; o");
  define_data_property(node.ctx, object.get(), "data", qjs::Value(node.ctx, JS_NewInt32(node.ctx, 1)));
  node.run("globalThis.stored = 0");
  define_accessor_property(node.context, object.get(), "live", node.eval("(function () { return stored; })"),
                           node.eval("(function (v) { stored = v * 2; })"));
  // Writing 21 to live runs the setter, which stores 42, and the getter reads that back. data
  // changes from 1 to 2, so the plain property is writable.
  EXPECT_EQ(node.run("o.live = 21; o.data = 2; JSON.stringify([o.live, o.data, Object.keys(o), "
                     "Object.getOwnPropertyDescriptor(o, 'live').configurable])"),
            R"([42,2,["data","live"],true])");
}

TEST(HttpSharedRoutines, CodedErrorsAndBuffers) {
  HttpContext node;
  node.set_global("e", new_coded_error_value(node.ctx, "socket hang up", "ECONNRESET"));
  EXPECT_EQ(node.run("`${e instanceof Error} ${e.name} ${e.code} ${e.message}`"), "true Error ECONNRESET socket hang up");
  // The explicit length of 3 keeps the zero byte in the middle; building the string from the
  // literal alone would stop after the a. b[1] reading 0 shows that the byte survived the copy.
  node.set_global("b", string_to_buffer(node.context, std::string("a\0b", 3)));
  EXPECT_EQ(node.run("Buffer.isBuffer(b) + ' ' + b.length + ' ' + b[1]"), "true 3 0");
  // Empty input still gives a real Buffer of length 0, so script code can use the result without a
  // special case.
  node.set_global("b", string_to_buffer(node.context, ""));
  EXPECT_EQ(node.run("Buffer.isBuffer(b) + ' ' + b.length"), "true 0");
  EXPECT_EQ(node.thrown([&] { throw_node_error(node.ctx, "RangeError", "ERR_X", "bad thing"); }), "RangeError|ERR_X|bad thing");
}

}  // namespace

namespace {

using NodeCompat::HttpEvent;

// Decides whether a queued event still concerns the record a script holds. The owner context has
// to agree, and each generation the event carries has to agree; zero means the event does not say.
TEST(HttpSharedRoutines, EventsMatchTheRecordTheScriptHolds) {
  HttpContext node;
  HttpServerEntry server;
  server.owner = node.ctx;
  server.generation = 7;
  HttpIncomingEntry incoming;
  incoming.owner = node.ctx;
  incoming.generation = 3;
  incoming.serverGeneration = 7;
  struct Case {
    uint64_t generation, serverGeneration, responseGeneration;
    bool server_matches, incoming_matches;
  };
  // The records are server generation 7 and incoming generation 3. In {3, 7, 0} the server part
  // matches directly and the general 3 stands in for the missing response generation. {0, 8, 3}
  // fails for the incoming request although its response generation fits, because the server
  // generation is checked as well.
  for (const Case& c : std::vector<Case>{{0, 0, 0, true, true},
                                         {7, 0, 0, true, false},   // the event's own generation stands in
                                         {0, 7, 3, true, true},
                                         {3, 7, 0, true, true},
                                         {0, 8, 3, false, false},
                                         {0, 7, 4, true, false},
                                         {5, 0, 0, false, false}}) {
    HttpEvent event;
    event.generation = c.generation;
    event.serverGeneration = c.serverGeneration;
    event.responseGeneration = c.responseGeneration;
    EXPECT_EQ(server_event_matches(&server, event, node.ctx), c.server_matches) << c.generation << c.serverGeneration;
    EXPECT_EQ(incoming_request_event_matches(&incoming, event, node.ctx), c.incoming_matches)
        << c.generation << " " << c.serverGeneration << " " << c.responseGeneration;
  }
  HttpContext other;
  // An event with no generations matches any record of the right context, so these calls isolate
  // the owner check and the null check.
  EXPECT_FALSE(server_event_matches(&server, HttpEvent{}, other.ctx));
  EXPECT_FALSE(server_event_matches(nullptr, HttpEvent{}, node.ctx));
  EXPECT_FALSE(incoming_request_event_matches(&incoming, HttpEvent{}, other.ctx));
}

// The socket object scripts see is plain data rewritten from an event. The two flags stand for
// connected and closed, and they choose between opening, open and closed.
TEST(HttpSharedRoutines, SocketFacadeStateFollowsTheEvent) {
  HttpContext node;
  qjs::Value socket = node.eval("globalThis.sock = {}; sock");
  HttpEvent event;
  event.remoteAddress = "::1";
  event.remotePort = 8080;
  event.family = 6;
  event.localPort = 0;
  set_socket_facade_state(node.ctx, socket.get(), event, true, false);
  // Object.entries keeps creation order, so this fixes the layout as well. The missing local
  // address and local port 0 both appear as null, while family 6 becomes IPv6 for both ends.
  EXPECT_EQ(node.run("JSON.stringify(Object.entries(sock))"),
            R"([["connecting",false],["pending",false],["readyState","open"],["reusedSocket",false],)"
            R"(["remoteAddress","::1"],["remotePort",8080],["remoteFamily","IPv6"],["localAddress",null],)"
            R"(["localPort",null],["localFamily","IPv6"]])");
  // An event with no address data has to overwrite the earlier values. join prints null and
  // undefined as empty text, hence the two empty places at the end.
  HttpEvent bare;
  bare.reusedSocket = true;
  set_socket_facade_state(node.ctx, socket.get(), bare, false, false);
  EXPECT_EQ(node.run("[sock.connecting, sock.readyState, sock.reusedSocket, sock.remoteFamily, sock.remotePort].join()"),
            "true,opening,true,,");
  // Closed wins over connected: both flags are true here, and the state is closed with connecting
  // false.
  set_socket_facade_state(node.ctx, socket.get(), event, true, true);
  EXPECT_EQ(node.run("[sock.connecting, sock.readyState].join()"), "false,closed");
}

}  // namespace
