#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <stdexcept>

#include "content/vfs.h"
#include "quickjs_mgr_fixture.h"
#include "script/engine/qjs.h"
#include "script/node_module_services.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using script_testing::World;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kTestMagic = "TESTQBC|";

// Files put into the embedded file system for these tests; the storage lives as long as
// the process, as the build's own tables do.
void add_vfs_file(const std::string& path, std::string bytes) {
  static std::deque<std::string> storage;
  static std::deque<std::string> paths;
  static std::deque<vfs::EmbeddedFile> rows;
  const std::string& data = storage.emplace_back(std::move(bytes));
  const std::string& name = paths.emplace_back(path);
  rows.push_back({name.c_str(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0});
  vfs::Vfs::GetInstance()->register_entries(&rows.back(), 1);
}

// A compiled module as the engine writes it, behind this test's own artifact header.
std::string compiled_module(const std::string& source, const char* name) {
  engine_testing::Engine engine;
  qjs::Value module = engine.ctx().eval(source, name, JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
  size_t size = 0;
  uint8_t* bytes = JS_WriteObject(engine.context->ctx, &size, module.get(), JS_WRITE_OBJ_BYTECODE);
  std::string out(kTestMagic);
  out.append(reinterpret_cast<const char*>(bytes), size);
  js_free(engine.context->ctx, bytes);
  return out;
}

// The Node layer's loader services as small fakes: three builtins, packages found in
// node_modules/<name>/index.js of the base folder, and this test's artifact header.
NodeModuleServices fake_services() {
  NodeModuleServices s;
  s.is_builtin_specifier = [](std::string_view name) { return name == "fs" || name == "os" || name == "path"; };
  s.builtin_es_facade = [](const std::shared_ptr<qjs::Context>&, const std::string& name, int, char**)
      -> std::optional<std::string> {
    if (name != "fs" && name != "os" && name != "path") return std::nullopt;
    return "export default 'builtin " + name + "';";
  };
  s.resolve_module_file = [](const std::string& name, const fs::path& base,
                             const std::vector<fs::path>&) -> std::optional<fs::path> {
    const fs::path file = base / "node_modules" / name / "index.js";
    return fs::exists(file) ? std::optional<fs::path>(file) : std::nullopt;
  };
  s.commonjs_es_facade = [](const std::shared_ptr<qjs::Context>&, const std::string& name)
      -> std::optional<std::string> { return "export default 'package " + name + "';"; };
  s.validate_bytecode_artifact = [](const uint8_t* data, size_t size, const std::string&, const std::string&,
                                    const std::string&) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.substr(0, kTestMagic.size()) != kTestMagic)
      throw std::runtime_error("SORNQBC validation failed: bad magic");
    return std::vector<uint8_t>(data + kTestMagic.size(), data + size);
  };
  return s;
}

class ModuleLoader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    add_vfs_file("lib/a.js", "export default 'from source';");
    add_vfs_file("lib/a.js.qbc", compiled_module("export default 'from bytecode';", "lib/a.js"));
    add_vfs_file("lib/b.js", "export default 'b';");
    add_vfs_file("lib/bad.js.qbc", "not an artifact");
    add_vfs_file("data.json", "{}");
    add_vfs_file("dist/script/x.js", "export default 'x';");
    add_vfs_file("app/y.js", "export default 'y';");
  }
  void SetUp() override {
    set_node_module_services(fake_services());
    disk.write("tools.js", "export default 'tools';");
    disk.write("pkg/index.js", "export default 'pkg';");
    disk.write("node_modules/leftpad/index.js", "module.exports = 1;");
    disk.write("main.js", "export const ok = true;");
  }
  void TearDown() override { set_node_module_services({}); }

  testing_support::TempDir disk;
};

