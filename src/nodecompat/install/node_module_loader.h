#pragma once

#include <quickjs.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// CommonJS `require` of one context: builtins by name, then files from the embedded file
// system, then from disk; every loaded module cached under its identity key ("vfs://" +
// VFS path, or the absolute disk path). Only the thread that installed the context
// reaches it.
class NodeModuleLoader {
 public:
  NodeModuleLoader(std::shared_ptr<qjs::Context> context, int argc, char** argv,
                   const std::filesystem::path& module_root, bool handle_console_signals);

  // The builtin, the cached or newly loaded module's exports, or the parsed JSON value.
  // Throws std::runtime_error for the "Cannot find module" and "Cannot read module"
  // texts and qjs::exception for script failures.
  qjs::Value require(const std::string& specifier, const std::filesystem::path& base_directory);
  // The require function bound to `directory`, made once per directory.
  qjs::Value require_function(const std::filesystem::path& directory);
  // Builtin lookup with the per-loader cache and the subpath aliases.
  qjs::Value get_builtin(const std::string& name);

  void set_module_root(const std::filesystem::path& root);
  // Releases every cached value (before the loader goes away).
  void clear();

  std::shared_ptr<qjs::Context> context;
  int argc = 0;
  char** argv = nullptr;
  std::filesystem::path module_root;
  std::vector<std::filesystem::path> search_paths;  // the root and up to four ancestors
  std::unordered_map<std::string, qjs::Value> module_cache;
  std::unordered_map<std::string, qjs::Value> loading_modules;  // module objects whose body runs
  std::unordered_map<std::string, qjs::Value> builtin_cache;
  std::unordered_map<std::string, qjs::Value> require_functions;
  qjs::Value process_object;
  // Set by a verified start: the only disk folders require may load from.
  std::optional<std::vector<std::filesystem::path>> allowed_roots;
  // ES modules the host adds to the context, which an import reaches and require refuses.
  std::vector<std::string> import_only_modules;

 private:
  qjs::Value evaluate_script(const std::string& key, const std::string& source,
                             const std::filesystem::path& directory, bool in_vfs);
};

// The loader of a context on this thread; null when there is none.
NodeModuleLoader* find_module_loader(JSContext* ctx);
// Puts `loader` into this thread's registry, destroying one the context already had.
void register_module_loader(JSContext* ctx, std::unique_ptr<NodeModuleLoader> loader);
// Clears, unregisters and destroys the context's loader.
void destroy_module_loader(JSContext* ctx);

// Recomputes the loader's module root and search paths; throws std::runtime_error when
// the context has no loader.
void set_module_root(const std::shared_ptr<qjs::Context>& context, const std::filesystem::path& root);
std::filesystem::path get_module_root(const std::shared_ptr<qjs::Context>& context);
// The context's require function for `directory`.
qjs::Value make_require_for_directory(const std::shared_ptr<qjs::Context>& context,
                                      const std::filesystem::path& directory);
// The global require function (resolves from the module root at each call).
qjs::Value make_global_require(const std::shared_ptr<qjs::Context>& context);
// Hands over the allowed roots of a verified start: from then on require loads disk
// files only below them. Throws std::runtime_error when the context has no loader.
void set_allowed_module_roots(const std::shared_ptr<qjs::Context>& context,
                              std::vector<std::filesystem::path> roots);

// Names the host's own ES modules: every require of one of them, from any file, throws
// ERR_REQUIRE_ESM naming the import to use. A context without a loader has no require and
// nothing to name.
void set_import_only_modules(const std::shared_ptr<qjs::Context>& context, std::vector<std::string> names);

// The root made absolute (the unchanged path when that fails) and lexically normal; the
// current directory for an empty path.
std::filesystem::path normalize_module_root(const std::filesystem::path& root);
// The root and up to four ancestors, nearest first, without repeats.
std::vector<std::filesystem::path> module_search_paths(const std::filesystem::path& root);


}  // namespace NodeCompat::Qjs
