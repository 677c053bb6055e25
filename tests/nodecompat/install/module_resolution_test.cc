/*
 * Checks how a module specifier and a base folder become a file, first in the embedded file system
 * and then on disk. Both halves run tables over a prepared tree and compare the resolved location,
 * with an empty string standing for not found. The disk half goes on to unreadable package.json
 * files, native addons, extra search folders and the limits that allowed roots put on a lookup.
 */
#include "nodecompat/install/module_resolution.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "install_fixture.h"
#include "support/deep_json.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using NodeCompat::ModuleKind;
using NodeCompat::ResolveOptions;

// Registration lasts for the whole test program, so the flag keeps a second call from adding the
// same paths again.
void add_vfs_fixture() {
  static bool added = false;
  if (added) return;
  added = true;
  install_testing::add_vfs_files({
      {"fx/app/main.js", "module.exports = 'main';"},
      {"fx/app/user.model.js", "module.exports = 'model';"},
      {"fx/app/data.txt", "module.exports = 'text';"},
      {"fx/app/conf.json", "{\"a\": 1}"},
      {"fx/app/lib/index.js", "module.exports = 'lib';"},
      {"fx/app/pkg/package.json", "{\"main\": \"entry\"}"},
      {"fx/app/pkg/entry.js", "module.exports = 'entry';"},
      {"fx/app/badpkg/package.json", "{not json"},
      {"fx/app/badpkg/index.js", "module.exports = 'bad';"},
      {"fx/app/node_modules/dep/index.js", "module.exports = 'dep';"},
      {"fx/app/node_modules/@scope/pkg/package.json", "{\"main\": \"lib.js\"}"},
      {"fx/app/node_modules/@scope/pkg/lib.js", "module.exports = 'scoped';"},
      {"fx/node_modules/top/index.js", "module.exports = 'top';"},
  });
}

// One lookup in the embedded tree; the last field feeds ResolveOptions and decides whether a name
// that already has a dot still gets extensions tried.
struct VfsCase {
  const char* specifier;
  const char* base;
  const char* expected;  // "" for not found
  bool extensions_after_miss;
};

TEST(VfsResolution, Table) {
  add_vfs_fixture();
  // In ./user.model the .model part counts as an extension, so the exact miss ends the lookup
  // unless the option is set, and then user.model.js is found. An unparsable package.json falls
  // back to the folder's index.js. A bare name climbs the parents: top from fx/app/src is found in
  // fx/node_modules. A leading backslash does not work as a leading slash.
  const VfsCase cases[] = {
      {"./main", "fx/app", "fx/app/main.js", false},
      {"./main.js", "fx/app", "fx/app/main.js", false},
      {"./conf", "fx/app", "fx/app/conf.json", false},
      {"./data.txt", "fx/app", "fx/app/data.txt", false},
      {"./user.model", "fx/app", "", false},
      {"./user.model", "fx/app", "fx/app/user.model.js", true},
      {"./lib", "fx/app", "fx/app/lib/index.js", false},
      {"./pkg", "fx/app", "fx/app/pkg/entry.js", false},
      {"./badpkg", "fx/app", "fx/app/badpkg/index.js", false},
      {"../main", "fx/app/lib", "fx/app/main.js", false},
      {"/fx/app/main.js", "elsewhere", "fx/app/main.js", false},
      {"dep", "fx/app/lib", "fx/app/node_modules/dep/index.js", false},
      {"@scope/pkg", "fx/app", "fx/app/node_modules/@scope/pkg/lib.js", false},
      {"top", "/x/fx/app/src", "", false},
      {"top", "fx/app/src", "fx/node_modules/top/index.js", false},
      {"missing", "fx/app", "", false},
      {"\\fx\\app\\main.js", "", "", false},
  };
  for (const auto& c : cases) {
    ResolveOptions options;
    options.extensions_after_exact_miss = c.extensions_after_miss;
    auto hit = NodeCompat::resolve_in_vfs(c.specifier, c.base, options);
    SCOPED_TRACE(std::string(c.specifier) + " from " + c.base);
    if (*c.expected == '\0') {
      // The streamed location is evaluated only when the expectation fails, which is when hit
      // holds a value.
      EXPECT_FALSE(hit.has_value()) << hit->location;
    } else {
      ASSERT_TRUE(hit.has_value());
      EXPECT_EQ(hit->location, c.expected);
      EXPECT_TRUE(hit->in_vfs);
    }
  }
  // An extension outside the known ones, such as .txt, still loads as a script.
  EXPECT_EQ(NodeCompat::resolve_in_vfs("./conf", "fx/app")->kind, ModuleKind::Json);
  EXPECT_EQ(NodeCompat::resolve_in_vfs("./data.txt", "fx/app")->kind, ModuleKind::Script);
}

