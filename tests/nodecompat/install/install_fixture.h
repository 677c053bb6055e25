#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/qjs.h"

namespace install_testing {

// A context with the whole Node layer installed, removed again before the context goes.
struct NodeContext {
  explicit NodeContext(const std::filesystem::path& module_root = {});
  ~NodeContext();
  // Runs a global script; answers its completion value as text, or "throws <text>".
  std::string run(const std::string& source);

  std::shared_ptr<qjs::Runtime> runtime = std::make_shared<qjs::Runtime>();
  std::shared_ptr<qjs::Context> context = std::make_shared<qjs::Context>(runtime);
};

// Registers (path, content) pairs in the embedded file system for the whole test
// program; the texts stay alive with it.
void add_vfs_files(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace install_testing
