/*
 * Tests the process object and the native functions beneath it, mostly by running short scripts
 * and comparing their result as text, in which an uncaught error reads "throws ...". The exit
 * tests also hold an ExitRecorder, which collects the codes that reach the exit hook, so
 * process.exit can be called without ending the test program. They follow an exit request from the
 * call through listeners and unwinding to the recorded code, and show where a worker or a context
 * that is not the owner takes another path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nodecompat/core/exit_control.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/process/process_module.h"
#include "process_fixture.h"
#include "engine/qjs.h"
#include "engine/value_to_string.h"

namespace {

using core_testing::ExitRecorder;
using process_testing::ProcessContext;

struct ChunkCase {
  const char* chunk;  // a script expression
  const char* encoding;
  std::optional<std::vector<uint8_t>> bytes;  // nullopt: the chunk TypeError
};

TEST(ProcessNatives, StdioChunksBecomeBytes) {
  // The encoding matters for strings alone: an unknown one fails for 'x' but is ignored for a
  // typed array, whose memory is taken as it lies, so 0x4241 gives 0x41, 0x42 on a little-endian
  // machine. Plain array elements wrap to a byte: 257 becomes 1 and -1 becomes 255.
  const ChunkCase cases[] = {
      {"'h\\u00e9llo'", "utf8", std::vector<uint8_t>{'h', 0xc3, 0xa9, 'l', 'l', 'o'}},
      {"'ff00'", "hex", std::vector<uint8_t>{0xff, 0x00}},
      {"'x'", "", std::vector<uint8_t>{'x'}},
      {"'x'", "UTF-16LE", std::vector<uint8_t>{'x', 0}},
      {"new Uint16Array([0x4241])", "nope", std::vector<uint8_t>{0x41, 0x42}},
      {"[1, 257, -1]", "utf8", std::vector<uint8_t>{1, 1, 255}},
      {"Buffer.from('ab')", "buffer", std::vector<uint8_t>{'a', 'b'}},
      {"'x'", "nope", std::nullopt},
      {"({})", "utf8", std::nullopt},
      {"5", "utf8", std::nullopt},
      {"new DataView(new ArrayBuffer(2))", "utf8", std::nullopt},
  };
  ProcessContext p;
  for (const ChunkCase& c : cases) {
    qjs::Value chunk = p.context->eval(c.chunk, "<chunk>");
    try {
      const auto bytes = NodeCompat::Qjs::stdio_chunk_to_bytes(p.ctx(), chunk.get(), c.encoding);
      // Also catches a chunk that should have been refused: returned bytes never equal nullopt.
      EXPECT_EQ(std::optional(bytes), c.bytes) << c.chunk;
    } catch (const qjs::exception&) {
      // A throw is right just for the cases that expect no bytes.
      EXPECT_FALSE(c.bytes) << c.chunk;
      EXPECT_EQ(NodeCompat::Qjs::value_to_string(p.context->getException()),
                "TypeError: stdio chunk must be a string, Buffer, ArrayBuffer, or TypedArray")
          << c.chunk;
    }
  }
}

struct ScriptCase {
  const char* script;
  const char* result;  // the completion value as text, or "throws <error text>"
};

TEST(ProcessNatives, DescriptorRulesAndExitRequests) {
  // Wraps a call so that its error comes back as one line of fields. join prints an undefined
  // field as nothing, so an error without code, errno and syscall ends in "||||false".
  const auto error = [](const char* call) {
    return std::string("(() => { try { ") + call + "; return 'no error'; } catch (e) { " +
           "return [e.name, e.message, e.code, e.errno, e.syscall, 'path' in e].join('|'); } })()";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {error("natives.writeFd(0, 'x')"), "Error|EINVAL: invalid argument, write|EINVAL|-22|write|false"},
      {error("natives.writeFd(3, 'x')"), "Error|EINVAL: invalid argument, write|EINVAL|-22|write|false"},
      {error("natives.readFd(1, 4)"), "Error|EINVAL: invalid argument, read|EINVAL|-22|read|false"},
      {error("natives.readFd(0, 0)"), "RangeError|stdio read size must be a positive integer||||false"},
      {error("natives.readFd(0, -5)"), "RangeError|stdio read size must be a positive integer||||false"},
      {error("natives.writeFd(2, 'x', 'nope')"),
       "TypeError|stdio chunk must be a string, Buffer, ArrayBuffer, or TypedArray||||false"},
      {error("natives.getEnv()"), "TypeError|Expected at least 1 arguments but received 0||||false"},
      {"natives.writeFd(2, '')", "null"},
      {"[natives.beginExit(3), natives.beginExit(4)].join()", "true,false"},
  };
  // All cases share this context, so the beginExit row must find no exit under way: its first call
  // is accepted and the second refused.
  ProcessContext p;
  for (const auto& [script, result] : cases) EXPECT_EQ(p.run(script), result) << script;
}

struct ExitCase {
  const char* script;  // calls process.exit, which unwinds it
  std::vector<int> codes;
  // Runs in the same context after the exit, which shows what state the request left behind.
  const char* probe;  // evaluated afterwards
  const char* result;
};

class ProcessExit : public testing::TestWithParam<ExitCase> {};

TEST_P(ProcessExit, ReachesTheExitHookAndUnwindsTheScript) {
  const ExitCase& c = GetParam();
  ExitRecorder exits;
  ProcessContext p;
  // The pushed 'script' would land in after if process.exit returned normally, and the text shows
  // that the exit unwinds as an error.
  EXPECT_EQ(p.run(std::string("globalThis.after = []; ") + c.script + "; after.push('script')"),
            "throws Error: process.exit()");
  EXPECT_EQ(exits.codes, c.codes);
  // Nothing may stand before the bar: an entry there would mean that code after the exit, or a
  // catch or finally block, had run.
  EXPECT_EQ(p.run(std::string("after.join() + '|' + (") + c.probe + ")"), std::string("|") + c.result);
  EXPECT_TRUE(NodeCompat::Qjs::is_exiting(p.ctx()));
  EXPECT_TRUE(NodeCompat::Qjs::exit_taken(p.ctx()));
}

// An explicit argument wins over process.exitCode, which is used when there is none. The string
// '12' counts as 12, and an exitCode of 'x' ends as 0. In the first case the listener sees 5, but
// its own call replaces that code, so only 9 is recorded.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessExit,
    testing::Values(
        // The inner call reaches the host and unwinds the outer one with it; the listener
        // runs once.
        ExitCase{"var log = []; process.on('exit', (c) => { log.push(c); process.exit(9); after.push('listener'); }); "
                 "process.exit(5)",
                 {9}, "log.join() + ' ' + process.exitCode", "5 9"},
        ExitCase{"process.exitCode = 4; process.exit()", {4}, "__cli_exit_code", "4"},
        ExitCase{"process.exit('12')", {12}, "process.exitCode", "12"},
        ExitCase{"process.exitCode = 'x'; process.exit()", {0}, "process.exitCode", "0"},
        // A throwing listener still lets the request through; no catch or finally runs.
        ExitCase{"process.on('exit', () => { throw new Error('listener'); }); "
                 "try { process.exit(2); } catch (e) { after.push(e.message); } finally { after.push('finally'); }",
                 {2}, "0", "0"}));

TEST(ProcessExitOwner, AContextThatIsNotTheOwnerIsRefused) {
  ExitRecorder exits;
  ProcessContext p;
  int other = 0;
  // The address of an int serves as a distinct owner value; there is no context behind it.
  ASSERT_TRUE(NodeCompat::set_exit_owner(nullptr, reinterpret_cast<JSContext*>(&other)));
  EXPECT_EQ(p.run("process.exit(1)"), "throws InternalError: process.exit is unavailable while this generation is "
                                       "preparing");
  // The owner is not tied to the context under test, so it has to be cleared here or later tests
  // would find it still set.
  EXPECT_TRUE(NodeCompat::clear_exit_owner(reinterpret_cast<JSContext*>(&other)));
  // The refusal comes before the exit starts: the hook gets no code and the context is not marked
  // as exiting.
  EXPECT_TRUE(exits.codes.empty());
  EXPECT_FALSE(NodeCompat::Qjs::is_exiting(p.ctx()));
}

TEST(ProcessWorker, ChdirIsRefusedAndExitEndsTheScript) {
  ExitRecorder exits;
  ProcessContext p;
  // Has to come before the scripts below, since the mark is what changes how chdir and exit
  // behave.
  NodeCompat::Qjs::mark_worker_context(p.ctx());
  const std::string before = p.run("process.cwd()");
  EXPECT_EQ(p.run("try { process.chdir('/'); } catch (e) { e.code + ' ' + e.message }"),
            "ERR_WORKER_UNSUPPORTED_OPERATION process.chdir() is not supported in workers");
  EXPECT_EQ(p.run("process.cwd()"), before);
  // The catch block does not run, so a worker script cannot keep going after it has asked to exit.
  EXPECT_EQ(p.run("try { process.exit(6); } catch (e) { 'caught' }"),
            "throws Error: worker requested process.exit()");
  // A worker's code is stored with its context for the host to read, and the exit hook is not
  // called.
  EXPECT_EQ(NodeCompat::Qjs::worker_exit_code(p.ctx()), 6);
  EXPECT_TRUE(exits.codes.empty());
}

TEST(ProcessModule, ArgumentsAndFactsFromTheHost) {
  ProcessContext p;
  EXPECT_EQ(p.run("JSON.stringify([process.argv, process.argv0, process.execArgv])"),
            R"([["/bin/host","script.js"],"/bin/host",[]])");
  // The path is that of the running test binary, not the "/bin/host" given as the first argument.
  EXPECT_EQ(p.run("process.execPath"), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(p.run("process.versions.quickjs"), JS_GetVersion());
  EXPECT_EQ(p.run("process.pid === " + std::to_string(getpid())), "true");
}

}  // namespace