// Builds a new tree on disk for each test. The ping and pong folders name each other as "main",
// and self names itself, so a resolver that followed them without a bound would not return. The
// link inside app points at a file outside it.
class DiskResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"app/main.js", "app/x.model.js", "app/data.txt", "app/addon.node", "app/src/a.js",
                             "app/dirmain/sub/index.js", "app/node_modules/@scope/thing/lib/main.js",
                             "node_modules/up/index.js", "search/node_modules/far/index.js", "outside.js",
                             "app/idx/index.json"}) {
      dir.write(file, "module.exports = 1;");
    }
    dir.write("app/conf.json", "{}");
    dir.write("app/dirmain/package.json", R"({"main": "sub"})");
    dir.write("app/node_modules/@scope/thing/package.json", R"({"main": "lib/main"})");
    dir.write("app/self/package.json", R"({"main": "."})");
    dir.write("app/ping/package.json", R"({"main": "../pong"})");
    dir.write("app/pong/package.json", R"({"main": "../ping"})");
    dir.write("app/broken/package.json", "{oops");
    dir.write("app/broken/index.js", "");
    fs::create_symlink(dir / "outside.js", dir / "app/link.js");
  }

  // Gives the location relative to the temporary folder, or "" when nothing is found. The root is
  // made canonical first because results are canonical too: app/link.js comes back as outside.js.
  // One character more than the root's length is cut to drop the slash.
  std::string resolve(const std::string& specifier, const fs::path& base, const ResolveOptions& options = {}) {
    auto hit = NodeCompat::resolve_module_file(specifier, base, {dir / "search"}, options);
    if (!hit) return "";
    const std::string root = fs::canonical(dir.path()).string();
    return hit->location.starts_with(root) ? hit->location.substr(root.size() + 1) : hit->location;
  }

  testing_support::TempDir dir;
};

TEST_F(DiskResolution, Table) {
  const fs::path app = dir / "app";
  const fs::path src = dir / "app/src";
  ResolveOptions cjs;
  cjs.extensions_after_exact_miss = true;
  struct Case {
    std::string specifier;
    fs::path base;
    std::string expected;
    ResolveOptions options;
  };
  // A "main" is resolved like a specifier of its own: lib/main gains .js, and sub is a folder that
  // leads to its index.js. The name far has no node_modules folder above src and is found through
  // the extra search folder. The lone dot fails because app has neither an index file nor a
  // package.json.
  const Case cases[] = {
      {"./main", app, "app/main.js", {}},
      {"./conf", app, "app/conf.json", {}},
      {"./addon", app, "app/addon.node", {}},
      {"./data.txt", app, "app/data.txt", {}},
      {"./x.model", app, "", {}},
      {"./x.model", app, "app/x.model.js", cjs},
      {"./dirmain", app, "app/dirmain/sub/index.js", {}},
      {"./broken", app, "app/broken/index.js", {}},
      {"./idx", app, "app/idx/index.json", {}},
      {"./self", app, "", {}},
      {"./ping", app, "", {}},
      {"../main", src, "app/main.js", {}},
      {(dir / "app/main.js").string(), "/", "app/main.js", {}},
      {"@scope/thing", src, "app/node_modules/@scope/thing/lib/main.js", {}},
      {"up", src, "node_modules/up/index.js", {}},
      {"far", src, "search/node_modules/far/index.js", {}},
      {".", app, "", {}},
      {"nothing", src, "", {}},
      {"", src, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.specifier);
    EXPECT_EQ(resolve(c.specifier, c.base, c.options), c.expected);
  }
  EXPECT_EQ(NodeCompat::resolve_module_file("./addon", app, {})->kind, ModuleKind::NativeAddon);
}

// A package.json nested beyond the bound reads like one that does not parse: the folder's
// index stands in for its "main".
TEST_F(DiskResolution, DeepPackageJsonIsNotJson) {
  dir.write("app/deep/sub/index.js", "");
  dir.write("app/deep/index.js", "");
  for (const auto& c : testing_support::kDepthCases) {
    // The outer object is one level itself, so the arrays add depth - 1. The file is rewritten on
    // each pass, which relies on every lookup reading it anew.
    dir.write("app/deep/package.json",
              "{\"main\":\"sub\",\"x\":" + testing_support::nested_arrays(c.depth - 1) + "}");
    EXPECT_EQ(resolve("./deep", dir / "app"), c.accepted ? "app/deep/sub/index.js" : "app/deep/index.js") << c.depth;
  }
}

TEST_F(DiskResolution, AllowedRootsBoundEveryLookup) {
  // The options keep just a pointer to this vector, so it must outlive the lookups. The root is
  // canonical so that it can be compared with resolved targets.
  const std::vector<fs::path> roots = {fs::canonical(dir / "app")};
  ResolveOptions verified;
  verified.allowed_roots = &roots;
  const fs::path src = dir / "app/src";
  EXPECT_EQ(resolve("../main", src, verified), "app/main.js");
  EXPECT_EQ(resolve("@scope/thing", src, verified), "app/node_modules/@scope/thing/lib/main.js");
  EXPECT_EQ(resolve("up", src, verified), "");    // a node_modules folder above the root
  EXPECT_EQ(resolve("far", src, verified), "");   // a search path outside the root
  EXPECT_EQ(resolve("../../outside", src, verified), "");
  EXPECT_EQ(resolve("../link.js", src, verified), "");  // a link whose target leaves the root
  // Without allowed roots the same link resolves, which shows that the empty answer above comes
  // from the bound and not from the link.
  EXPECT_EQ(resolve("../link.js", src), "outside.js");
}

}  // namespace
