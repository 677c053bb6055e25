/*
 * Drives the process module's script exports from JavaScript and checks what a script sees:
 * converted arguments, error codes and messages, the shape of results, and calls after teardown.
 * The fixture tests share a pattern: an expression goes into the engine as text and its result
 * comes back as text to compare. They work on two script globals, the module `p` and the handle
 * `h` of a running cat. The last test instead loads an entry script into a script host, where
 * timers drive a child from spawn to close.
 */
#include "modules/services/process_module.h"

#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "quickjs_mgr_fixture.h"
#include "support/eventually.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;

// gtest builds a new fixture object for each test, so each starts with its own engine and its own
// cat, and a test may close or use up `h` without disturbing the next one.
class ProcessModule : public ::testing::Test {
 protected:
  // The install must come before the import that names the module. The import is copied to
  // globalThis because a module's bindings are not visible to the scripts run later.
  ProcessModule() {
    install_process_module(engine.context);
    EXPECT_EQ(engine.run_module("import * as p from 'plim:process'; globalThis.p = p;"), "ok");
    EXPECT_EQ(engine.run("globalThis.h = p.spawn({argv: ['/bin/cat'], cwd: '/', env: {}}); typeof h"), "number");
  }
  // The destructor body runs before the member `engine` is destroyed, so the context is still
  // there for the teardown. ExportsRefuseAfterTeardown has already torn down by then, so a second
  // call must be harmless.
  ~ProcessModule() override { teardown_process_module(engine.context->ctx); }

  // The code of what `expr` throws, "-" when it throws something without one, or the
  // value's text when it throws nothing.
  std::string outcome(const std::string& expr) {
    // `expr` is pasted in as the argument of String(), so it must be one expression; statements
    // need an arrow function around them. String() turns a returned 0 into "0" and a missing
    // result into "undefined", so values and codes compare alike.
    return engine.run("(() => { try { return String(" + expr + "); } catch (e) { return e.code ?? '-'; } })()");
  }

  engine_testing::Engine engine;
};

TEST_F(ProcessModule, ArgumentsAreConvertedStrictly) {
  // The rows run in order on the same `h`. The writes that expect a count need its stdin open, so
  // closeStdin has to stay last. 2 ** 53 - 1 is the highest handle the conversion lets through, so
  // it fails at the lookup with PROCESS_NOT_FOUND, while 2 ** 53 is refused as an argument.
  struct Case {
    const char* expr;
    const char* outcome;
  } cases[] = {
      {"p.spawn()", "PROCESS_INVALID_ARGUMENT"},
      {"p.spawn({}, {})", "PROCESS_INVALID_ARGUMENT"},
      {"p.spawn(undefined)", "PROCESS_INVALID_ARGUMENT"},
      {"p.spawn({argv: ['/bin/true'], cwd: '/', env: {}, stdinLimit: 10n})", "PROCESS_OPERATION_FAILED"},
      {"p.status('1')", "PROCESS_INVALID_ARGUMENT"},
      {"p.status(0)", "PROCESS_INVALID_ARGUMENT"},
      {"p.status(1.5)", "PROCESS_INVALID_ARGUMENT"},
      {"p.status(NaN)", "PROCESS_INVALID_ARGUMENT"},
      {"p.status(2 ** 53)", "PROCESS_INVALID_ARGUMENT"},
      {"p.status(1n)", "PROCESS_INVALID_ARGUMENT"},
      {"p.status(true)", "PROCESS_INVALID_ARGUMENT"},
      {"p.status(2 ** 53 - 1)", "PROCESS_NOT_FOUND"},
      {"p.status(h, 1)", "PROCESS_INVALID_ARGUMENT"},
      {"p.closeStdin(h, 1)", "PROCESS_INVALID_ARGUMENT"},
      {"p.write(h)", "PROCESS_INVALID_ARGUMENT"},
      {"p.write(h, new Uint8Array(65537))", "PROCESS_INVALID_ARGUMENT"},
      {"p.write(h, new Uint8ClampedArray(1))", "PROCESS_INVALID_ARGUMENT"},
      {"p.write(h, new Uint16Array(1))", "PROCESS_INVALID_ARGUMENT"},
      {"p.write(h, new DataView(new ArrayBuffer(1)))", "PROCESS_INVALID_ARGUMENT"},
      {"p.write(h, new ArrayBuffer(1))", "PROCESS_INVALID_ARGUMENT"},
      {"p.write(h, [1])", "PROCESS_INVALID_ARGUMENT"},
      {"p.write(h, new Uint8Array(0))", "0"},
      {"p.write(h, new Uint8Array(new ArrayBuffer(10), 2, 3))", "3"},
      {"p.read(h)", "PROCESS_INVALID_ARGUMENT"},
      {"p.read(h, new String('stdout'))", "PROCESS_INVALID_ARGUMENT"},
      {"p.read(h, 'stdout', 0)", "PROCESS_INVALID_ARGUMENT"},
      {"p.read(h, 'stdout', 65537)", "PROCESS_INVALID_ARGUMENT"},
      {"p.read(h, 'stdout', 1, 2)", "PROCESS_INVALID_ARGUMENT"},
      {"p.read(h, 'STDOUT')", "PROCESS_INVALID_ARGUMENT"},
      {"p.terminate(h, null)", "PROCESS_INVALID_ARGUMENT"},
      {"p.terminate(h, undefined)", "PROCESS_INVALID_ARGUMENT"},
      {"p.terminate(h, {}, {})", "PROCESS_INVALID_ARGUMENT"},
      {"p.terminate(h, {graceMs: 5001})", "PROCESS_INVALID_ARGUMENT"},
      {"typeof p.closeStdin(h)", "undefined"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.expr), c.outcome) << c.expr;
}

