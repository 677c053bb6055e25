/*
 * Covers the host object that creates a script context with its runtime, hands it to the installed
 * hooks and later lets it go, and the console that writes from such a context. A test fills in the
 * options, calls create, evaluates script in host.context, and ends with release_context, another
 * create or the host's destruction. The engine hooks and the log hook are set through free
 * functions, not on a host, so they outlast it and have to be taken back.
 */
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "engine/engine_hooks.h"
#include "engine/log_channel.h"
#include "engine/native_console.h"
#include "engine/qjs_context_host.h"

namespace {

using engine_testing::js_source;
using engine_testing::LogCapture;

// Turns the result into text, so values of different types can be compared as strings. An error in
// the script leaves as a C++ exception.
std::string run(const std::shared_ptr<qjs::Context>& context, const std::string& source) {
  return context->eval(source, "<host>").toString();
}

TEST(ContextHost, LabelsAreSanitised) {
  const std::string two_byte = "\xC3\xA9";  // é
  // The limit is 96 bytes, with the dots added on top, and a cut may not split a character. With
  // 95 letters the two-byte é would end at byte 97, so it is dropped whole; with 94 it ends at
  // exactly 96 and stays. Control characters, 0x7f included, become '?'. The literal is split
  // after \x7f because the following "de" would be read as more hex digits.
  const std::pair<std::string, std::string> cases[] = {
      {"main", "main"},
      {std::string(96, 'a'), std::string(96, 'a')},
      {std::string(100, 'a'), std::string(96, 'a') + "..."},
      {std::string(95, 'a') + two_byte + "b", std::string(95, 'a') + "..."},
      {std::string(94, 'a') + two_byte + "b", std::string(94, 'a') + two_byte + "..."},
      {"tab\there\x7f" "del\n", "tab?here?del?"},
      {"worker:7", "worker:7"},
      {"", ""},
  };
  for (const auto& [label, expected] : cases) EXPECT_EQ(sanitize_context_label(label), expected) << label;
}

TEST(ContextHost, CreatesInOrderAndHandsOverToTheHooks) {
  std::vector<std::string> calls;
  EngineHooks hooks;
  hooks.install_node_compat = [&](std::shared_ptr<qjs::Context> ctx, int argc, char** argv,
                                  const std::filesystem::path& root, bool ctrl) {
    // Evaluating script inside the hook shows that the console is already in place when the hook
    // is called.
    calls.push_back("install argc=" + std::to_string(argc) + " argv0=" + argv[0] + " root=" + root.string() +
                    " ctrl=" + std::to_string(ctrl) + " console=" + run(ctx, "typeof console.warn"));
  };
  hooks.uninstall_node_compat = [&](std::shared_ptr<qjs::Context>) { calls.push_back("uninstall"); };
  set_engine_hooks(hooks);

  char arg0[] = "app", arg1[] = "--x";
  // Laid out as main receives it: argc counts two entries and a null pointer closes the array.
  char* argv[] = {arg0, arg1, nullptr};
  QjsRuntimeOptions options;
  options.argc = 2;
  options.argv = argv;
  options.module_root = "/scripts";
  options.console_ctrl_handler = true;
  options.label = "main\t";
  // Records its place in the order, which must come after the install hook.
  options.context_init_hook = [&](const std::shared_ptr<qjs::Context>&) { calls.push_back("init hook"); };

  QjsContextHost host;
  EXPECT_EQ(host.label, "nodecompat");
  ASSERT_TRUE(host.create(options));
  // The trailing tab shows that create stores the label in its sanitised form.
  EXPECT_EQ(host.label, "main?");
  EXPECT_TRUE(host.std_handlers);
  EXPECT_EQ(run(host.context, "scriptArgs.join(' ') + ' ' + typeof print"), "app --x function");
  EXPECT_EQ(calls, (std::vector<std::string>{"install argc=2 argv0=app root=/scripts ctrl=1 console=function",
                                             "init hook"}));
  const uint64_t first = host.generation;
  // Weak on purpose: a strong pointer here would itself keep the first context alive past the
  // second creation.
  std::weak_ptr<qjs::Context> first_context = host.context;
  // With node_compat off the install hook is not called, so the list ends in "uninstall" from the
  // old context and then "init hook" from the new one.
  options.node_compat = false;
  ASSERT_TRUE(host.create(options));
  EXPECT_GT(host.generation, first);
  EXPECT_TRUE(first_context.expired());
  EXPECT_EQ(calls.back(), "init hook");
  EXPECT_EQ(calls[calls.size() - 2], "uninstall") << "a new creation releases the old context first";
  host.release_context();
  // Release puts the generation back to 0, so a caller that needs the number must copy it
  // beforehand.
  EXPECT_EQ(host.generation, 0u);
  EXPECT_EQ(host.context, nullptr);
  EXPECT_EQ(host.runtime, nullptr);
  // The last entry was "init hook" before the release, so this one is new: the uninstall hook is
  // called even for a context created with node_compat off.
  EXPECT_EQ(calls.back(), "uninstall");
  // The hooks refer to the local list, so they are replaced before it goes out of scope.
  set_engine_hooks(EngineHooks{});
}

TEST(ContextHost, StandardModulesAreImportable) {
  QjsContextHost host;
  QjsRuntimeOptions options;
  options.node_compat = false;
  ASSERT_TRUE(host.create(options));
  // The result goes on globalThis because names local to a module cannot be seen by the script
  // evaluated later. The pending jobs are run first so that the module has finished by then.
  qjs::Value promise = host.context->eval(
      "import * as std from 'std'; import * as os from 'os'; import * as bjson from 'bjson';"
      "globalThis.kinds = [typeof std.printf, typeof os.platform, typeof bjson.write].join();",
      "<std>", JS_EVAL_TYPE_MODULE);
  while (JS_IsJobPending(host.runtime->rt)) JS_ExecutePendingJob(host.runtime->rt, nullptr);
  EXPECT_EQ(run(host.context, "kinds"), "function,string,function");
}

TEST(ContextHost, EmptyRuntimeFromTheProviderFailsTheCreation) {
  QjsContextHost host;
  QjsRuntimeOptions options;
  options.label = "worker:3";
  options.runtime_provider = [] { return std::shared_ptr<qjs::Runtime>(); };
  EXPECT_FALSE(host.create(options));
  EXPECT_EQ(host.context, nullptr);
  // A failed creation still leaves its generation and label on the host; only the context stays
  // null.
  EXPECT_GT(host.generation, 0u);
  EXPECT_EQ(host.label, "worker:3");
}

TEST(ContextHost, RetainedContextIsReportedOnce) {
  LogCapture log;
  QjsContextHost host;
  QjsRuntimeOptions options;
  options.node_compat = false;
  options.label = "retained";
  ASSERT_TRUE(host.create(options));
  // Thirteen names, one more than the report lists, so the last is only counted, as "(+1)".
  static const char* const names[] = {"m0", "m1", "m2", "m3", "m4", "m5", "m6",
                                      "m7", "m8", "m9", "m10", "m11", "m\x01z"};
  for (const char* name : names) host.context->addModule(name).add("a", host.context->newValue(1));
  // A second export on the last module brings the total to 14 for 13 modules, so the report has to
  // count exports and not modules.
  host.context->modules.back().add("b", host.context->newValue(2));

  // The generation and the raw handle are read now because the release clears them from the host,
  // and the expected text needs both.
  const uint64_t generation = host.generation;
  // Two more owners besides the host, which is why the report says remaining_owners=2 once the
  // host has let go.
  std::shared_ptr<qjs::Context> owner1 = host.context, owner2 = host.context;
  const JSContext* handle = host.context->ctx;
  // Drops whatever creation logged, so that the count of one below covers the release alone.
  log.lines.clear();
  host.release_context();
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, NodeCompat::Qjs::kLogError);
  char pointer[32];
  std::snprintf(pointer, sizeof pointer, "%p", static_cast<const void*>(handle));
  EXPECT_EQ(log.lines[0].second,
            "[QjsLifetime] ContextRetained generation=" + std::to_string(generation) + " label=retained context=" +
                pointer +
                " remaining_owners=2 modules=[m0,m1,m2,m3,m4,m5,m6,m7,m8,m9,m10,m11,...(+1)] exports=14; possible "
                "strong capture or unreleased owner; not proof of a cycle; runtime kept alive");
  EXPECT_EQ(run(owner1, "1 + 1"), "2") << "still usable by its other owners";

