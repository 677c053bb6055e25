/*
 * Builds the script-facing url module from three sources: the URL classes taken from the globals,
 * two native file-URL conversions, and a builtin script that receives both the module and the
 * natives. The conversions report failure through strings, which are turned here into script
 * TypeErrors carrying a `code`. The globals must be installed before the module reads them.
 */
#include "nodecompat/data/url_module.h"

#include <stdexcept>
#include <string>

#include "nodecompat/core/builtin_script.h"
#include "nodecompat/data/byte_view.h"
#include "nodecompat/data/url_classes.h"
#include "nodecompat/data/url_file_path.h"
#include "engine/qjs.h"

// Defined by the embedded-file table packed into this library; naming it keeps the
// script texts linked into every program that builds these modules.
extern "C" bool nodecompat_data_vfs_linked();

namespace NodeCompat::Qjs {

// The message is copied to get a terminated string and passed through "%s", so a "%" in it is not
// read as a format. JS_SetPropertyStr and JS_Throw take over the values handed to them, so nothing
// is freed here. If the error object cannot be made, the engine's own pending exception is thrown
// instead.
void throw_coded_type_error(JSContext* ctx, std::string_view code, std::string_view message) {
  const std::string text(message);
  JSValue error = JS_NewTypeError(ctx, "%s", text.c_str());
  if (!JS_IsException(error)) {
    JS_SetPropertyStr(ctx, error, "code", JS_NewStringLen(ctx, code.data(), code.size()));
    JS_Throw(ctx, error);
  }
  throw qjs::exception(ctx);
}

qjs::Value build_url_module(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return {};
  // Raised as a plain std::runtime_error, not as a script exception.
  if (!nodecompat_data_vfs_linked()) throw std::runtime_error("builtin scripts are not linked");
  qjs::Context& c = *context;
  JSContext* ctx = c.ctx;
  install_url_globals(ctx);
  qjs::Value module = c.newObject();
  qjs::Value global = c.global();
  module.set("URL", global["URL"]);
  module.set("URLSearchParams", global["URLSearchParams"]);

  qjs::Value native = c.newObject();
  native.set("pathToFileURL", c.newFunction(
                                  [](qjs::Context& cx, qjs::rest<qjs::Value> args) {
                                    const std::string path = args.empty() ? "undefined" : value_text(cx.ctx, args[0].get());
                                    std::string error;
                                    std::optional<std::string> url = path_to_file_url(path, &error);
                                    if (!url) throw_coded_type_error(cx.ctx, "ERR_INVALID_ARG_VALUE", error);
                                    return *url;
                                  },
                                  "pathToFileURL", 1));
  native.set("fileURLToPath", c.newFunction(
                                  [](qjs::Context& cx, qjs::rest<qjs::Value> args) {
                                    // A missing argument reads as the text "undefined", which has
                                    // no scheme and so fails with kFileUrlPathCode.
                                    const std::string url = args.empty() ? "undefined" : value_text(cx.ctx, args[0].get());
                                    std::string error;
                                    std::string code;
                                    std::optional<std::string> path = file_url_to_path(url, &error, &code);
                                    // `code` is filled on each failure path of file_url_to_path,
                                    // and the throw does not return, so `path` holds a value
                                    // below.
                                    if (!path) throw_coded_type_error(cx.ctx, code, error);
                                    return *path;
                                  },
                                  "fileURLToPath", 1));
  qjs::Value install = eval_builtin_script(ctx, "url-helpers");
  // The arguments are borrowed for the call. Its return value is dropped, so the script's effect
  // has to be on `module` itself.
  JSValueConst args[2] = {module.get(), native.get()};
  qjs::Value::checked(ctx, JS_Call(ctx, install.get(), JS_UNDEFINED, 2, args));
  return module;
}

}  // namespace NodeCompat::Qjs