// A refused argument: the message is the code, then which argument and what it must be.
TEST_F(ProcessModule, ARefusedCallNamesTheArgumentAndItsShape) {
  const std::pair<const char*, const char*> cases[] = {
      {"p.spawn()", "PROCESS_INVALID_ARGUMENT: spawn({ argv, cwd, env }) was given 0 arguments"},
      {"p.status('1')", "PROCESS_INVALID_ARGUMENT: status: the handle (1st argument), the number spawn returned, must "
                        "be a whole number from 1 to 9007199254740991"},
      {"p.write(h, [1])", "PROCESS_INVALID_ARGUMENT: write: the bytes (2nd argument) must be a Uint8Array of at most "
                          "65536 bytes"},
      {"p.read(h, 'STDOUT')", "PROCESS_INVALID_ARGUMENT: read: the stream (2nd argument) must be 'stdout' or 'stderr'"},
      {"p.spawn({argv: ['ls'], cwd: '/', env: {}})",
       "PROCESS_INVALID_ARGUMENT: spawn: argv[0] and cwd must be absolute paths (a program is not looked up in PATH)"},
      {"p.spawn({argv: ['/bin/ls'], env: {}})",
       "PROCESS_INVALID_ARGUMENT: spawn: cwd, the child's working folder (an absolute path), is missing"},
      {"p.spawn({argv: ['/bin/ls'], cwd: '/', env: {}, stdoutLimit: 0})",
       "PROCESS_INVALID_ARGUMENT: spawn: stdoutLimit must be a whole number from 1 to 4194304"},
      {"p.terminate(h, {grace: 1})", "PROCESS_INVALID_ARGUMENT: terminate: an option named 'grace' does not exist (the "
                                     "options are graceMs, forceMs)"},
      {"p.terminate(h, undefined)", "PROCESS_INVALID_ARGUMENT: terminate: the options (2nd argument) must be an "
                                    "object that JSON can carry"},
  };
  // `outcome` would return the code alone, so the message is fetched here directly. A call that
  // throws nothing returns no message and fails the comparison.
  for (const auto& [expr, message] : cases)
    EXPECT_EQ(engine.run(std::string("(() => { try { ") + expr + "; } catch (e) { return e.message; } })()"), message)
        << expr;
}

// transfer() moves the memory to a new buffer and leaves `u` with length 0. The write must then
// count as an empty one and return 0, not reach for the 8 bytes that were there.
TEST_F(ProcessModule, DetachedBufferPassesOnlyAsNoBytes) {
  EXPECT_EQ(outcome("(() => { const u = new Uint8Array(8); u.buffer.transfer(); return p.write(h, u); })()"), "0");
}

