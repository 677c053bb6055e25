// qbc_compile: compiles one script module into a "SORNQBC" artifact that the host loads
// in place of the module's source.
//
//   qbc_compile <source.js> <module name> <output file>
//   qbc_compile --script <source.js> <script name> <output file>
//
// The module name is the module's key in the embedded file system (app/main.js); the
// artifact carries this build's ABI text, so a host with another engine refuses it.
// With --script the source is compiled as a global script (a builtin's embedded text)
// under the given name, which is both the artifact's name and the file name that stack
// traces show. A script's artifact keeps the line numbers of its stack traces but not
// the text of its functions: each function would otherwise carry its own copy of its
// text (a nested one again in every enclosing one), which every context reading the
// artifact pays for in memory at start; the functions' toString reads as native code.
#include <quickjs.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nodecompat/core/bytecode_artifact.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "qbc_compile: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool script = argc == 5 && std::string(argv[1]) == "--script";
  if (argc != 4 && !script) {
    return fail("usage: qbc_compile [--script] <source.js> <module or script name> <output file>");
  }
  char** args = script ? argv + 2 : argv + 1;
  std::ifstream in(args[0], std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + args[0]);
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string name = script ? std::string(args[1]) : NodeCompat::normalize_vfs_specifier(args[1]);
  const char* output = args[2];

  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  int status = 0;
  const int kind = script ? JS_EVAL_TYPE_GLOBAL : JS_EVAL_TYPE_MODULE;
  JSValue module = JS_Eval(ctx, source.c_str(), source.size(), name.c_str(), kind | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(module)) {
    JSValue error = JS_GetException(ctx);
    const char* text = JS_ToCString(ctx, error);
    status = fail(std::string("compile error: ") + (text ? text : "?"));
    JS_FreeCString(ctx, text);
    JS_FreeValue(ctx, error);
  } else {
    size_t size = 0;
    const int flags = JS_WRITE_OBJ_BYTECODE | (script ? JS_WRITE_OBJ_STRIP_SOURCE : 0);
    uint8_t* bytes = JS_WriteObject(ctx, &size, module, flags);
    JS_FreeValue(ctx, module);
    if (!bytes) {
      status = fail("cannot serialise the module");
    } else {
      const std::vector<uint8_t> payload(bytes, bytes + size);
      js_free(ctx, bytes);
      const auto artifact = NodeCompat::encode_bytecode_artifact(NodeCompat::bytecode_abi_text(), name, payload);
      std::ofstream out(output, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(artifact.data()), static_cast<std::streamsize>(artifact.size()));
      if (!out) status = fail(std::string("cannot write ") + output);
    }
  }
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
  return status;
}
