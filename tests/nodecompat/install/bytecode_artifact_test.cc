/*
 * Checks how compiled QuickJS bytecode is wrapped, named and validated, from hand-made artifacts
 * up to the compiler's real output. The first tests encode an artifact in memory, damage or
 * mislabel it, and compare the validator's exact failure text. The later ones run the compiler as
 * a child process or read artifacts embedded in the program, and validate them against the running
 * engine. For the compiler's output they also load the payload into a fresh context to see that it
 * executes.
 */
#include "nodecompat/core/bytecode_artifact.h"

#include <gtest/gtest.h>
#include <quickjs.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "content/vfs.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

// The embedded-file tables of the libraries whose builtin scripts are compiled.
extern "C" bool nodecompat_core_vfs_linked();
extern "C" bool nodecompat_process_vfs_linked();

namespace {

using NodeCompat::bytecode_abi_text;
using NodeCompat::encode_bytecode_artifact;
using NodeCompat::validate_bytecode_artifact;

// Comes from the engine linked into this test, so the expected texts that contain it follow the
// engine.
const std::string kRuntime = JS_GetVersion();

// Turns the validator's outcome into a string so that a whole table can be compared: a normal
// return becomes "ok", a runtime_error becomes its message. Other exception types pass through and
// fail the test.
std::string reason(const std::vector<uint8_t>& bytes, const std::string& requested = "app/main.js",
                   const std::string& expected_abi = bytecode_abi_text()) {
  try {
    validate_bytecode_artifact(bytes.data(), bytes.size(), expected_abi, requested, kRuntime);
    return "ok";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// Writes the low byte first, so value 2 at offset 8 is stored as 02 00. The vector is taken by
// value, which leaves the caller's artifact intact for the next row.
std::vector<uint8_t> with_u16(std::vector<uint8_t> bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
  return bytes;
}

TEST(BytecodeArtifact, ReasonTable) {
  const std::string abi = bytecode_abi_text();
  const auto good = encode_bytecode_artifact(abi, "app/main.js", {1, 2, 3});
  auto longer = good;
  longer.push_back(0);
  auto bad_magic = good;
  bad_magic[0] = 'X';
  const std::string prefix = "SORNQBC validation failed: ";
  struct Case {
    std::vector<uint8_t> bytes;
    std::string requested;
    std::string expected;
  };
  const Case cases[] = {
      {good, "app/main.js", "ok"},
      {good, "vfs://\\app\\main.js", "ok"},
      {good, "./app/main.js", prefix + "logical module mismatch: artifact='app/main.js' requested='./app/main.js'"},
      {std::vector<uint8_t>(good.begin(), good.begin() + 27), "app/main.js", prefix + "truncated header"},
      {bad_magic, "app/main.js", prefix + "bad magic"},
      {with_u16(good, 8, 2), "app/main.js", prefix + "unsupported format version 2"},
      {with_u16(good, 10, 0), "app/main.js", prefix + "unsupported flags 0"},
      {longer, "app/main.js", prefix + "length mismatch"},
      {std::vector<uint8_t>(good.begin(), good.end() - 1), "app/main.js", prefix + "length mismatch"},
      {encode_bytecode_artifact("", "", {}), "", prefix + "ABI mismatch: artifact='' runtime='" + abi + "'"},
      {encode_bytecode_artifact(abi, "app/main.js", {}), "app/main.js", prefix + "empty bytecode payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(c.bytes, c.requested), c.expected) << c.expected;
  EXPECT_EQ(reason(good, "app/main.js", ""), prefix + "ABI mismatch: artifact='" + abi + "' runtime=''");
  // Another engine build: the same text shape with another runtime token.
  const std::string other = "engine=quickjs-ng;runtime=0.18.0;target=x86_64-linux;";
  // The expected ABI equals the artifact's here, so that comparison passes and the separate
  // runtime argument causes the rejection. This needs a linked engine whose version differs from
  // 0.18.0.
  EXPECT_EQ(reason(encode_bytecode_artifact(other, "app/main.js", {1}), "app/main.js", other),
            prefix + "QuickJS runtime mismatch: " + kRuntime);
  EXPECT_THROW(validate_bytecode_artifact(nullptr, 0, abi, "x", kRuntime), std::runtime_error);
}

TEST(BytecodeArtifact, PathRules) {
  // A .js or .mjs name just gains .qbc, while a name with no extension or with .ts first gains
  // .js, so lib/x.ts becomes lib/x.ts.js.qbc.
  EXPECT_EQ(NodeCompat::bytecode_artifact_path("app/main.js"), "app/main.js.qbc");
  EXPECT_EQ(NodeCompat::bytecode_artifact_path("app/main"), "app/main.js.qbc");
  EXPECT_EQ(NodeCompat::bytecode_artifact_path("lib/x.mjs"), "lib/x.mjs.qbc");
  EXPECT_EQ(NodeCompat::bytecode_artifact_path("vfs:///lib/x.ts"), "lib/x.ts.js.qbc");
  // Backslashes are turned and the prefix is dropped, but the .. segment is not collapsed.
  EXPECT_EQ(NodeCompat::normalize_vfs_specifier("vfs:\\a\\..\\b"), "a/../b");
  EXPECT_EQ(bytecode_abi_text(), "engine=quickjs-ng;runtime=" + kRuntime + ";target=x86_64-linux;");
}

TEST(BytecodeArtifact, CompilerOutputLoadsAsAModule) {
  testing_support::TempDir dir;
  const auto source = dir.write("main.js", "export const answer = 6 * 7;\n");
  const auto output = dir / "main.js.qbc";
  const auto run = testing_support::run_process({testing_support::build_path("tools/qbc_compile/qbc_compile"), source.string(), "app/main.js", output.string()});
  // Stops on a failed compile, since the steps below need its output file.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::ifstream in(output, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto artifact = validate_bytecode_artifact(bytes.data(), bytes.size(), bytecode_abi_text(),
                                                   "vfs://app/main.js", kRuntime);
  EXPECT_EQ(artifact.module_name, "app/main.js");

  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  JSValue module = JS_ReadObject(ctx, artifact.payload.data(), artifact.payload.size(), JS_READ_OBJ_BYTECODE);
  EXPECT_EQ(JS_VALUE_GET_TAG(module), JS_TAG_MODULE);
  // JS_EvalFunction consumes the module value, so just the result is left to free.
  JSValue result = JS_EvalFunction(ctx, module);
  EXPECT_FALSE(JS_IsException(result));
  JS_FreeValue(ctx, result);
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
}

// The builtins' embedded scripts come with artifacts of this build, named as their stack
// frames are, and stored uncompressed; a context reads them instead of parsing the text.
TEST(BytecodeArtifact, EveryBuiltinScriptIsPackedCompiled) {
  ASSERT_TRUE(nodecompat_core_vfs_linked() && nodecompat_process_vfs_linked());
  for (const char* name : {"assert", "console", "events", "module", "path", "process", "stream", "stream/consumers",
                           "stream/web", "timers/promises", "util/types"}) {
    // A name such as stream/web maps to resources/js/node/stream/web.js.qbc, and the artifact
    // inside must carry the name <node:stream/web>.
    const std::string path = std::string("resources/js/node/") + name + ".js.qbc";
    const vfs::View bytes = vfs::Vfs::GetInstance()->read(path);
    ASSERT_FALSE(bytes.empty()) << path;
    EXPECT_NE(std::string(bytes.text().substr(0, 4)), "VFSZ") << path;
    EXPECT_EQ(reason(std::vector<uint8_t>(bytes.data, bytes.data + bytes.size), std::string("<node:") + name + ">"), "ok")
        << path;
  }
}

// A script's artifact keeps its name and line numbers for stack traces but not the text
// of its functions, which every context reading it would otherwise hold in memory.
TEST(BytecodeArtifact, CompilerOutputOfAScriptKeepsItsNameAndCompletionValue) {
  testing_support::TempDir dir;
  const auto source = dir.write("b.js", "(function () { return new Error('x').stack; })\n");
  const auto output = dir / "b.js.qbc";
  const auto run = testing_support::run_process(
      {testing_support::build_path("tools/qbc_compile/qbc_compile"), "--script", source.string(), "<node:b>", output.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::ifstream in(output, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto artifact = validate_bytecode_artifact(bytes.data(), bytes.size(), bytecode_abi_text(), "<node:b>", kRuntime);
  // The payload is searched as raw bytes, so retained function source would show up as this
  // literal run of characters.
  const std::string payload(artifact.payload.begin(), artifact.payload.end());
  EXPECT_EQ(payload.find("new Error('x')"), std::string::npos);

  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  // The completion value of the script is the parenthesised function, so evaluating it yields
  // something callable. JS_EvalFunction takes over the object that JS_ReadObject returns, which is
  // why that object has no free of its own.
  JSValue fn = JS_EvalFunction(ctx, JS_ReadObject(ctx, artifact.payload.data(), artifact.payload.size(),
                                                  JS_READ_OBJ_BYTECODE));
  ASSERT_TRUE(JS_IsFunction(ctx, fn));
  JSValue stack = JS_Call(ctx, fn, JS_UNDEFINED, 0, nullptr);
  const char* text = JS_ToCString(ctx, stack);
  EXPECT_NE(std::string(text ? text : "").find("<node:b>:1"), std::string::npos) << (text ? text : "");
  JS_FreeCString(ctx, text);
  JS_FreeValue(ctx, stack);
  JS_FreeValue(ctx, fn);
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
}

}  // namespace
