#pragma once

#include <quickjs.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

using PathList = std::vector<std::filesystem::path>;

// What workers need of the module loaders above this layer. The Node layer's installer
// fills it once at start-up, before any worker starts; an empty field answers "none".
struct WorkerLoaderServices {
  // The ES facade of a builtin (name without "node:").
  std::optional<std::string> (*builtin_es_facade)(const std::shared_ptr<qjs::Context>& context,
                                                  const std::string& name) = nullptr;
  // The ES facade of what the context's global require returns for the specifier.
  std::optional<std::string> (*commonjs_es_facade)(const std::shared_ptr<qjs::Context>& context,
                                                   const std::string& specifier) = nullptr;
  // A bare, relative or absolute specifier found on disk (node_modules walk included),
  // only below `allowed` when that is given.
  std::optional<std::filesystem::path> (*resolve_module_file)(const std::string& specifier,
                                                              const std::filesystem::path& base,
                                                              const PathList& search_roots,
                                                              const PathList* allowed) = nullptr;
  // The context's module root; empty when it has none.
  std::filesystem::path (*module_root)(const std::shared_ptr<qjs::Context>& context) = nullptr;
  // The folders a verified start confines the context's code to; none when unrestricted.
  std::optional<PathList> (*allowed_roots)(JSContext* ctx) = nullptr;
  void (*set_allowed_roots)(const std::shared_ptr<qjs::Context>& context, PathList roots) = nullptr;
};

// Whether code may be read from `path` under a verified start's folders (always, when
// there are none); a path that cannot be made real is not allowed.
bool code_path_allowed(const std::filesystem::path& path, const std::optional<PathList>& allowed_roots);

void set_worker_loader_services(const WorkerLoaderServices& services);
const WorkerLoaderServices& worker_loader_services();

}  // namespace NodeCompat::Qjs
