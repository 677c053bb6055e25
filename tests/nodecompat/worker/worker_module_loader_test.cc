// The worker's module loader as one table: specifier and base directory in, the name the
// module is known by out (empty: not found).
#include "nodecompat/worker/worker_module_loader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "content/vfs.h"
#include "nodecompat/install/node_module_loader.h"
#include "nodecompat/worker/worker_context_state.h"
#include "worker_fixture.h"

namespace {

namespace fs = std::filesystem;
using NodeCompat::Qjs::WorkerModuleLoader;

constexpr unsigned char kText[] = "export default 1;";

// sizeof - 1 leaves the terminating NUL out of each length. SetUp calls this before each fixture
// test, so the same static entries are registered repeatedly.
void register_vfs_files() {
  static const vfs::EmbeddedFile files[] = {
      {"app/workers/main.js", kText, sizeof(kText) - 1, nullptr, 0},
      {"app/workers/lib/a.js", kText, sizeof(kText) - 1, nullptr, 0},
      {"app/b.js", kText, sizeof(kText) - 1, nullptr, 0},
  };
  vfs::Vfs::GetInstance()->register_entries(files, std::size(files));
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // write() returns.
  std::ofstream(file) << text;
}

// Builds a fresh tree on disk for each test, in a folder named after the process id, next to the
// embedded entries. The loader works on a live context, so both the module root and each lookup
// are handed to owner's thread through call().
class WorkerModuleLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_vfs_files();
    dir = fs::temp_directory_path() / ("worker_loader_" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same id could add files that the rows do not
    // expect.
    fs::remove_all(dir);
    write(dir / "util.js", "export const u = 1;");
    // The root has util.js and this folder only util.mjs, so the two "./util" rows show that an
    // extension is found by what exists.
    write(dir / "only/util.mjs", "export const u = 2;");
    write(dir / "lib.js", "export const l = 1;");
    write(dir / "node_modules/pkg/package.json", R"({"main": "main.js"})");
    write(dir / "node_modules/pkg/main.js", "module.exports = { answer: 42 };");
    write(dir / "allowed/inside.js", "export default 1;");
    owner.call([&](qjs::Context& c) { NodeCompat::Qjs::set_module_root(shared(c), dir); });
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::shared_ptr<qjs::Context> shared(qjs::Context& c) { return NodeCompat::Qjs::shared_context(c.ctx); }

  // The resolved name, or "" when the loader found nothing.
  std::string resolve(const std::string& base, const std::string& spec,
                      std::optional<std::vector<fs::path>> allowed = std::nullopt) {
    std::string out;
    owner.call([&](qjs::Context& c) {
      // A new loader for each call keeps one row from influencing the next.
      WorkerModuleLoader loader(base, shared(c), allowed);
      const qjs::Context::ModuleData data = loader.resolveModule(spec);
      // A module with source but no url becomes "?", which keeps it apart from the "" of one that
      // was not found.
      out = data.source ? data.url.value_or("?") : "";
    });
    return out;
  }

  worker_testing::ContextThread owner;
  fs::path dir;
};

TEST_F(WorkerModuleLoaderTest, Table) {
  const std::string disk = dir.string();
  struct Row {
    std::string base, spec, expected;
  } rows[] = {
      {disk, "worker_threads", "node:worker_threads"},
      {disk, "node:worker_threads", "node:worker_threads"},
      {disk, "node:fs", "node:fs"},
      {disk, "fs", "node:fs"},
      {disk, "node:os", "node:os"},
      {disk, "os", ""},  // a bare "os" is left to the engine's own module
      {disk, "node:nosuch", ""},
      {"vfs://app/workers", "./lib/a.js", "vfs://app/workers/lib/a.js"},
      {"vfs://app/workers", "../b.js", "vfs://app/b.js"},
      {"vfs://app/workers", "./util.js", ""},  // never looked for on disk
      {"vfs://app/workers", "app/b.js", "vfs://app/b.js"},
      {disk, "vfs:app/b.js", "vfs://app/b.js"},
      {disk, "vfs://app/missing.js", ""},
      {disk, "./util", disk + "/./util.js"},
      {disk + "/only", "./util", disk + "/only/./util.mjs"},
      {disk, "./util.txt", ""},
      {disk, "lib.js", disk + "/lib.js"},
      {disk, "pkg", "cjs:pkg"},
      {disk, disk + "/lib", disk + "/lib.js"},
      {disk, "file://" + disk + "/lib.js", disk + "/lib.js"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(resolve(row.base, row.spec), row.expected) << row.base << " + " << row.spec;
  }
}

// The same "lib.js" and "pkg" resolve in the table above, where no list is given, so their empty
// results here come from the allowed roots alone. The root is passed in canonical form, while the
// name returned still carries the "./" of the specifier.
TEST_F(WorkerModuleLoaderTest, AllowedRootsConfineDiskCode) {
  const std::vector<fs::path> allowed{fs::weakly_canonical(dir / "allowed")};
  EXPECT_EQ(resolve(dir.string(), "./allowed/inside.js", allowed), dir.string() + "/./allowed/inside.js");
  EXPECT_EQ(resolve(dir.string(), "lib.js", allowed), "");
  EXPECT_EQ(resolve(dir.string(), "pkg", allowed), "");
  EXPECT_EQ(resolve(dir.string(), "vfs:app/b.js", allowed), "vfs://app/b.js");  // embedded code stays allowed
}

TEST(WorkerModuleLoaderText, VfsPathsAndFacade) {
  // The backslash counts as a separator and ".." takes away one part: app/w joined with
  // ././x/../y.js is app/w/x/../y.js, which leaves app/w/y.js.
  EXPECT_EQ(WorkerModuleLoader::joinVfsPath("vfs:app\\w", "././x/../y.js"), "vfs://app/w/y.js");
  EXPECT_EQ(WorkerModuleLoader::joinVfsPath("vfs://", "/a.js"), "vfs://a.js");
  EXPECT_EQ(WorkerModuleLoader::stripVfsPrefix("vfs:///a/b"), "a/b");
  const std::string facade = WorkerModuleLoader::buildWorkerThreadsFacade();
  EXPECT_EQ(std::count(facade.begin(), facade.end(), '\n'), 14);
  // The line is 41 characters and a newline, so finding it at size - 42 means it ends the text.
  EXPECT_EQ(facade.rfind("export const SHARE_ENV = __mod.SHARE_ENV;\n"), facade.size() - 42);
}

}  // namespace