TEST_F(ModuleLoader, FindsArtifactThenSourceThenDisk) {
  World w("main.js", {.root = disk.path()});
  ASSERT_TRUE(w.ready) << w.log.text();
  const std::string root = disk.path().string();
  struct Case {
    std::string name;
    std::vector<std::string> roots;
    std::string found;  // "vfs-bytecode <path>", "vfs <path>", "disk <path>" or "none"
  };
  const std::vector<Case> cases = {
      {"lib/a.js", {}, "vfs-bytecode lib/a.js"},
      {"lib/a", {}, "vfs-bytecode lib/a.js"},
      {"vfs://lib/a.js", {}, "vfs-bytecode lib/a.js"},
      {"lib/b", {}, "vfs lib/b.js"},
      {"data.json", {}, "vfs data.json"},
      {"x.js", {"dist/script"}, "vfs dist/script/x.js"},
      {"/srv/app/dist/script/x.js", {"dist/script"}, "vfs srv/app/dist/script/x.js"},
      {"/work/app/y.js", {"app"}, "vfs work/app/y.js"},
      {"/work/myapp/y.js", {"app"}, "none"},
      {"tools", {}, "disk " + root + "/tools.js"},
      {"tools.js", {}, "disk " + root + "/tools.js"},
      {"file://" + root + "/tools.js", {}, "disk " + root + "/tools.js"},
      {root + "/tools", {}, "disk " + root + "/tools.js"},
      {"pkg", {}, "none"},  // no directory lookup
  };
  for (const auto& c : cases) {
    ModuleSource source;
    std::string found = "none";
    if (w.mgr.resolve_script_file(c.name, w.mgr.script_dirs, c.roots, &source))
      found = std::string(source.from_vfs ? (source.is_bytecode ? "vfs-bytecode " : "vfs ") : "disk ") + source.path;
    EXPECT_EQ(found, c.found) << c.name;
  }
  EXPECT_FALSE(w.mgr.resolve_script_file("lib/a.js", {}, {}, nullptr));
}

TEST_F(ModuleLoader, CompiledEntryInTheVfsWinsOverSource) {
  World w("lib/a.js", {.root = disk.path()});
  ASSERT_TRUE(w.ready) << w.log.text();
  EXPECT_THAT(w.log.text(), HasSubstr("[Qjs] load script lib/a.js from vfs: lib/a.js"));
  EXPECT_THAT(w.log.text(), HasSubstr("[Qjs] module entry=lib/a.js artifact=bytecode bytes="));
  World refused("lib/bad.js", {.root = disk.path()});
  EXPECT_FALSE(refused.ready);
  EXPECT_THAT(refused.log.text(),
              HasSubstr("[Qjs] Exception while loading lib/bad.js: SORNQBC validation failed: bad magic"));
}

