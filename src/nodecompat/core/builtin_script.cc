#include "nodecompat/core/builtin_script.h"

#include <stdexcept>
#include <string>

#include "content/vfs.h"
#include "nodecompat/core/bytecode_artifact.h"

// Defined by the embedded-file tables packed into this library; naming it keeps them
// linked into every program that evaluates a builtin script.
extern "C" bool nodecompat_core_vfs_linked();

namespace NodeCompat::Qjs {

namespace {

// The script's function from the bytecode compiled at build time, or undefined when
// there is none that this engine accepts (the source is parsed instead). Every context
// runs the builtins, and reading bytecode costs a fraction of parsing the text.
JSValue read_compiled_script(JSContext* ctx, const std::string& path, const std::string& filename) {
  const vfs::View bytes = vfs::Vfs::GetInstance()->read(path + ".qbc");
  if (bytes.empty()) return JS_UNDEFINED;
  BytecodeArtifactView artifact;
  try {
    artifact = check_bytecode_artifact(bytes.data, bytes.size, bytecode_abi_text(), filename, JS_GetVersion());
  } catch (const std::runtime_error&) {
    return JS_UNDEFINED;
  }
  // Read where it lies: a copy of the payload would cost as much memory again.
  return JS_ReadObject(ctx, artifact.payload, artifact.payload_size, JS_READ_OBJ_BYTECODE);
}

}  // namespace

qjs::Value eval_builtin_script(JSContext* ctx, const char* name) {
  if (!nodecompat_core_vfs_linked()) throw std::runtime_error("builtin scripts are not linked");
  return eval_embedded_script(ctx, std::string("resources/js/node/") + name + ".js", std::string("<node:") + name + ">");
}

qjs::Value eval_embedded_script(JSContext* ctx, const std::string& path, const std::string& filename) {
  JSValue compiled = read_compiled_script(ctx, path, filename);
  if (JS_IsException(compiled)) throw qjs::exception(ctx);
  if (!JS_IsUndefined(compiled)) return qjs::Value::checked(ctx, JS_EvalFunction(ctx, compiled));
  // Copied: the engine needs a NUL after the text.
  const std::string text(vfs::Vfs::GetInstance()->read(path).text());
  if (text.empty()) throw std::runtime_error("missing builtin script " + path);
  return qjs::Value::checked(ctx, JS_Eval(ctx, text.c_str(), text.size(), filename.c_str(), JS_EVAL_TYPE_GLOBAL));
}

qjs::Value run_module_text(JSContext* ctx, const char* name, JSValueConst argument) {
  qjs::Value fn = eval_builtin_script(ctx, name);
  qjs::Value fifo = fifo_class(ctx);
  JSValueConst args[2] = {argument, fifo.get()};
  return qjs::Value::checked(ctx, JS_Call(ctx, fn.get(), JS_UNDEFINED, 2, args));
}

qjs::Value fifo_class(JSContext* ctx) { return eval_builtin_script(ctx, "fifo"); }

}  // namespace NodeCompat::Qjs
