/*
 * Runs JavaScript snippets in a World built on bridge.js and checks traffic in both directions
 * between script and host. Script reaches the host through emit and the emitter set on w.mgr; the
 * host reaches script through invoke_async, invoke_text and deliver_event, which look for a
 * registered handler or listener and then fall back to the entry's on_event. Results are compared
 * as text: eval gives a value or "throws ...", a Completion gives "ok", "fail" or "pending". The
 * snippets of one test share their globals, so the order of table rows matters, while each test
 * starts with a fresh World.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "quickjs_mgr_fixture.h"

namespace {

using script_testing::World;
using ::testing::HasSubstr;

struct Completion {
  bool called = false;
  bool ok = false;
  std::string text, code;
  // The callback writes through the captured this, so the Completion must stay at the same address
  // and outlive the call it was handed to.
  InvokeCompletion fn() {
    return [this](bool o, std::string t, std::string c) {
      called = true;
      ok = o;
      text = std::move(t);
      code = std::move(c);
    };
  }
  // A success has an empty code, which leaves two spaces in the text: ok with "null" reads "ok
  // null". A failure reads "fail handler_threw Error: bad", and "pending" means the callback has
  // not run.
  std::string str() const { return called ? (ok ? "ok " : "fail ") + code + " " + text : "pending"; }
};

// Meant for calls that answer before invoke_async returns. The Completion is a local, so a call
// left pending would keep a callback to an object that is gone; tests of pending promises keep
// their own Completions.
std::string invoke(World& w, const std::string& name, const std::string& payload) {
  Completion c;
  w.mgr.invoke_async(name, payload, c.fn());
  return c.str();
}

class PlimBridge : public ::testing::Test {
 protected:
  World w{"bridge.js"};
  std::vector<std::pair<std::string, std::string>> sent;
  // Tests that do not call this run without an emitter, the state in which isConnected() is false
  // and emit returns false.
  void connect() {
    w.mgr.set_event_emitter([this](const std::string& n, const std::string& p) { sent.emplace_back(n, p); });
  }
};

TEST_F(PlimBridge, RegistryCallsAnswerOrThrow) {
  ASSERT_TRUE(w.ready) << w.log.text();
  struct Case {
    const char* code;
    const char* result;
  };
  // The rows build on each other. f, declared in the on('e', f) row, is used by later rows, and
  // its registration on 'e' is what makes off('e', 5) check the handler's type; off('nothing', 5)
  // has no listeners to look through and answers false. An explicit undefined works like a missing
  // handler and removes the event's listeners, whereas null throws. Removing f twice gives true,
  // then false.
  const Case cases[] = {
      {"plim.registerHandler('', () => 1)", "throws TypeError: registerHandler(name, function) required"},
      {"plim.registerHandler('a', 5)", "throws TypeError: registerHandler(name, function) required"},
      {"plim.registerHandler('a')", "throws TypeError: Expected at least 2 arguments but received 1"},
      {"plim.registerHandler('a', () => 1)", "null"},
      {"plim.unregisterHandler('never')", "false"},
      {"plim.unregisterHandler(5)", "throws TypeError: handler name must be a string"},
      {"plim.unregisterHandler('')", "false"},
      {"const f = () => {}; plim.on('e', f) === f", "true"},
      {"plim.on('', () => {})", "throws TypeError: on(name, function) required"},
      {"plim.off('nothing', 5)", "false"},
      {"plim.off('e', 5)", "throws TypeError: off handler must be a function"},
      {"plim.off('e', null)", "throws TypeError: off handler must be a function"},
      {"plim.off(1)", "throws TypeError: event name must be a string"},
      {"plim.off()", "throws TypeError: Expected at least 1 arguments but received 0"},
      {"plim.off('e', () => {})", "false"},
      {"plim.off('e', f)", "true"},
      {"plim.off('e', f)", "false"},
      {"plim.on('e', f); plim.off('e', undefined)", "true"},
      {"plim.on('e', f); plim.off('e')", "true"},
      {"plim.emit('x')", "false"},
      {"PlimBridge.emit('x')", "false"},
      {"PlimBridge.isConnected()", "false"},
      {"typeof PlimBridge.emit.bind", "function"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.eval(c.code), c.result) << c.code;
  EXPECT_TRUE(sent.empty());
}

TEST_F(PlimBridge, EmitSendsJsonPayloads) {
  ASSERT_TRUE(w.ready);
  connect();
  struct Case {
    const char* code;
    const char* result;
    std::vector<std::pair<std::string, std::string>> sent;
  };
  // The two emitters treat bad input differently. plim.emit throws for a name that is not a
  // string, a cycle or a BigInt; PlimBridge.emit turns 42 into the name "42" and sends "null" for
  // a payload it cannot serialise. Only the first payload argument counts, so ('a', 1, 2) sends
  // "1". The nesting limit is 1000: deep has 1001 arrays and is refused, deep[0] has 1000 and goes
  // out. o and deep stay defined for the rows after them.
  const std::vector<Case> cases = {
      {"PlimBridge.isConnected()", "true", {}},
      {"plim.emit('a')", "true", {{"a", "null"}}},
      {"plim.emit('a', {x: [1, 'y']})", "true", {{"a", "{\"x\":[1,\"y\"]}"}}},
      {"plim.emit('a', 1, 2)", "true", {{"a", "1"}}},
      {"plim.emit('a', () => 1)", "true", {{"a", "undefined"}}},
      {"plim.emit('')", "throws TypeError: event name must not be empty", {}},
      {"plim.emit(5)", "throws TypeError: event name must be a string", {}},
      {"const o = {}; o.o = o; plim.emit('a', o)", "throws TypeError: circular reference", {}},
      {"plim.emit('a', 1n)", "throws TypeError: BigInt are forbidden in JSON.stringify", {}},
      {"PlimBridge.emit('a', o)", "true", {{"a", "null"}}},
      {"PlimBridge.emit(42, true)", "true", {{"42", "true"}}},
      {"PlimBridge.emit('')", "false", {}},
      {"PlimBridge.emit('b', 10n)", "true", {{"b", "null"}}},
      // What the page's side refuses is not sent, and the caller hears so.
      {"const deep = JSON.parse('['.repeat(1001) + ']'.repeat(1001)); plim.emit('d', deep)", "false", {}},
      {"PlimBridge.emit('d', deep)", "false", {}},
      {"plim.emit('d', deep[0])", "true", {{"d", std::string(1000, '[') + std::string(1000, ']')}}},
      // A text cut through an emoji: the payload keeps JSON.stringify's escape, the name
      // takes U+FFFD.
      {"plim.emit('t\\ud83d', 'x\\ud83d')", "true", {{"t\uFFFD", "\"x\\ud83d\""}}},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so a row with an empty list proves that its own call sent nothing.
    sent.clear();
    EXPECT_EQ(w.eval(c.code), c.result) << c.code;
    EXPECT_EQ(sent, c.sent) << c.code;
  }
  // A null emitter disconnects the bridge again, and script sees the change at its next
  // isConnected() call.
  w.mgr.set_event_emitter(nullptr);
  EXPECT_EQ(w.eval("PlimBridge.isConnected()"), "false");
}

TEST_F(PlimBridge, ModuleHasNamedExportsOnly) {
  ASSERT_TRUE(w.ready);
  // A module namespace lists its exports in alphabetical order, so the expected text does not
  // depend on the order in which they are declared.
  EXPECT_EQ(w.eval("Object.keys(plim).join()"), "emit,off,on,registerHandler,unregisterHandler");
  EXPECT_EQ(w.eval("'default' in plim"), "false");
}

// The host's modules are reached by import only; every require says so, the global one and
// a nested CommonJS file's, and loads everything else as before.
TEST_F(PlimBridge, RequireOfAHostModuleNamesTheImport) {
  ASSERT_TRUE(w.ready);
  // Builds one text from either result: "object" when the module loads, or the error's code and
  // message. An error without a code prints "undefined" first, which is how the missing package
  // shows that it got the ordinary error and not ERR_REQUIRE_ESM.
  const auto outcome = [&](const std::string& name) {
    return w.eval("try { typeof require('" + name + "') } catch (e) { e.code + ' ' + e.message }");
  };
  const std::pair<const char*, const char*> cases[] = {
      {"plim", "ERR_REQUIRE_ESM require cannot load 'plim': it is an ES module, imported with import * as plim from 'plim'"},
      {"plim:sqlite",
       "ERR_REQUIRE_ESM require cannot load 'plim:sqlite': it is an ES module, imported with import * as sqlite from "
       "'plim:sqlite'"},
      {"path", "object"},
      {"no-such-package", "undefined Cannot find module 'no-such-package'"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(outcome(name), expected) << name;
  // The result has no "throws" prefix, so the nested file hands the error text back as its value
  // and does not let the exception escape.
  EXPECT_EQ(w.eval("require('./require_host_module.js')"),
            "ERR_REQUIRE_ESM require cannot load 'plim:workspace': it is an ES module, imported with import * as "
            "workspace from 'plim:workspace'");
  // Script can inspect require, so it must still show the usual name and its single parameter.
  EXPECT_EQ(w.eval("require.name + ' ' + require.length"), "require 1");
}

TEST_F(PlimBridge, InvokesAnswerWithJsonOrCodes) {
  ASSERT_TRUE(w.ready);
  // 'twice' is registered two times to show that the later handler replaces the earlier one.
  // onEventResult is what the entry's on_event answers with; it starts undefined and is given a
  // value further down.
  w.eval(R"(
    plim.registerHandler('echo', (p) => p);
    plim.registerHandler('obj', () => ({a: 1}));
    plim.registerHandler('undef', () => undefined);
    plim.registerHandler('throws', () => { throw new Error('bad'); });
    plim.registerHandler('big', () => 1n);
    plim.registerHandler('twice', () => 'first');
    plim.registerHandler('twice', () => 'second');
    plim.registerHandler('cyclic', () => { const o = {}; o.o = o; return o; });
    globalThis.onEventResult = undefined;
  )");
  struct Case {
    const char* name;
    const char* payload;
    const char* result;
  };
  // A handler gets the parsed payload, and an empty payload arrives as null. Text that does not
  // parse, such as "{bad", fails with the same handler_threw code as an exception inside the
  // handler, and so does an answer that cannot be serialised.
  const Case cases[] = {
      {"echo", "{\"k\":[1,2]}", "ok  {\"k\":[1,2]}"},
      {"echo", "", "ok  null"},
      {"obj", "null", "ok  {\"a\":1}"},
      {"undef", "1", "ok  null"},
      {"twice", "", "ok  \"second\""},
      {"echo", "{bad", "fail handler_threw SyntaxError: Expected property name"},
      {"throws", "", "fail handler_threw Error: bad"},
      {"big", "", "fail handler_threw TypeError: BigInt are forbidden in JSON.stringify"},
      {"cyclic", "", "fail handler_threw TypeError: circular reference"},
      // No handler: the entry's on_event answers; its undefined answer travels as "null".
      {"nobody", "{raw", "ok  null"},
  };
  for (const auto& c : cases) EXPECT_THAT(invoke(w, c.name, c.payload), HasSubstr(c.result)) << c.name;
  // A single entry shows that only the call without a handler reached on_event, and that it got
  // "{raw" as unparsed text where a handler's payload would have failed to parse.
  EXPECT_EQ(w.eval("JSON.stringify(seen)"), "[[\"nobody\",\"{raw\"]]");
  // The page gets the text; the log names the handler and keeps the stack as lines.
  EXPECT_THAT(w.log.text(), HasSubstr("[Qjs] plim handler 'throws' failed: Error: bad\n    at <anonymous> ("));
  w.eval("onEventResult = {via: 'on_event'}");
  EXPECT_EQ(invoke(w, "nobody", ""), "ok  {\"via\":\"on_event\"}");
  // With on_event gone too there is nothing left to answer, and only then does the caller get
  // handler_not_found.
  w.mgr.on_event_fn.reset();
  EXPECT_EQ(invoke(w, "nobody", ""),
            "fail handler_not_found no script handler is registered for 'nobody' (plim's registerHandler)");
}

TEST_F(PlimBridge, PromiseInvokesSettleOnPumpAndFailAtTeardown) {
  ASSERT_TRUE(w.ready);
  w.eval(R"(
    plim.registerHandler('later', async (p) => ({got: p}));
    plim.registerHandler('rejects', async () => { throw new Error('no'); });
    plim.registerHandler('never', () => new Promise(() => {}));
    plim.registerHandler('plain', () => 1);
    plim.registerHandler('timer', () => new Promise((r) => setTimeout(() => r('late'), 5)));
  )");
  Completion later, rejects, timer;
  w.mgr.invoke_async("later", "7", later.fn());
  w.mgr.invoke_async("rejects", "", rejects.fn());
  w.mgr.invoke_async("timer", "", timer.fn());
  // Even an async function that finishes at once answers through a promise, so nothing arrives
  // until the job queue runs.
  EXPECT_FALSE(later.called);
  w.drain_jobs();
  EXPECT_EQ(later.str(), "ok  {\"got\":7}");
  EXPECT_EQ(rejects.str(), "fail handler_threw Error: no");
  EXPECT_THAT(w.log.text(), HasSubstr("[Qjs] plim handler 'rejects' failed: Error: no\n"));
  // Draining jobs does not fire timers; this promise needs the pump to run until its 5 ms timeout
  // has passed.
  EXPECT_TRUE(w.pump_until([&] { return timer.called; }));
  EXPECT_EQ(timer.str(), "ok  \"late\"");

  // Created at full size because the callbacks hold the addresses of the elements, which must not
  // move. The three earlier promises have settled by now, so the whole limit is free for these.
  std::vector<Completion> pending(QuickjsMgr::kMaxPendingPromises);
  for (auto& c : pending) w.mgr.invoke_async("never", "", c.fn());
  // One call above the limit is refused at once and not queued. A handler that returns a plain
  // value needs no slot, so 'plain' still answers.
  EXPECT_EQ(invoke(w, "never", ""), "fail backpressure too many pending script promises");
  EXPECT_EQ(invoke(w, "plain", ""), "ok  1");
  // Teardown has to answer the promises still pending, or their callers would wait for ever. It
  // also drops the handlers, which is why unregistering 'plain' afterwards finds nothing.
  w.mgr.teardown_bridge();
  for (const auto& c : pending) EXPECT_EQ(c.str(), "fail runtime_unavailable script environment stopped");
  EXPECT_EQ(w.eval("plim.unregisterHandler('plain')"), "false");
}

TEST_F(PlimBridge, InvokeTextWaitsSynchronously) {
  ASSERT_TRUE(w.ready);
  w.eval(R"(
    plim.registerHandler('async', async () => [1]);
    plim.registerHandler('undef', () => null);
    plim.registerHandler('timer', () => new Promise((r) => setTimeout(r, 1)));
  )");
  // The marker text tells an output that was written as empty from one that was left alone.
  std::string out = "untouched";
  EXPECT_TRUE(w.mgr.invoke_text("async", "", &out));
  EXPECT_EQ(out, "[1]");
  // A null answer counts as success but comes out as empty text, unlike invoke_async, which passes
  // on "null".
  EXPECT_TRUE(w.mgr.invoke_text("undef", "", &out));
  EXPECT_EQ(out, "");
  out = "untouched";
  // The synchronous wait runs promise jobs but not timers. A promise that depends on a timer
  // therefore fails at once, even one of 1 ms, and the output keeps its old value.
  EXPECT_FALSE(w.mgr.invoke_text("timer", "", &out));
  EXPECT_EQ(out, "untouched");
  EXPECT_THAT(w.log.text(),
              HasSubstr("[Qjs] plim handler 'timer' failed: QuickJS plim handler returned a Promise pending on timer/IO"));
}

TEST_F(PlimBridge, EventsReachEveryListenerOfTheDelivery) {
  ASSERT_TRUE(w.ready);
  // Covers three rules in one delivery: first throws and the others still run; second is added
  // twice but called once; third is removed by second during the delivery and is still called,
  // because the delivery keeps the listeners it started with.
  w.eval(R"(
    globalThis.got = [];
    const first = () => { throw new Error('first fails'); };
    const second = (p) => { got.push(['second', p]); plim.off('e', third); };
    const third = (p) => got.push(['third', typeof p]);
    plim.on('e', first); plim.on('e', second); plim.on('e', second); plim.on('e', third);
  )");
  EXPECT_TRUE(w.mgr.deliver_event("e", "{\"n\":1}"));
  EXPECT_EQ(w.eval("JSON.stringify(got)"), "[[\"second\",{\"n\":1}],[\"third\",\"object\"]]");
  EXPECT_THAT(w.log.text(), HasSubstr("[Qjs] plim listener 'e' failed: Error: first fails"));
  // No listener: the entry's on_event gets the raw payload text.
  EXPECT_TRUE(w.mgr.deliver_event("other", ""));
  // The empty payload reaches on_event as "" and is not turned into null as it is for a handler.
  EXPECT_EQ(w.eval("JSON.stringify(seen)"), "[[\"other\",\"\"]]");
  w.mgr.on_event_fn.reset();
  // False tells the host that neither a listener nor on_event took the event.
  EXPECT_FALSE(w.mgr.deliver_event("other", "1"));
}

}  // namespace
