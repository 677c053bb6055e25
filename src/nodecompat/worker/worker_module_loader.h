#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context.h"

namespace NodeCompat::Qjs {

// The ES module loader of a worker context: worker_threads itself, the other builtins,
// the embedded file system ("vfs://" and "vfs:"), disk files beside the worker's base
// directory (".js" and ".mjs" probed) and CommonJS packages from node_modules, wrapped
// as ES modules. It never throws for a missing module: it logs and answers empty.
class WorkerModuleLoader {
 public:
  // `base_dir` as the worker was configured (empty for the current directory).
  // `allowed_roots`, when given, are the only disk folders code may come from.
  WorkerModuleLoader(const std::string& base_dir, std::shared_ptr<qjs::Context> context,
                     std::optional<std::vector<std::filesystem::path>> allowed_roots = std::nullopt);

  qjs::Context::ModuleData resolveModule(std::string_view spec) const;
  std::optional<std::string> readEntry(const std::string& entry, std::string& resolved) const;
  std::optional<std::string> readModuleFile(const std::filesystem::path& path, std::string& resolved) const;

  static std::optional<std::string> readVfsModule(std::string_view text, std::string& resolved);
  static std::string joinVfsPath(std::string_view base, std::string_view spec);
  static std::string stripVfsPrefix(std::string_view text);
  static std::optional<std::filesystem::path> resolvePathSpecifier(const std::string& spec,
                                                                    const std::filesystem::path& base);
  static std::string buildWorkerThreadsFacade();

  std::filesystem::path base_path;
  std::string base_text;
  bool in_vfs = false;
  std::vector<std::filesystem::path> search_roots;
  std::string facade_text;
  std::weak_ptr<qjs::Context> context;  // the loader lives in the context it serves
  std::optional<std::vector<std::filesystem::path>> allowed_roots;

 private:
  std::optional<std::string> read_disk(const std::filesystem::path& path) const;
};

}  // namespace NodeCompat::Qjs
