#include "nodecompat/core/builtin_script.h"

#include <stdexcept>
#include <string>

#include "content/vfs.h"

// Defined by the embedded-file tables packed into this library; naming it keeps them
// linked into every program that evaluates a builtin script.
extern "C" bool nodecompat_core_vfs_linked();

namespace NodeCompat::Qjs {

qjs::Value eval_builtin_script(JSContext* ctx, const char* name) {
  if (!nodecompat_core_vfs_linked()) throw std::runtime_error("builtin scripts are not linked");
  const std::string path = std::string("resources/js/node/") + name + ".js";
  // Copied: the engine needs a NUL after the text.
  const std::string text(vfs::Vfs::GetInstance()->read(path).text());
  if (text.empty()) throw std::runtime_error("missing builtin script " + path);
  const std::string filename = std::string("<node:") + name + ">";
  return qjs::Value::checked(ctx, JS_Eval(ctx, text.c_str(), text.size(), filename.c_str(), JS_EVAL_TYPE_GLOBAL));
}

qjs::Value run_module_text(JSContext* ctx, const char* name, JSValueConst argument) {
  qjs::Value fn = eval_builtin_script(ctx, name);
  JSValueConst args[1] = {argument};
  return qjs::Value::checked(ctx, JS_Call(ctx, fn.get(), JS_UNDEFINED, 1, args));
}

}  // namespace NodeCompat::Qjs
