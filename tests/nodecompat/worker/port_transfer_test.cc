// Ports that travel between contexts on different threads, the way worker messages carry
// them: what the peer posts meanwhile, a peer that closes meanwhile, a record that is
// dropped on the way, and traffic both ways.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/value_to_string.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/worker/message_serializer.h"
#include "nodecompat/worker/port_transfer.h"
#include "nodecompat/worker/worker_context_state.h"
#include "worker_fixture.h"

namespace NodeCompat::Qjs {
namespace {

using worker_testing::ContextThread;

// The uncaughtException listener turns whatever report_uncaught_exception hands over into text in
// `uncaught`, where a test can read it. The two classes become globals so that later scripts can
// name them.
constexpr const char* kSetup =
    "const { MessageChannel, MessagePort } = require('worker_threads');"
    "globalThis.MessageChannel = MessageChannel; globalThis.MessagePort = MessagePort;"
    "globalThis.log = []; globalThis.uncaught = [];"
    "process.on('uncaughtException', e => uncaught.push(e.name + ': ' + e.message)); 'ready'";

// The record of the completion value of `script` ([value, transferList]) posted from `c`.
std::optional<Message> build(qjs::Context& c, const std::string& script) {
  qjs::Value parts = c.eval(script, "<post>");
  qjs::Value value = parts["0"];
  qjs::Value list = parts["1"];
  // JS_GetPropertyInt64 returns an owned reference, while `transfer` holds bare borrowed values.
  // `held` keeps the references alive until build_port_message has returned.
  std::vector<qjs::Value> held;
  std::vector<JSValueConst> transfer;
  int64_t length = 0;
  JS_GetLength(c.ctx, list.get(), &length);
  for (int64_t i = 0; i < length; ++i) {
    held.push_back(qjs::Value(c.ctx, JS_GetPropertyInt64(c.ctx, list.get(), i)));
    transfer.push_back(held.back().get());
  }
  std::optional<Message> message = build_port_message(shared_context(c.ctx), value.get(), transfer);
  // A refusal leaves an exception pending in the context. It is reported here and the caller gets
  // an empty optional, which the tests assert against.
  if (!message) report_uncaught_exception(c.ctx);
  return message;
}

// Delivers the record in `c` as a worker's message: read, adopt the ports, then hand the
// value to the global `deliver`; failures are reported as uncaught.
void receive(qjs::Context& c, Message& message) {
  JSValue value = from_bytes(c.ctx, message);
  if (JS_IsException(value)) {
    // The value could not be read, so nothing will adopt the ports that came with it; they are
    // discarded before the error is reported.
    discard_message_ports(c.ctx, message);
    report_uncaught_exception(c.ctx);
    return;
  }
  // The value goes in and the one to deliver comes out. On an exception the function returns
  // early, so `deliver` does not run for a record whose ports could not be adopted.
  value = adopt_message_ports(shared_context(c.ctx), value, message);
  if (JS_IsException(value)) {
    report_uncaught_exception(c.ctx);
    return;
  }
  // JS_Call only borrows its arguments, so `held` owns the value and releases it at the end, while
  // the result is freed by hand.
  qjs::Value held(c.ctx, value);
  qjs::Value deliver = c.global()["deliver"];
  JSValueConst argv[] = {held.get()};
  JSValue result = JS_Call(c.ctx, deliver.get(), JS_UNDEFINED, 1, argv);
  if (JS_IsException(result)) report_uncaught_exception(c.ctx);
  JS_FreeValue(c.ctx, result);
}

// Two contexts, each on its own thread with the same setup. The tests carry the record from a to b
// themselves, which lets them act while a port belongs to neither context.
struct TwoContexts : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(a.eval(kSetup), "ready");
    ASSERT_EQ(b.eval(kSetup), "ready");
  }
  ContextThread a{"a"};
  ContextThread b{"b"};
};

