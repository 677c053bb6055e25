/*
 * Checks how spawn options written in script turn into a SpawnRequest, and how that request is
 * then adapted, without starting a process. The option tests evaluate a literal in a QuickJS
 * context and pass it to parse_spawn_options, which edits the request it is given, so values set
 * beforehand act as defaults. The remaining tests fill a SpawnRequest by hand and apply the shell
 * rewrite or the PowerShell check to it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../core/core_fixture.h"
#include "nodecompat/process/child_process_request.h"

namespace {

using NodeCompat::Qjs::SpawnRequest;
using NodeCompat::Qjs::parse_spawn_options;

SpawnRequest parse(core_testing::CoreContext& c, const std::string& options, SpawnRequest request = {}) {
  // The parentheses make a text such as {shell: 1} parse as an object literal; at the start of a
  // script the brace would open a block.
  qjs::Value value = c.context->eval("(" + options + ")", "<options>");
  parse_spawn_options(c.ctx(), value.get(), request, true);
  return request;
}

TEST(ChildProcessRequest, StdioForms) {
  // Each descriptor in turn: p pipe, i inherit, n ignore (the null device).
  struct Case {
    // A missing or null entry becomes a pipe, and entries past the third are not kept: ['inherit',
    // null, 'ignore', 'inherit'] gives "ipn".
    const char* stdio;
    const char* kinds;
  } cases[] = {
      {"'inherit'", "iii"},
      {"'ignore'", "nnn"},
      {"'pipe'", "ppp"},
      {"['inherit', 'inherit', 'inherit']", "iii"},
      {"['ignore', 'pipe', 'pipe']", "npp"},
      {"['pipe', 'ignore']", "pnp"},
      {"['pipe', 'pipe', 'inherit']", "ppi"},
      {"['pipe', 'pipe', 'ignore']", "ppn"},
      {"['inherit', null, 'ignore', 'inherit']", "ipn"},
  };
  core_testing::CoreContext c;
  for (const Case& k : cases) {
    const SpawnRequest r = parse(c, std::string("{stdio: ") + k.stdio + "}");
    std::string kinds;
    for (ChildProcess::StdioKind kind : r.options.stdio) {
      kinds += kind == ChildProcess::StdioKind::Pipe ? 'p' : kind == ChildProcess::StdioKind::Inherit ? 'i' : 'n';
    }
    EXPECT_EQ(kinds, k.kinds) << k.stdio;
  }
}

TEST(ChildProcessRequest, NumbersEnvironmentAndShell) {
  core_testing::CoreContext c;
  SpawnRequest exec;
  // Stands for a caller's default, which a zero or negative maxBuffer leaves in place.
  exec.options.maxBuffer = 1048576;
  EXPECT_EQ(parse(c, "{maxBuffer: 0}", exec).options.maxBuffer, 1048576u);
  EXPECT_EQ(parse(c, "{maxBuffer: -5}", exec).options.maxBuffer, 1048576u);
  // Fractions are cut off, not rounded: 10.7 gives 10.
  EXPECT_EQ(parse(c, "{maxBuffer: 10.7}").options.maxBuffer, 10u);
  // No limit, and a count past 32 bits, rather than the wrapped value or the default.
  EXPECT_EQ(parse(c, "{maxBuffer: Infinity}", exec).options.maxBuffer, UINT64_MAX);
  EXPECT_EQ(parse(c, "{maxBuffer: 5e9}", exec).options.maxBuffer, 5000000000u);
  // Text that is no number gives 0, while a negative timeout is passed on unchanged, unlike a
  // negative maxBuffer.
  EXPECT_EQ(parse(c, "{timeout: 'soon'}").options.timeout, 0);
  EXPECT_EQ(parse(c, "{timeout: -3}").options.timeout, -3);

  // Values are turned into strings, so A becomes "1", whereas a cwd that is not a string is
  // ignored.
  const SpawnRequest env = parse(c, "{env: {A: 1, B: undefined, C: 'x'}, cwd: 5}");
  ASSERT_TRUE(env.options.env);
  // An undefined value leaves the variable out.
  EXPECT_EQ(*env.options.env, (std::unordered_map<std::string, std::string>{{"A", "1"}, {"C", "x"}}));
  EXPECT_TRUE(env.options.cwd.empty());
  const SpawnRequest empty = parse(c, "{env: {}}");
  ASSERT_TRUE(empty.options.env);  // an empty environment, not the host's
  EXPECT_TRUE(empty.options.env->empty());
  EXPECT_FALSE(parse(c, "{}").options.env);

  EXPECT_TRUE(parse(c, "{shell: 1}").shell);
  // A string both turns the shell on and names the program to use; the 1 above just turns it on.
  const SpawnRequest named = parse(c, "{shell: '/bin/bash'}");
  EXPECT_TRUE(named.shell);
  EXPECT_EQ(named.shellPath, "/bin/bash");

  // Reading an option can run script code, and an error thrown there must come out of the parser.
  qjs::Value throwing = c.context->eval("({get cwd() { throw new Error('boom'); }})", "<options>");
  SpawnRequest r;
  EXPECT_THROW(parse_spawn_options(c.ctx(), throwing.get(), r, true), qjs::exception);
  // The script error is still pending on the context after the C++ exception; this takes it off
  // and frees it.
  JS_FreeValue(c.ctx(), JS_GetException(c.ctx()));
}

TEST(ChildProcessRequest, ShellRewriteQuotesArgumentsForTheShell) {
  struct Case {
    const char* file;
    std::vector<std::string> args;
    const char* command;
  } cases[] = {
      {"ls -l", {}, "ls -l"},  // the file is shell text itself
      {"my prog", {"a b", "", "x"}, "my prog 'a b'  x"},
      {"echo", {"$(touch x) y", "it's here", "say \"hi\"", "$HOME"}, "echo '$(touch x) y' 'it'\\''s here' 'say \"hi\"' $HOME"},
      {"echo", {"tab\there", "`id` z"}, "echo 'tab\there' '`id` z'"},
  };
  for (const Case& k : cases) {
    SpawnRequest r;
    r.file = k.file;
    r.args = k.args;
    // In these cases the arguments that get single quotes are those holding a space or tab; $HOME
    // has neither and goes in bare. A single quote inside quoted text closes the quotes, adds an
    // escaped one and opens them again: it's here becomes 'it'\''s here'.
    NodeCompat::Qjs::apply_shell(r);
    EXPECT_EQ(r.file, "/bin/sh");
    EXPECT_EQ(r.args, (std::vector<std::string>{"-c", k.command}));
  }
  SpawnRequest line;
  line.file = "a \"b\"";
  line.args = {"ignored"};
  // With this flag the file already is the whole command line, so it is passed on untouched and
  // the arguments are dropped.
  line.shellCommandLine = true;
  line.shellPath = "/bin/bash";
  NodeCompat::Qjs::apply_shell(line);
  EXPECT_EQ(line.file, "/bin/bash");
  EXPECT_EQ(line.args, (std::vector<std::string>{"-c", "a \"b\""}));
}

TEST(ChildProcessRequest, PowershellCommandCallsGetNoStdinPipe) {
  struct Case {
    const char* file;
    std::vector<std::string> args;
    // True needs a program whose base name is powershell in any case, with or without .exe, and a
    // -Command followed by real text. A lone "-" or nothing after -Command, or a -NoExit before
    // it, makes it false, and pwsh does not match.
    bool holds;
  } cases[] = {
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\PowerShell.EXE", {"-Command", "Get-Date"}, true},
      {"/usr/bin/powershell", {"-NoProfile", "-COMMAND", "x"}, true},
      {"powershell", {"-NoExit", "-Command", "x"}, false},
      {"powershell", {"-Command", "-"}, false},
      {"powershell", {"-Command"}, false},
      {"pwsh", {"-Command", "x"}, false},
      {"powershell", {}, false},
  };
  for (const Case& k : cases) {
    SpawnRequest r;
    r.file = k.file;
    r.args = k.args;
    EXPECT_EQ(NodeCompat::Qjs::is_powershell_command_call(r), k.holds) << k.file;
  }
  SpawnRequest bad;
  bad.file = "\xff";
  bad.args = {"-Command", "x"};
  // A file name that is not valid UTF-8 raises an error instead of counting as no match.
  EXPECT_THROW(NodeCompat::Qjs::is_powershell_command_call(bad), std::runtime_error);
  std::string text = "MiXeD-Case";
  EXPECT_EQ(NodeCompat::to_lower_ascii(text), "mixed-case");
}

}  // namespace