TEST_F(ModuleLoader, MapsSpecifiersToFacadesAndFiles) {
  World w("main.js", {.root = disk.path()});
  ASSERT_TRUE(w.ready);
  const std::string root = disk.path().string();
  struct Case {
    std::string specifier;
    std::string url;  // empty: nothing found
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"node:fs", "node:fs", "source"},
      {"fs", "node:fs", "source"},
      {"node:os", "node:os", "source"},
      {"os", "", ""},  // the engine's own module, never Node's
      {"node:nope", "", ""},
      {"leftpad", "cjs:leftpad", "source"},
      {"lib/a.js", "vfs://lib/a.js", "bytecode"},
      {"lib/b", "vfs://lib/b.js", "source"},
      {"tools", "file://" + root + "/tools.js", "source"},
  };
  for (const auto& c : cases) {
    const qjs::Context::ModuleData data = w.mgr.load_module(c.specifier);
    EXPECT_EQ(data.url.value_or(""), c.url) << c.specifier;
    EXPECT_EQ(data.source ? "source" : data.bytecode ? "bytecode" : "", c.kind) << c.specifier;
  }
  EXPECT_THAT(w.log.text(), HasSubstr("[Qjs] module dependency=lib/a.js artifact=bytecode bytes="));
  EXPECT_THROW(
      {
        try {
          w.mgr.load_module("lib/bad.js");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "SORNQBC validation failed: bad magic");
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(ModuleLoader, ImportsGoThroughTheProvider) {
  World w("main.js", {.root = disk.path()});
  ASSERT_TRUE(w.ready);
  auto import_default = [&](const std::string& specifier) {
    w.eval("globalThis.r = undefined");
    try {
      w.mgr.context->eval("import v from '" + specifier + "'; globalThis.r = String(v);", "<t>", JS_EVAL_TYPE_MODULE);
    } catch (const qjs::exception&) {
      return "throws " + w.mgr.context->getException().toString();
    }
    w.mgr.pump_pending_jobs();
    return w.eval("r");
  };
  EXPECT_EQ(import_default("lib/a.js"), "from bytecode");
  EXPECT_EQ(import_default("node:fs"), "builtin fs");
  EXPECT_EQ(import_default("leftpad"), "package leftpad");
  EXPECT_EQ(import_default("node:nope"), "throws ReferenceError: could not load module filename 'node:nope'");
  EXPECT_EQ(import_default("plim"), "throws SyntaxError: Could not find export 'default' in module 'plim'");
  EXPECT_EQ(w.eval("typeof r"), "undefined");
}

TEST_F(ModuleLoader, ShimsLoadFromTheDevelopmentFolderOnlyOutsideVerifiedRuns) {
  testing_support::TempDir res;
  res.write("js/web_api_shim.js", "globalThis.shim = 'res';");
  disk.write("verified/main.js", "export const ok = true;");
  disk.write("verified/resources/js/web_api_shim.js", "globalThis.shim = 'verified';");
  testing_support::TempDir cwd;
  cwd.write("resources/js/web_api_shim.js", "globalThis.shim = 'cwd';");
  const fs::path previous = fs::current_path();
  fs::current_path(cwd.path());
  setenv("SORN_ENGINE_RES_DIR", res.path().c_str(), 1);
  {
    World dev("main.js", {.root = disk.path()});
    EXPECT_EQ(dev.eval("shim"), "res");
    EXPECT_THAT(dev.log.text(), HasSubstr("[Qjs] script cwd: "));
  }
  {
    World shipped("main.js", {.root = {}, .verified_root = disk.path() / "verified"});
    ASSERT_TRUE(shipped.ready) << shipped.log.text();
    EXPECT_EQ(shipped.eval("shim"), "verified");
    EXPECT_THAT(shipped.log.text(), Not(HasSubstr("[Qjs] script cwd: ")));
    EXPECT_THAT(shipped.log.text(), Not(HasSubstr(res.path().string())));
    // Code outside the verified tree, the install folder and the VFS is not loaded.
    EXPECT_FALSE(shipped.mgr.load_module(cwd.path().string() + "/resources/js/web_api_shim.js").source);
    EXPECT_TRUE(shipped.mgr.load_module(disk.path().string() + "/verified/main.js").source);
    EXPECT_FALSE(shipped.mgr.load_module("leftpad").source);  // node_modules lies outside the tree
  }
  fs::remove(disk.path() / "verified/resources/js/web_api_shim.js");
  {
    World shipped("main.js", {.root = {}, .verified_root = disk.path() / "verified"});
    EXPECT_EQ(shipped.eval("typeof shim"), "undefined");
    EXPECT_THAT(shipped.log.text(), HasSubstr("[Qjs] Shim not found: web_api_shim.js"));
  }
  unsetenv("SORN_ENGINE_RES_DIR");
  fs::current_path(previous);
}

TEST_F(ModuleLoader, ThrowingShimIsReportedAndStartUpGoesOn) {
  disk.write("resources/js/web_api_shim.js", "throw new Error('shim broke');");
  World w("main.js", {.root = disk.path()});
  EXPECT_TRUE(w.ready);
  EXPECT_THAT(w.log.text(), HasSubstr("[Qjs] Error loading web_api_shim.js: Error: shim broke\n"));
  EXPECT_FALSE(w.mgr.load_shim(disk.path() / "resources/js/web_api_shim.js", "again"));
  EXPECT_FALSE(w.mgr.load_shim(disk.path() / "missing.js", "missing"));
}

TEST(ScriptHelpers, PathRules) {
  testing_support::TempDir dir;
  dir.write("a.js", "");
  EXPECT_EQ(with_js_extension(dir / "x.mjs"), dir / "x.mjs");
  EXPECT_EQ(with_js_extension(dir / "a"), dir / "a.js");
  EXPECT_EQ(with_js_extension(dir / "b"), std::nullopt);
  std::vector<fs::path> dirs;
  EXPECT_TRUE(push_unique_dir(dirs, "/a/b"));
  EXPECT_FALSE(push_unique_dir(dirs, "/a//b"));
  EXPECT_FALSE(push_unique_dir(dirs, ""));
  EXPECT_EQ(script_specifier::bytecode_artifact_path("vfs://a/b"), "a/b.js.qbc");
  EXPECT_EQ(script_specifier::bytecode_artifact_path("a/b.mjs"), "a/b.mjs.qbc");
  EXPECT_EQ(script_specifier::bytecode_artifact_path("a/b.json"), "a/b.json.js.qbc");
}

TEST(ScriptHelpers, EngineLogLevels) {
  engine_testing::EngineLogCapture log;
  for (int level : {0, 1, 2, 3, 7}) engine_log_sink(level, "level " + std::to_string(level), nullptr);
  EXPECT_EQ(log.text(), "level 0\nlevel 1\nlevel 2\nlevel 3\n");
}

}  // namespace
