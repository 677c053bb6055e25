/*
 * Builds the native half of the `module` builtin and passes it to the builtin's script text
 * through run_module_text, whose result the caller receives. The list of names is computed once
 * per process and shared, while the object around it is new on every call. createRequire reduces a
 * path or file URL to a directory and asks the context's module loader for the require function of
 * that directory, so a loader must be registered by the time a script calls it.
 */
#include "nodecompat/install/module_builtin.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nodecompat/core/builtin_script.h"
#include "nodecompat/core/module_specifiers.h"
#include "nodecompat/data/url_file_path.h"
#include "nodecompat/install/builtin_registry.h"
#include "nodecompat/install/node_module_loader.h"
#include "engine/qjs.h"
#include "engine/value_to_string.h"

namespace NodeCompat::Qjs {

namespace {

constexpr const char* kNeedsAbsolute = "createRequire() requires an absolute filename or file URL";

}  // namespace

const std::vector<std::string>& listed_builtin_modules() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (std::string_view name : builtin_module_names()) {
      if (!is_internal_builtin(name)) out.emplace_back(name);
    }
    return out;
  }();
  return names;
}

qjs::Value build_module_module(const std::shared_ptr<qjs::Context>& context) {
  qjs::Context& c = *context;
  qjs::Value native = c.newObject();
  native.set("builtinModules", listed_builtin_modules());
  native.set("isBuiltin", c.newFunction(
                              [](qjs::Value name) { return is_builtin_module_name(strip_node_prefix(value_to_string(name))); },
                              "isBuiltin", 1));
  // The function created below lives inside the context, so a shared_ptr captured in it would keep
  // the context alive through itself. Once the context is gone, lock() gives null and
  // make_require_for_directory throws.
  std::weak_ptr<qjs::Context> weak = context;
  native.set("createRequire", c.newFunction(
                                  [weak](qjs::Value filename) -> qjs::Value {
                                    std::string text = value_to_string(filename);
                                    if (text.empty()) throw std::runtime_error(kNeedsAbsolute);
                                    if (text.size() > 4 && text.starts_with("file:")) {
                                      std::string error;
                                      std::optional<std::string> path = file_url_to_path(text, &error);
                                      // A NUL would cut the path short in every file-system call.
                                      if (path && path->find('\0') != std::string::npos) {
                                        path.reset();
                                        error = "Path must not contain NUL bytes";
                                      }
                                      if (!path) throw std::runtime_error("createRequire() invalid file URL: " + error);
                                      text = std::move(*path);
                                    }
                                    const std::filesystem::path p(text);
                                    // Runs after the URL branch as well, so a plain path and a
                                    // decoded URL must both be absolute.
                                    if (!p.is_absolute()) throw std::runtime_error(kNeedsAbsolute);
                                    // "/a/b.js" gives "/a", while "/a/b/" has no filename part and
                                    // stands for the directory itself. The disk is not consulted,
                                    // so the named file need not exist.
                                    const std::filesystem::path dir = p.has_filename() ? p.parent_path() : p;
                                    return make_require_for_directory(weak.lock(), dir);
                                  },
                                  "createRequire", 1));
  native.set("_cache", c.newObject());
  native.set("globalPaths", qjs::Value::checked(c.ctx, JS_NewArray(c.ctx)));
  return run_module_text(c.ctx, "module", native.get());
}

}  // namespace NodeCompat::Qjs