  // Without other owners nothing is reported.
  ASSERT_TRUE(host.create(options));
  log.lines.clear();
  host.release_context();
  EXPECT_TRUE(log.lines.empty());
}

TEST(NativeConsole, JoinsArgumentsAndMapsLevels) {
  LogCapture log;
  QjsContextHost host;
  QjsRuntimeOptions options;
  options.node_compat = false;
  ASSERT_TRUE(host.create(options));
  log.lines.clear();
  EXPECT_EQ(run(host.context, js_source("console_lines.js")), "done");
  // Pairs of level and text in call order. The whole list is compared, so a missing, extra or
  // reordered line fails as well.
  const std::vector<std::pair<int, std::string>> expected = {
      {1, "a b"}, {1, "x"}, {1, "1 null undefined"}, {2, "w 1,2"}, {3, "TypeError: bad"}, {0, ""}, {1, "tab\there"},
  };
  EXPECT_EQ(log.lines, expected);
  EXPECT_FALSE(JS_HasException(host.context->ctx)) << "the skipped argument's exception is dropped";
}

TEST(NativeConsole, FallbackSplitsStandardStreams) {
  // No LogCapture is made here, so the lines go to the process streams instead of a hook.
  QjsContextHost host;
  QjsRuntimeOptions options;
  options.node_compat = false;
  ASSERT_TRUE(host.create(options));
  const std::pair<const char*, bool> cases[] = {
      {"log", false}, {"info", false}, {"debug", false}, {"warn", true}, {"error", true}};
  for (const auto& [method, to_stderr] : cases) {
    // Both streams are captured for each method, so a line sent to the wrong one is noticed. Each
    // capture is closed before the next round, since gtest allows one per stream at a time.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run(host.context, std::string("console.") + method + "('line', 1)");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(to_stderr ? err : out, "line 1\n") << method;
    EXPECT_EQ(to_stderr ? out : err, "") << method;
  }
}

}  // namespace