TEST_F(ProcessModule, ResultsAndErrorsHaveTheirShape) {
  // The keys are compared as one joined string, so their order is checked as well as their names.
  EXPECT_EQ(engine.run("Object.keys(p.status(h)).join()"),
            "exitCode,outputDrained,pid,rootExited,stdinClosed,stdinFailed,treeExited");
  // Cat writes nothing to stderr here, so the read finds no bytes and must still return an empty
  // Uint8Array.
  EXPECT_EQ(engine.run("(() => { const r = p.read(h, 'stderr', 65536);"
                       " return Object.keys(r).join() + ' ' + (r.bytes instanceof Uint8Array) + ' ' + r.bytes.length; })()"),
            "eof,failed,bytes true 0");
  // The prototype check demands a plain Error, not a subclass. For an unknown handle the message
  // is just the code, without the explanation that refused arguments get.
  EXPECT_EQ(engine.run("(() => { try { p.close(2 ** 53 - 1); } catch (e) { return [e instanceof Error,"
                       " Object.getPrototypeOf(e) === Error.prototype, e.message, e.code].join(); } })()"),
            "true,true,PROCESS_NOT_FOUND,PROCESS_NOT_FOUND");
}

TEST_F(ProcessModule, BytesRoundTripAndTerminateDefaultsToOneSecond) {
  // The bytes 0 and 255 would be cut or changed if the data were handled as text on the way.
  EXPECT_EQ(engine.run("p.write(h, new Uint8Array([104, 105, 0, 255]))"), "4");
  std::string got;
  EXPECT_TRUE(testing_support::eventually([&] {
    // One read may return just part of the four bytes, so each poll appends to the global `acc`,
    // which lives on between runs.
    got = engine.run("(() => { globalThis.acc = (globalThis.acc ?? []).concat([...p.read(h, 'stdout').bytes]);"
                     " return acc.join(); })()");
    return got == "104,105,0,255";
  })) << got;
  // cat ends when its input does, so start one that ignores its input.
  engine.run("globalThis.s = p.spawn({argv: ['/bin/sh', '-c', 'trap \"\" TERM; sleep 100'], cwd: '/', env: {}})");
  // The clock starts before terminate, so the measured time covers the whole grace period.
  const auto start = std::chrono::steady_clock::now();
  // The second key must be `forced`, which sorts between exitCode and outputDrained. 137 is 128 +
  // 9, the usual form for a child ended by SIGKILL.
  EXPECT_EQ(engine.run("(() => { const r = p.terminate(s); return [Object.keys(r)[1], r.forced, r.exitCode].join(); })()"),
            "forced,true,137");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST_F(ProcessModule, ExportsRefuseAfterTeardown) {
  // The script still holds `p` and `h`, so the exports stay callable and must refuse by
  // themselves.
  teardown_process_module(engine.context->ctx);
  EXPECT_EQ(outcome("p.status(h)"), "PROCESS_WRONG_OWNER");
  EXPECT_EQ(outcome("p.spawn()"), "PROCESS_INVALID_ARGUMENT");  // no arguments is checked first
}

// The module as the script host installs it into the main context.
TEST(ProcessModuleInHost, ScriptRunsAChildToTheEnd) {
  script_testing::World w("process_entry.js", {.root = testing_support::source_path("tests/modules/services/js")});
  ASSERT_TRUE(w.ready);
  // closeStdin may follow the write at once, since queued input is delivered before the end. Each
  // poll reads both streams before it asks for the status, so outputDrained can become true and
  // close is called when nothing is left to read. Until then the poll sets a new 5 ms timer.
  w.eval(R"(
    globalThis.result = null;
    const h = proc.spawn({argv: ['/bin/sh', '-c', 'read line; echo "got:$line"; echo warn >&2; exit 4'],
                          cwd: '/', env: {}});
    proc.write(h, new Uint8Array([...'hello\n'].map((c) => c.charCodeAt(0))));
    proc.closeStdin(h);
    let out = '', err = '';
    const text = (bytes) => String.fromCharCode(...bytes);
    const poll = () => {
      out += text(proc.read(h, 'stdout').bytes);
      err += text(proc.read(h, 'stderr').bytes);
      const s = proc.status(h);
      if (!s.treeExited || !s.outputDrained) return setTimeout(poll, 5);
      proc.close(h);
      result = [out, err, s.exitCode].join('|');
    };
    poll();
  )");
  // The timers set by `poll` need the host's loop to run, so the test pumps it while it waits for
  // `result`.
  EXPECT_TRUE(w.pump_until([&] { return w.eval("result !== null") == "true"; }));
  EXPECT_EQ(w.eval("result"), "got:hello\n|warn\n|4");
}

}  // namespace
