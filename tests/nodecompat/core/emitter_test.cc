/*
 * Checks event emitters and duplex streams as script and as native code use them. A test builds
 * its own CoreContext and mostly reads the outcome back as text from run(). Errors take different
 * routes: a script's own call throws to that script, while most native helpers return an exception
 * value and leave the error pending until getException fetches it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core_fixture.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/native_emitter.h"
#include "nodecompat/core/stream_module.h"
#include "engine/value_to_string.h"

namespace {

using namespace NodeCompat::Qjs;
using core_testing::CoreContext;

struct ScriptCase {
  const char* script;  // runs with `em` a native emitter; its value must be the expected text
  const char* expected;
};

class NativeEmitterScript : public testing::TestWithParam<ScriptCase> {};

// A fresh context per case keeps listeners and errors apart; the uncaughtException listener makes
// errors that escape a listener readable by the script.
TEST_P(NativeEmitterScript, Behaves) {
  CoreContext c;
  c.run("globalThis.errors = []; process.on('uncaughtException', (e) => errors.push(String(e)))");
  c.context->global().set("em", create_native_emitter(c.context));
  EXPECT_EQ(c.run(GetParam().script), GetParam().expected);
}

// Once listeners are dropped before any listener runs. In the first case the count seen inside is
// therefore 0, and the second emit leaves n at 1. In the second case the error ends the emission,
// so 'b' is never logged, yet its listener is gone and the count is 1; emit still answers true and
// the error lands in errors. A newListener event goes out before the listener is added, so the
// first such listener does not see itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, NativeEmitterScript,
    testing::Values(
        ScriptCase{"let n = 0, inside; em.once('x', () => { n++; inside = em.listenerCount('x') });"
                   "em.emit('x'); em.emit('x'); [n, inside].join()",
                   "1,0"},
        ScriptCase{"const log = []; em.on('x', () => { log.push('a'); throw new Error('boom') });"
                   "em.once('x', () => log.push('b')); const r = em.emit('x');"
                   "[r, log.join(''), em.listenerCount('x'), errors.join()].join()",
                   "true,a,1,Error: boom"},
        ScriptCase{"const f = () => {}; em.on('x', f); em.on('x', f); em.off('x', f); em.listenerCount('x')", "1"},
        ScriptCase{"try { em.emit('error') } catch (e) { e.message }", "Unhandled 'error' event"},
        ScriptCase{"try { em.emit('error', 'boom') } catch (e) { e.message }", "Unhandled 'error' event: boom"},
        ScriptCase{"const o = {}; try { em.emit('error', o) } catch (e) { e === o }", "true"},
        ScriptCase{"em.emit('nothing', 1)", "false"},
        ScriptCase{"const r = []; try { em.setMaxListeners(-1) } catch (e) { r.push(e.name) }"
                   "r.push(em.setMaxListeners(5) === em, em.getMaxListeners()); r.join()",
                   "RangeError,true,5"},
        ScriptCase{"const r = []; try { em.on('x') } catch (e) { r.push(e.message) }"
                   "try { em.on() } catch (e) { r.push(e.message) } r.join('|')",
                   "listener must be a function|event name is required"},
        ScriptCase{"const seen = []; em.on('newListener', (n) => seen.push(n)); em.on('a', () => {});"
                   "em.on('newListener', () => {}); seen.join()",
                   "a,newListener"},
        ScriptCase{"const seen = []; em.on('removeListener', (n) => seen.push(n)); em.on('a', () => {});"
                   "em.removeAllListeners(); [seen.length, em.eventNames().length].join()",
                   "0,0"},
        ScriptCase{"let got; em.on('1', (v) => got = v); em.emit(1, 'one'); got", "one"},
        ScriptCase{"em.addListener === em.on && em.removeListener === em.off && !Object.keys(em).length", "true"}));

TEST(NativeEmitter, MethodsFailAfterTheOwnersCleanup) {
  CoreContext c;
  int32_t id = 0;
  c.context->global().set("em", create_native_emitter(c.context, &id));
  EXPECT_NE(find_native_emitter(id), nullptr);
  // The script object lives on as a global after its native side is gone, so its methods must
  // notice that and throw.
  cleanup_native_emitters(c.ctx());
  EXPECT_EQ(find_native_emitter(id), nullptr);
  EXPECT_EQ(c.run("em.on('x', () => {})"), "throws TypeError: EventEmitter receiver is no longer active");
}

TEST(NativeEmitter, NativeErrorEventWithoutListenerIsUncaught) {
  CoreContext c;
  c.run("globalThis.errors = []; process.on('uncaughtException', (e) => errors.push(e.message))");
  int32_t id = 0;
  qjs::Value em = create_native_emitter(c.context, &id);
  qjs::Value arg(c.ctx(), JS_NewString(c.ctx(), "lost"));
  JSValueConst argv[] = {arg.get()};
  // No script call is there to catch this error, so it goes to uncaughtException, with the
  // argument's text put into the message.
  emit_native_event(c.ctx(), id, "error", 1, argv);
  EXPECT_EQ(c.run("errors.join()"), "Unhandled 'error' event: lost");
}

TEST(EventsModule, EmitEventOnATargetWithoutEmit) {
  CoreContext c(false);
  qjs::Value target = c.context->newObject();
  // The failure comes back as a value that r owns; the error itself stays pending for
  // getException.
  qjs::Value r(c.ctx(), emit_event(c.ctx(), target.get(), "x", 0, nullptr));
  ASSERT_TRUE(JS_IsException(r.get()));
  EXPECT_EQ(value_to_string(c.context->getException()), "TypeError: target is not an EventEmitter");
}

TEST(EventsModule, NativeConstructorsInheritFromEventEmitterAndDuplex) {
  CoreContext c(false);
  qjs::Value ctor = c.context->eval("(function Native() {})", "<test>");
  EXPECT_TRUE(inherit_duplex(c.context, ctor.get()));
  c.context->global().set("Native", ctor);
  c.context->global().set("events", build_events_module(c.context));
  // Object.create links the prototype without running the constructor, so this checks the
  // inheritance chain alone.
  EXPECT_EQ(c.run("Object.create(Native.prototype) instanceof events"), "true");
  EXPECT_FALSE(inherit_event_emitter(c.context, JS_UNDEFINED));
}

TEST(StreamCalls, NativeCallsReachTheStream) {
  CoreContext c(false);
  qjs::Value duplex = new_duplex(c.context);
  c.context->global().set("d", duplex);
  // The empty _read leaves the native pushes as the only source of data, and _destroy logs the
  // error it is given, so JS_NULL shows up as 'destroy null'.
  c.run("globalThis.log = []; d._read = () => {}; d.on('data', (c) => log.push(c.length));"
        "d.on('end', () => log.push('end')); d._destroy = (e, cb) => { log.push('destroy ' + e); cb(e) };");
  qjs::Value chunk = c.context->eval("new Uint8Array(4)", "<test>");
  JS_FreeValue(c.ctx(), push_stream_chunk(c.ctx(), duplex.get(), chunk.get()));
  JS_FreeValue(c.ctx(), push_stream_end(c.ctx(), duplex.get()));
  // The stream's deferred steps are ticks.
  run_microtasks(c.ctx(), MicrotaskBudget{100000, 0});
  // Destroying only after the ticks have run lets the chunk's length, 4, and 'end' be logged
  // first.
  JS_FreeValue(c.ctx(), destroy_stream(c.ctx(), duplex.get(), JS_NULL));
  EXPECT_EQ(c.run("log.join()"), "4,end,destroy null");

  qjs::Value r(c.ctx(), call_stream_method(c.ctx(), duplex.get(), "nope", 0, nullptr));
  ASSERT_TRUE(JS_IsException(r.get()));
  EXPECT_EQ(value_to_string(c.context->getException()), "TypeError: stream method 'nope' is not callable");
  qjs::Value cb(c.ctx(), call_write_callback(c.ctx(), JS_UNDEFINED));
  ASSERT_TRUE(JS_IsException(cb.get()));
  EXPECT_EQ(value_to_string(c.context->getException()), "TypeError: write completion callback is not callable");
  // An exception marker carries no reference, so unlike the results above it needs no freeing.
  EXPECT_TRUE(JS_IsException(push_stream_end(c.ctx(), JS_UNDEFINED)));
  // A kind out of range is reported as a C++ exception, not through the script context.
  EXPECT_THROW(get_stream_class(c.context, static_cast<StreamKind>(6)), std::out_of_range);
  EXPECT_EQ(value_to_string(get_stream_class(c.context, StreamKind::PassThrough)["name"]), "PassThrough");
}

}  // namespace
