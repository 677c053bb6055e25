/*
 * Tests C++ objects wrapped as script objects: calls from script into the native object, the
 * checks on receiver and arguments, the objects' lifetime, and class ids across runtimes. A class
 * is defined on a context before methods are added or objects are made there. Counter's
 * constructor and destructor keep live_counters, which shows whether releasing the engine also
 * destroys the wrapped objects.
 */
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace {

using engine_testing::Engine;

int live_counters = 0;

struct Counter {
  Counter() { ++live_counters; }
  ~Counter() { --live_counters; }
  int n = 0;
};

TEST(NativeClass, ObjectsAreFreedWithTheirContext) {
  {
    // The block ends the engine's life before the count is checked, so even "kept", which the
    // global object still holds, must be gone by then.
    Engine e;
    using Cls = qjs::NativeClass<Counter>;
    Cls::define(e.ctx(), "Counter");
    Cls::method(e.ctx(), "add", [](Counter& self, int by) { return self.n += by; });
    e.ctx().global().set("makeCounter", e.ctx().newFunction([](qjs::Context& c) {
      return Cls::make(c, std::make_shared<Counter>());
    }, "makeCounter"));

    EXPECT_EQ(e.run("globalThis.kept = makeCounter(); kept.add(2); kept.add(3)"), "5");
    EXPECT_EQ(e.run("makeCounter().add(1)"), "1");
    EXPECT_EQ(e.run("kept.add.call({}, 1)"), "throws TypeError: Receiver is not a Counter");
    EXPECT_EQ(e.run("kept.add()"), "throws TypeError: Expected at least 1 arguments but received 0");
    EXPECT_EQ(Cls::get(e.ctx().global()["kept"].get())->n, 5);
    // An object of another class gives null here, where a method call on such a receiver throws.
    EXPECT_EQ(Cls::get(e.ctx().global().get()), nullptr);
    EXPECT_EQ(qjs::registered_class_name(Cls::id()), "Counter");
    // A lower bound, because the temporary from makeCounter().add(1) may or may not be freed by
    // now; "kept" is certain.
    EXPECT_GE(live_counters, 1);
  }
  EXPECT_EQ(live_counters, 0) << "the context's release finalises every object";
}

TEST(NativeClass, IdsMeanTheSameClassOnEveryRuntime) {
  Engine first;
  qjs::NativeClass<Counter>::define(first.ctx(), "Counter");
  Engine second;
  // An id the engine hands out on another runtime never collides with the layer's ids.
  JSClassID fresh = 0;
  // Taken before Counter is defined on the second runtime, when an id known just to the first
  // runtime could be handed out again.
  JS_NewClassID(second.runtime->rt, &fresh);
  EXPECT_NE(fresh, qjs::function_class_id());
  EXPECT_NE(fresh, qjs::NativeClass<Counter>::id());
  EXPECT_EQ(qjs::registered_class_name(qjs::function_class_id()), "C++ function");
  qjs::NativeClass<Counter>::define(second.ctx(), "Counter");
  qjs::Value obj = qjs::NativeClass<Counter>::make(second.ctx(), std::make_shared<Counter>());
  EXPECT_NE(qjs::NativeClass<Counter>::get(obj.get()), nullptr);
}

}  // namespace
