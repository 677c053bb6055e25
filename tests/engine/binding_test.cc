/*
 * Checks the layer that joins C++ and script: argument conversion, exceptions crossing in both
 * directions, ownership of script values, and teardown of contexts and runtimes. Two tests install
 * a global object of C++ functions and leave the checking to a script file, whose result must be
 * the empty string. The others call the C++ interface directly. Each test builds its own engine or
 * runtime, so no script state passes between them.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "engine_fixture.h"
#include "engine/value_to_string.h"

namespace {

using engine_testing::Engine;

// Installs the global `native` object that the binding scripts call.
void install_native_helpers(qjs::Context& c) {
  qjs::Value native = c.newObject();
  native.set("throwKind", c.newFunction([](qjs::Context& ctx, std::string kind, std::string message) {
    // The kind picks the C++ exception type, so the script can compare the error it catches for
    // each.
    if (kind == "invalid_argument") throw std::invalid_argument(message);
    if (kind == "out_of_range") throw std::out_of_range(message);
    if (kind == "runtime_error") throw std::runtime_error(message);
    if (kind == "logic_error") throw std::logic_error(message);
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "script_error") {
      // The script error has to be pending in the context first; the C++ exception thrown next
      // only signals that it is there. The "%s" keeps a percent sign in the message from being
      // read as a format.
      JS_ThrowSyntaxError(ctx.ctx, "%s", message.c_str());
      throw qjs::exception(ctx.ctx);
    }
    // An int does not derive from std::exception, so this covers the translation of arbitrary
    // thrown types. An unlisted kind ends up here.
    throw 7;
  }, "throwKind"));
  native.set("callBack", c.newFunction([](qjs::Context& ctx, std::function<void()> fn) -> std::string {
    // The opposite direction: an error thrown by the script function arrives as a C++ exception,
    // and getException takes the script error out of the context, so the call returns normally
    // with "name: message".
    try {
      fn();
      return "returned";
    } catch (const qjs::exception&) {
      qjs::Value error = ctx.getException();
      return error["name"].toString() + ": " + error["message"].toString();
    }
  }, "callBack"));
  native.set("add", c.newFunction([](double a, double b) { return a + b; }, "add"));
  native.set("greet", c.newFunction([](std::string who, std::optional<std::string> word) {
    // A missing second argument arrives as an empty optional, so greet('Ann') gives "hello Ann".
    return word.value_or("hello") + " " + who;
  }, "greet"));
  native.set("join", c.newFunction([](std::string sep, qjs::rest<std::string> parts) {
    std::string out;
    // The separator goes in front of a part once out has text: '-', 'a', 'b' gives "a-b", and no
    // parts give "".
    for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
    return out;
  }, "join"));
  native.set("twice", c.newFunction([](std::vector<int> v) {
    for (int& x : v) x *= 2;
    return v;
  }, "twice"));
  // This receives the object the function is called on, not an argument.
  native.set("self", c.newFunction([](qjs::This self) { return self.value["tag"].toString(); }, "self"));
  native.set("apply2", c.newFunction(
      [](std::function<double(double, double)> f, double a, double b) { return f(a, b); }, "apply2"));
  // The inner function copies a, because the parameter is gone by the time script calls the
  // result: adder(2)(3) gives 5.
  native.set("adder", c.newFunction([](double a) { return std::function<double(double)>([a](double b) { return a + b; }); },
                                    "adder"));
  c.global().set("native", std::move(native));
}

TEST(Binding, ExceptionTranslationBothWays) {
  Engine e;
  install_native_helpers(e.ctx());
  EXPECT_EQ(e.run_file("exception_table.js"), "");
}

TEST(Binding, NativeFunctionsBehaveLikeScriptFunctions) {
  Engine e;
  install_native_helpers(e.ctx());
  EXPECT_EQ(e.run_file("native_functions.js"), "");
}

TEST(Binding, ValuesOwnTheirReferences) {
  Engine e;
  qjs::Value obj = e.ctx().eval("({ a: 1, b: 'x' })", "<v>");
  // The copy holds a reference of its own to the same object. Moving passes that reference on and
  // leaves the source without a context.
  qjs::Value copy = obj;
  qjs::Value moved = std::move(copy);
  EXPECT_EQ(copy.context(), nullptr);
  EXPECT_EQ(moved["b"].toString(), "x");
  EXPECT_TRUE(moved["a"].toBool());
  EXPECT_FALSE(moved["missing"].toBool());
  // After release the value no longer frees the object, so the raw handle must be freed by hand,
  // exactly once.
  JSValue handed = moved.release();
  EXPECT_EQ(moved.context(), nullptr);
  JS_FreeValue(e.ctx().ctx, handed);
  EXPECT_THROW(e.ctx().eval("({ toString() { throw 1; } })", "<v>").toString(), qjs::exception);
  // The failed conversion leaves the thrown 1 pending; taking it out clears the context.
  e.ctx().getException();
}

TEST(Binding, ValueToStringNeverThrows) {
  Engine e;
  struct Case {
    const char* source;
    const char* text;
    bool leaves_exception;
  };
  // A symbol has no implicit string form, so it fails like a throwing toString: empty text, with
  // the exception left pending for the caller.
  const Case cases[] = {
      {"42", "42", false},
      {"undefined", "undefined", false},
      {"'h\\u00e9llo'", "h\xC3\xA9llo", false},
      {"({ toString() { return 'custom'; } })", "custom", false},
      {"Symbol('s')", "", true},
      {"({ toString() { throw new Error('no'); } })", "", true},
  };
  for (const auto& c : cases) {
    qjs::Value v = e.ctx().eval(c.source, "<case>");
    EXPECT_EQ(NodeCompat::Qjs::value_to_string(v), c.text) << c.source;
    EXPECT_EQ(JS_HasException(e.ctx().ctx), c.leaves_exception) << c.source;
    // Without this, the exception would still be pending when the next case checks for one.
    if (c.leaves_exception) e.ctx().getException();
  }
  // A default-constructed value gives empty text, unlike script's undefined, which gives
  // "undefined".
  EXPECT_EQ(NodeCompat::Qjs::value_to_string(qjs::Value()), "");
}

TEST(Binding, CleanupCallbacksRunLastToFirstDespiteFailures) {
  // Declared outside the block because the callbacks write to it while the engine is being
  // destroyed.
  std::string order;
  {
    Engine e;
    e.ctx().cleanupCallbacks.push_back([&] { order += "1"; });
    e.ctx().cleanupCallbacks.push_back([&] {
      order += "2";
      throw std::runtime_error("ignored");
    });
    e.ctx().cleanupCallbacks.push_back({});  // empty: its failure is dropped too
    e.ctx().cleanupCallbacks.push_back([&] { order += "4"; });
  }
  // The second callback records its digit before it throws, so "421" shows that neither failure
  // kept the earlier entries from running.
  EXPECT_EQ(order, "421");
}

TEST(Binding, ContextKeepsItsRuntimeAlive) {
  auto runtime = std::make_shared<qjs::Runtime>();
  auto context = std::make_shared<qjs::Context>(runtime);
  // A weak pointer watches the runtime without keeping it alive, so from the reset on only the
  // context can be holding it.
  std::weak_ptr<qjs::Runtime> weak = runtime;
  runtime.reset();
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(context->eval("6 * 7", "<r>").as<int>(), 42);
  context.reset();
  EXPECT_TRUE(weak.expired());

  // Caught by hand rather than with EXPECT_THROW so that the message can be compared too.
  try {
    qjs::Context bad{std::shared_ptr<qjs::Runtime>()};
    FAIL() << "a context on no runtime";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "qjs: null shared runtime");
  }
}

TEST(Binding, RejectionHandlerSeesEveryRejectionEvent) {
  Engine e;
  std::vector<std::string> reasons;
  e.ctx().rejectionHandler = [&](qjs::Value reason) { reasons.push_back(reason.toString()); };
  // The promise has no handler when it is rejected; catch is attached only after the await has
  // resumed the module.
  EXPECT_EQ(e.run_module("const p = Promise.reject('late'); await 0; p.catch(() => {});"), "ok");
  // once when rejected without a handler, once when the handler arrives later
  EXPECT_EQ(reasons, (std::vector<std::string>{"late", "late"}));
}

}  // namespace
