// The message record: what to_bytes refuses (and that a refusal leaves the sender's value
// as it was), what survives a round trip, and shared memory that outlives its sender.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/value_to_string.h"
#include "nodecompat/worker/message_serializer.h"
#include "worker_fixture.h"

namespace NodeCompat::Qjs {
namespace {

using worker_testing::ContextThread;

// Evaluates `script` (whose completion value is [value, transferBuffers, transferObjects])
// and writes the record; the error text, or "ok".
std::string write(qjs::Context& c, const std::string& script, std::optional<Message>* out = nullptr) {
  qjs::Value parts = c.eval(script, "<case>");
  qjs::Value value = parts["0"];
  std::vector<qjs::Value> held;
  auto list = [&](const char* index) {
    std::vector<JSValueConst> items;
    qjs::Value array = parts[index];
    int64_t length = 0;
    if (array.isObject()) JS_GetLength(c.ctx, array.get(), &length);
    for (int64_t i = 0; i < length; ++i) {
      held.push_back(qjs::Value(c.ctx, JS_GetPropertyInt64(c.ctx, array.get(), i)));
      items.push_back(held.back().get());
    }
    return items;
  };
  const auto buffers = list("1");
  const auto objects = list("2");
  std::optional<Message> message = to_bytes(c.ctx, value.get(), buffers, objects);
  if (!message) {
    qjs::Value error = c.getException();
    return value_to_string(error["name"]) + ": " + value_to_string(error["message"]);
  }
  if (out) *out = std::move(message);
  return "ok";
}

// Reads the record and stores the value as the global `received`; the error text, or "ok".
std::string read(qjs::Context& c, Message& message) {
  JSValue value = from_bytes(c.ctx, message);
  if (JS_IsException(value)) {
    qjs::Value error = c.getException();
    return value_to_string(error["name"]) + ": " + value_to_string(error["message"]);
  }
  c.global().set("received", qjs::Value(c.ctx, value));
  return "ok";
}

struct Refusal {
  const char* script;
  const char* error;
};

// `ab` and `ab2` are fresh ArrayBuffers of 8 bytes, `detached` one that is detached.
const Refusal kRefusals[] = {
    {"[{}, [5], []]", "TypeError: postMessage: transferList[0] is not an ArrayBuffer"},
    {"[{}, [ab, new SharedArrayBuffer(4)], []]", "TypeError: postMessage: transferList[1] is not an ArrayBuffer"},
    {"[{a: ab}, [ab, ab], []]", "TypeError: postMessage: DataCloneError \u2014 duplicate ArrayBuffer in transferList"},
    {"[{a: ab, d: detached}, [ab, detached], []]",
     "TypeError: postMessage: DataCloneError \u2014 transferList[1] is already detached"},
    {"[{}, [], [5]]", "TypeError: postMessage: objectTransferList[0] is not a supported object"},
    {"[{a: ab}, [], [ab]]", "TypeError: postMessage: objectTransferList[0] is not a supported object"},
    {"const o = {}; [{o}, [], [o, o]]", "TypeError: postMessage: DataCloneError - duplicate object in objectTransferList"},
    {"[{a: ab, p: new Proxy({}, {})}, [ab], []]",
     "TypeError: postMessage: DataCloneError - Proxy is not supported in a transfer graph"},
    // The getter is unrelated to the transferred buffer, which the scan has already put
    // null in place of: the sender must still find its buffer there afterwards.
    {"[{x: {get g() { return 1; }}, a: ab}, [ab], []]",
     "TypeError: postMessage: DataCloneError - accessors are not supported in a transfer graph"},
    {"[Object.defineProperty({}, 'a', {value: ab, enumerable: true}), [ab], []]",
     "TypeError: postMessage: DataCloneError - transferred values require writable properties"},
    {"[{a: ab}, [ab], [{}]]",
     "TypeError: postMessage: DataCloneError - transferable object is not reachable through the serialized message "
     "graph"},
};

TEST(MessageSerializer, RefusesBadTransfersLeavingTheSenderAsItWas) {
  ContextThread thread;
  thread.call([](qjs::Context& c) {
    c.eval(
        "globalThis.fresh = () => { globalThis.ab = new ArrayBuffer(8); globalThis.ab2 = new ArrayBuffer(8);"
        "  globalThis.detached = new ArrayBuffer(8); globalThis.detached.transfer(); };"
        "globalThis.shape = v => JSON.stringify(v, (k, x) => x instanceof ArrayBuffer ? 'AB' + x.byteLength : x);",
        "<setup>");
    for (const Refusal& refusal : kRefusals) {
      SCOPED_TRACE(refusal.script);
      c.eval("fresh()", "<fresh>");
      c.global().set("kase", c.eval(refusal.script, "<case>"));
      const std::string before = worker_testing::eval_text(c, "shape(kase[0])");
      EXPECT_EQ(write(c, "kase"), refusal.error);
      EXPECT_EQ(worker_testing::eval_text(c, "shape(kase[0])"), before);
      EXPECT_EQ(worker_testing::eval_text(c, "[ab.byteLength, ab2.byteLength].join()"), "8,8");
    }
  });
}

TEST(MessageSerializer, RoundTripsKeepIdentityCyclesAndClonedTypes) {
  ContextThread thread;
  thread.call([](qjs::Context& c) {
    std::optional<Message> message;
    ASSERT_EQ(write(c,
                    "const o = {n: 1}; const v = {a: o, b: o, list: [o], map: new Map([['k', o]]),"
                    "  set: new Set([1, 2]), date: new Date(5), re: /x+/gi, bytes: new Uint16Array([1, 513])};"
                    "v.self = v; [v, [], []]",
                    &message),
              "ok");
    ASSERT_EQ(read(c, *message), "ok");
    EXPECT_EQ(worker_testing::eval_text(
                  c,
                  "const r = received; [r.a === r.b, r.list[0] === r.a, r.map.get('k') === r.a, r.self === r,"
                  " [...r.set].join('+'), r.date.getTime(), String(r.re), r.bytes.constructor.name,"
                  " r.bytes[1], r.a !== globalThis.o].join()"),
              "true,true,true,true,1+2,5,/x+/gi,Uint16Array,513,true");
  });
}

TEST(MessageSerializer, TransferMovesBuffersToTheirSlots) {
  ContextThread thread;
  thread.call([](qjs::Context& c) {
    struct Case {
      const char* script;
      const char* check;
      const char* expected;
    };
    const Case cases[] = {
        // Referred to twice, listed once: one buffer seen from both places.
        {"globalThis.ab = new Uint8Array([7, 8]).buffer; [{x: ab, y: [1, ab]}, [ab], []]",
         "[received.x === received.y[1], new Uint8Array(received.x).join(), ab.byteLength]", "true,7,8,0"},
        // The buffer is the whole message.
        {"globalThis.ab = new Uint8Array([3]).buffer; [ab, [ab], []]",
         "[received instanceof ArrayBuffer, new Uint8Array(received)[0], ab.byteLength]", "true,3,0"},
        {"globalThis.ab = new ArrayBuffer(0); [{e: ab}, [ab], []]",
         "[received.e instanceof ArrayBuffer, received.e.byteLength, ab.detached]", "true,0,true"},
        // Names holding NUL characters, on the buffer's own property and on its parent's:
        // the buffer lands under the whole name and nothing else is overwritten.
        {"globalThis.ab = new Uint8Array([4]).buffer; [{'a\\0b': ab, a: 1}, [ab], []]",
         "[Object.keys(received).map(k => JSON.stringify(k)).join('|'), received.a,"
         " new Uint8Array(received['a\\0b'])[0]]",
         "\"a\\u0000b\"|\"a\",1,4"},
        {"globalThis.ab = new Uint8Array([5]).buffer; [{'p\\0q': {k: ab}, p: 2}, [ab], []]",
         "[received.p, new Uint8Array(received['p\\0q'].k)[0]]", "2,5"},
        // A sparse array: the buffer in one of its few elements is found among the ones that
        // exist (the engine writes each hole out as undefined).
        {"globalThis.ab = new Uint8Array([9]).buffer; const a = []; a[70000] = ab; a.x = 1; [{a}, [ab], []]",
         "[received.a.length, new Uint8Array(received.a[70000])[0], received.a[5]]", "70001,9,"},
    };
    for (const Case& kase : cases) {
      SCOPED_TRACE(kase.script);
      std::optional<Message> message;
      ASSERT_EQ(write(c, kase.script, &message), "ok");
      ASSERT_EQ(read(c, *message), "ok");
      EXPECT_EQ(worker_testing::eval_text(c, kase.check), kase.expected);
    }
  });
}

TEST(MessageSerializer, QuitRecordIsNeverRead) {
  ContextThread thread;
  thread.call([](qjs::Context& c) {
    Message quit;
    quit.quit = true;
    EXPECT_EQ(read(c, quit), "InternalError: from_bytes called on quit message");
  });
}

// The record keeps shared memory alive after the sender's context has let go of it and
// has even gone (a use-after-free under the address sanitizer otherwise).
TEST(MessageSerializer, SharedMemoryOutlivesItsSender) {
  std::optional<Message> message;
  {
    ContextThread sender;
    sender.call([&](qjs::Context& c) {
      ASSERT_EQ(write(c, "const s = new SharedArrayBuffer(16); new Uint8Array(s).fill(42); [{s}, [], []]", &message),
                "ok");
      c.eval("delete globalThis.s; undefined", "<drop>");
      JS_RunGC(JS_GetRuntime(c.ctx));
    });
  }
  ContextThread receiver;
  receiver.call([&](qjs::Context& c) {
    ASSERT_EQ(read(c, *message), "ok");
    message.reset();
    EXPECT_EQ(worker_testing::eval_text(c, "new Uint8Array(received.s).reduce((a, b) => a + b, 0)"), "672");
  });
}

TEST(MessageSerializer, AtomicsAreSeenAcrossThreads) {
  ContextThread a("a");
  ContextThread b("b");
  std::optional<Message> message;
  a.call([&](qjs::Context& c) {
    ASSERT_EQ(write(c, "globalThis.cells = new Int32Array(new SharedArrayBuffer(8)); [cells.buffer, [], []]", &message),
              "ok");
  });
  b.call([&](qjs::Context& c) { ASSERT_EQ(read(c, *message), "ok"); });
  EXPECT_EQ(b.eval("globalThis.cells = new Int32Array(received); Atomics.store(cells, 0, 7)"), "7");
  EXPECT_TRUE(a.wait_until("Atomics.load(cells, 0) === 7"));
  a.eval("Atomics.add(cells, 1, 5)");
  EXPECT_TRUE(b.wait_until("Atomics.load(cells, 1) === 5"));
}

}  // namespace
}  // namespace NodeCompat::Qjs
