// CommonJS and ES specifier resolution over a small fixture tree on disk: relative,
// absolute and bare names, package.json "main" chains (one of them a loop), extensions
// and index files. The first byte chooses the options; lookups are held below the tree.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_temp_dir.h"
#include "nodecompat/install/module_resolution.h"

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const fs::path& fixture_tree() {
  static const fs::path root = [] {
    const fs::path tree = plim_fuzz::temp_dir() / "tree";
    write_file(tree / "app/main.js", "");
    write_file(tree / "app/user.model.js", "");
    write_file(tree / "app/data.json", "{}");
    write_file(tree / "app/lib/index.mjs", "");
    write_file(tree / "app/lib/util.cjs", "");
    write_file(tree / "app/node_modules/pkg/package.json", R"({"main": "lib/entry"})");
    write_file(tree / "app/node_modules/pkg/lib/entry.js", "");
    write_file(tree / "app/node_modules/loop/package.json", R"({"main": "."})");
    write_file(tree / "app/node_modules/bad/package.json", R"({"main": 7})");
    write_file(tree / "app/node_modules/@scope/name/index.js", "");
    write_file(tree / "app/node_modules/addon/index.node", "");
    write_file(tree / "search/extra/index.json", "{}");
    fs::create_symlink("/etc", tree / "app/node_modules/outside");
    return tree;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& tree = fixture_tree();
  static const std::vector<fs::path> search_paths{tree / "search"};
  static const std::vector<fs::path> allowed_roots{tree};
  plim_fuzz::FuzzInput input(data, size);
  NodeCompat::ResolveOptions options;
  options.extensions_after_exact_miss = (input.take_byte() & 1) != 0;
  options.allowed_roots = &allowed_roots;
  const auto found = NodeCompat::resolve_module_file(input.rest_text(), tree / "app", search_paths, options);
  if (found && !NodeCompat::path_within_roots(found->location, allowed_roots)) __builtin_trap();
  return 0;
}
