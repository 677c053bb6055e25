/*
 * Gives tests a script context with the Node layer installed for its lifetime, and a way to add
 * files to the embedded file system. Script failures come back as text, so a test compares one
 * string either way.
 */
#include "install_fixture.h"

#include <deque>

#include "content/vfs.h"
#include "nodecompat/install/node_compat_install.h"
#include "engine/value_to_string.h"

namespace install_testing {

NodeContext::NodeContext(const std::filesystem::path& module_root) {
  NodeCompat::Qjs::install_node_compat(context, 0, nullptr, module_root, false);
}

NodeContext::~NodeContext() { NodeCompat::Qjs::uninstall_node_compat(context); }

std::string NodeContext::run(const std::string& source) {
  try {
    return NodeCompat::Qjs::value_to_string(context->eval(source, "<test>"));
  } catch (const qjs::exception&) {
    return "throws " + NodeCompat::Qjs::value_to_string(context->getException());
  }
}

void add_vfs_files(const std::vector<std::pair<std::string, std::string>>& files) {
  // The registered entries hold raw pointers into these containers. A deque never moves existing
  // elements on push_back, so earlier pointers stay valid as later calls add more.
  static std::deque<std::string> paths;
  static std::deque<std::string> texts;
  static std::deque<std::vector<vfs::EmbeddedFile>> tables;
  std::vector<vfs::EmbeddedFile> table;
  for (const auto& [path, text] : files) {
    paths.push_back(path);
    texts.push_back(text);
    table.push_back({paths.back().c_str(), reinterpret_cast<const unsigned char*>(texts.back().data()),
                     texts.back().size(), nullptr, 0});
  }
  tables.push_back(std::move(table));
  vfs::Vfs::GetInstance()->register_entries(tables.back().data(), tables.back().size());
}

}  // namespace install_testing