TEST_F(TwoContexts, MovedPortGetsWhatItsPeerPostedOnTheWayFirstAndInOrder) {
  std::optional<Message> message;
  a.call([&](qjs::Context& c) {
    c.eval("globalThis.ch = new MessageChannel(); undefined", "<channel>");
    message = build(c, "[{ port: ch.port2, note: 'hi' }, [ch.port2]]");
  });
  ASSERT_TRUE(message);
  // port2 is inside the record at this point, so both messages have to wait until b adopts it.
  EXPECT_EQ(a.eval("ch.port1.postMessage('m1'); ch.port1.postMessage('m2'); 'posted'"), "posted");
  // The sender's old object is no port of its context any more.
  EXPECT_EQ(a.eval("try { ch.port2.postMessage(1); } catch (e) { e.message }"),
            "MessagePort method called on an invalid receiver");
  // `deliver` must exist before receive runs. It adds the listener only once it has the port, so
  // m1 and m2 must not be lost before that.
  b.eval(
      "globalThis.deliver = v => { globalThis.got = v; log.push(v.note, v.port instanceof MessagePort);"
      "  v.port.on('message', m => log.push(m)); }");
  b.call([&](qjs::Context& c) { receive(c, *message); });
  a.eval("ch.port1.postMessage('m3')");
  // Five entries: the note, the instanceof result and the three messages.
  ASSERT_TRUE(b.wait_until("log.length === 5"));
  EXPECT_EQ(b.eval("log.join()"), "hi,true,m1,m2,m3");
  EXPECT_EQ(b.eval("uncaught.join()"), "");
}

TEST_F(TwoContexts, PeerClosingOnTheWayFailsTheAdoptionAndClosesBothEnds) {
  std::optional<Message> message;
  a.call([&](qjs::Context& c) {
    c.eval("globalThis.ch = new MessageChannel(); ch.port1.on('close', () => log.push('close1')); undefined",
           "<channel>");
    message = build(c, "[{ port: ch.port2 }, [ch.port2]]");
  });
  ASSERT_TRUE(message);
  a.eval("ch.port1.close()");
  // Waiting for the close event makes sure the peer is gone before b tries to adopt the port.
  ASSERT_TRUE(a.wait_until("log.includes('close1')"));
  b.eval("globalThis.deliver = v => log.push('delivered')");
  b.call([&](qjs::Context& c) { receive(c, *message); });
  ASSERT_TRUE(b.wait_until("uncaught.length === 1"));
  // Nothing after the bar means that `deliver` was not called.
  EXPECT_EQ(b.eval("uncaught.join() + '|' + log.join()"),
            "TypeError: Invalid or already adopted MessagePort transfer|");
}

TEST_F(TwoContexts, RecordDroppedUndeliveredClosesItsPorts) {
  std::optional<Message> message;
  a.call([&](qjs::Context& c) {
    c.eval("globalThis.ch = new MessageChannel(); ch.port1.on('close', () => log.push('close1')); undefined",
           "<channel>");
    // Here the port is the whole message, not a property of an object.
    message = build(c, "[ch.port2, [ch.port2]]");
  });
  ASSERT_TRUE(message);
  EXPECT_EQ(a.eval("ch.port1.postMessage('parked'); 'posted'"), "posted");
  // Destroying the record is what closes the port inside it, and the close then reaches port1.
  message.reset();
  ASSERT_TRUE(a.wait_until("log.includes('close1')"));
  EXPECT_EQ(a.eval("try { ch.port1.postMessage('late'); 'posted' } catch (e) { e.message }"),
            "MessagePort method called on an invalid receiver");
}

TEST_F(TwoContexts, PingPongAcrossThreads) {
  std::optional<Message> message;
  a.call([&](qjs::Context& c) {
    // b starts with 0 and each side answers n + 1, so port1 receives the even numbers 0, 2, 4 up
    // to 200, then logs that one and closes without answering.
    c.eval("globalThis.ch = new MessageChannel();"
           "ch.port1.on('message', n => { if (n >= 200) { log.push(n); ch.port1.close(); } else ch.port1.postMessage(n + 1); });"
           "undefined",
           "<channel>");
    message = build(c, "[{ port: ch.port2 }, [ch.port2]]");
  });
  ASSERT_TRUE(message);
  b.eval(
      "globalThis.deliver = v => { const p = v.port; p.on('message', n => p.postMessage(n + 1));"
      "  p.on('close', () => log.push('closed')); p.postMessage(0); }");
  b.call([&](qjs::Context& c) { receive(c, *message); });
  ASSERT_TRUE(a.wait_until("log.length === 1"));
  EXPECT_EQ(a.eval("log.join()"), "200");
  // Closing port1 must also raise the close event at the adopted end in the other thread.
  ASSERT_TRUE(b.wait_until("log.includes('closed')"));
}

}  // namespace
}  // namespace NodeCompat::Qjs
