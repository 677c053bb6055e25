/*
 * Tests how the script engine finds, checks and loads modules from embedded bytecode, embedded
 * source, packages and disk. The fixture plants the same names in several places with different
 * contents, so that the value or URL a test gets back tells which copy was taken. Most tests start
 * a World on a temporary folder and then ask its manager directly, or evaluate script in its
 * context, and compare results and log text. Later tests set a development root against a verified
 * one, and the last ones check path and log helpers without a World.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "install_fixture.h"
#include "nodecompat/core/bytecode_artifact.h"
#include "quickjs_mgr_fixture.h"
#include "engine/qjs.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using script_testing::World;
using ::testing::HasSubstr;
using ::testing::Not;

// Differs from the text bytecode_abi_text() gives for this build, so an artifact that carries it
// must be refused. The expected error message quotes it in full.
const std::string kForeignAbi = "engine=quickjs-ng;runtime=0.0.1;target=x86_64-linux;";

// A module compiled by the build's module compiler, as shipped in the embedded files.
std::string compiled_module(const std::string& source, const std::string& module_name) {
  // The folder must last until the artifact has been read back at the end. The module name is
  // passed to the compiler apart from the input file name, and it is the name that the loader
  // later compares with the requested one.
  testing_support::TempDir dir;
  const fs::path input = dir.write("module.js", source);
  const fs::path output = dir / "module.qbc";
  const auto run = testing_support::run_process(
      {testing_support::build_path("tools/qbc_compile/qbc_compile"), input.string(), module_name, output.string()});
  if (run.exit_code != 0) throw std::runtime_error("qbc_compile failed: " + run.err);
  return testing_support::read_file(output);
}

// The same payload behind the header of another engine build.
std::string foreign_build(const std::string& artifact) {
  const auto* data = reinterpret_cast<const uint8_t*>(artifact.data());
  // Validation serves as the parser here: it yields the module name and payload of a good
  // artifact, which must therefore have been compiled as lib/a.js.
  const auto checked = NodeCompat::validate_bytecode_artifact(data, artifact.size(), NodeCompat::bytecode_abi_text(),
                                                              "lib/a.js", JS_GetVersion());
  // Only the ABI text changes. With the name and payload kept, the ABI mismatch is the one reason
  // left to refuse the result.
  const auto bytes = NodeCompat::encode_bytecode_artifact(kForeignAbi, checked.module_name, checked.payload);
  return std::string(bytes.begin(), bytes.end());
}

// Why each refused artifact of the fixture is refused.
struct Refused {
  std::string module;
  std::string reason;
};
// The order matters: the import test takes the entry at index 1 as the reason for lib/foreign.js.
std::vector<Refused> refused_artifacts() {
  const std::string prefix = "SORNQBC validation failed: ";
  return {
      {"lib/bad.js", prefix + "truncated header"},
      {"lib/foreign.js",
       prefix + "ABI mismatch: artifact='" + kForeignAbi + "' runtime='" + NodeCompat::bytecode_abi_text() + "'"},
      {"lib/moved.js", prefix + "logical module mismatch: artifact='lib/a.js' requested='lib/moved.js'"},
  };
}

// The embedded files are added once for the suite, while each test gets a disk folder of its own
// and may add to it or remove from it.
class ModuleLoader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One compiled artifact serves three entries: as it is for lib/a.js, with another ABI for
    // lib/foreign.js, and under a wrong name for lib/moved.js.
    const std::string a = compiled_module("export default 'from bytecode';", "lib/a.js");
    install_testing::add_vfs_files({
        {"lib/a.js", "export default 'from source';"},
        {"lib/a.js.qbc", a},
        {"lib/b.js", "export default 'b';"},
        {"lib/bad.js.qbc", "not an artifact"},
        {"lib/foreign.js.qbc", foreign_build(a)},
        {"lib/moved.js.qbc", a},  // compiled as lib/a.js
        {"data.json", "{}"},
        {"dist/script/x.js", "export default 'x';"},
        {"app/y.js", "export default 'y';"},
    });
  }
  // lib/a.js and lib/b.js also exist among the embedded files and lib/c.js does not, so the first
  // two show precedence and the third the fall back to disk.
  void SetUp() override {
    disk.write("main.js", "export const ok = true;");
    disk.write("tools.js", "export default 'tools';");
    disk.write("meta.js", "export default import.meta.url;");
    disk.write("pkg/index.js", "export default 'pkg';");
    disk.write("lib/a.js", "export default 'disk a';");
    disk.write("lib/b.js", "export default 'disk b';");
    disk.write("lib/c.js", "export default 'disk c';");
    // leftpad is reached through the "main" of its package.json, while answer and broken have only
    // an index.js.
    disk.write("node_modules/leftpad/package.json", R"({"main": "lib/pad.js"})");
    disk.write("node_modules/leftpad/lib/pad.js",
               "module.exports = { pad: (s) => '*' + s, 'a-b': 1, default: 'not the default' };");
    disk.write("node_modules/answer/index.js", "module.exports = 42;");
    // Throws while it is being required, which is a different failure from a package that does not
    // exist.
    disk.write("node_modules/broken/index.js", "throw new Error('broken package');");
  }

  testing_support::TempDir disk;
};

// Checks the search order through resolve_script_file alone, without evaluating what it finds.
TEST_F(ModuleLoader, FindsArtifactThenSourceThenDisk) {
  World w("main.js", {.root = disk.path()});
  ASSERT_TRUE(w.ready) << w.log.text();
  const std::string root = disk.path().string();
  struct Case {
    std::string name;
    std::vector<std::string> roots;
    std::string found;  // "vfs-bytecode <path>", "vfs <path>", "disk <path>" or "none"
  };
  // The roots matter for the app cases. With root "app", /work/app/y.js leads to the embedded
  // app/y.js, while /work/myapp/y.js finds nothing: a root has to match a whole folder name, not
  // the tail of one. The reported path keeps the requested folders without the leading slash.
  const std::vector<Case> cases = {
      {"lib/a.js", {}, "vfs-bytecode lib/a.js"},  // over the VFS source and the disk file
      {"lib/a", {}, "vfs-bytecode lib/a.js"},
      {"vfs://lib/a.js", {}, "vfs-bytecode lib/a.js"},
      {"lib/b", {}, "vfs lib/b.js"},  // over the disk file
      {"lib/b.js", {}, "vfs lib/b.js"},
      {"lib/c.js", {}, "disk " + root + "/lib/c.js"},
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
    // Stays as it is when the lookup returns false, so a miss compares like any other result.
    std::string found = "none";
    if (w.mgr.resolve_script_file(c.name, w.mgr.script_dirs, c.roots, &source))
      found = std::string(source.from_vfs ? (source.is_bytecode ? "vfs-bytecode " : "vfs ") : "disk ") + source.path;
    EXPECT_EQ(found, c.found) << c.name;
  }
  // Without a place to put the source the call fails, even for a name that the first case finds.
  EXPECT_FALSE(w.mgr.resolve_script_file("lib/a.js", {}, {}, nullptr));
}

// A refused entry script must stop the start with its exact reason in the log, and not fall back
// to some other copy.
TEST_F(ModuleLoader, CompiledEntryLoadsAndRefusedOnesFailTheStart) {
  World w("lib/a.js", {.root = disk.path()});
  ASSERT_TRUE(w.ready) << w.log.text();
  EXPECT_THAT(w.log.text(), HasSubstr("[Qjs] load script lib/a.js from vfs: lib/a.js"));
  EXPECT_THAT(w.log.text(), HasSubstr("[Qjs] module entry=lib/a.js artifact=bytecode bytes="));
  for (const auto& r : refused_artifacts()) {
    World refused(r.module, {.root = disk.path()});
    EXPECT_FALSE(refused.ready) << r.module;
    // The line feed at the end pins the reason down to its last character, so extra text after it
    // would fail the test.
    EXPECT_THAT(refused.log.text(), HasSubstr("[Qjs] Exception while loading " + r.module + ": " + r.reason + "\n"));
  }
}

// Calls load_module directly, so the URL and the kind of each result can be seen without running
// the module.
TEST_F(ModuleLoader, MapsSpecifiersToFacadesAndFiles) {
  World w("main.js", {.root = disk.path()});
  ASSERT_TRUE(w.ready);
  const std::string root = disk.path().string();
  struct Case {
    std::string specifier;
    std::string url;  // empty: nothing found
    std::string kind;
  };
  // The "cjs:" URLs stand for packages that load through require, the "node:" ones for builtins. A
  // bare "os" is expected to give no data here, although "node:os" does; the import test below
  // shows that importing it still works.
  const std::vector<Case> cases = {
      {"node:path", "node:path", "source"},
      {"path", "node:path", "source"},
      {"node:util", "node:util", "source"},
      {"util", "node:util", "source"},
      {"node:os", "node:os", "source"},
      {"os", "", ""},  // the engine's own module, never Node's
      {"node:nope", "", ""},
      {"node:leftpad", "", ""},  // a prefixed name is never a package
      {"leftpad", "cjs:leftpad", "source"},
      {"answer", "cjs:answer", "source"},
      {"broken", "", ""},  // its require throws: no facade, and no file of that name
      {"lib/a.js", "vfs://lib/a.js", "bytecode"},
      {"lib/b", "vfs://lib/b.js", "source"},
      {"tools", "file://" + root + "/tools.js", "source"},
      {"file://" + root + "/tools.js", "file://" + root + "/tools.js", "source"},
  };
  ASSERT_EQ(root.front(), '/');  // so every file URL above has the POSIX form file:///...
  for (const auto& c : cases) {
    const qjs::Context::ModuleData data = w.mgr.load_module(c.specifier);
    // An absent URL becomes the empty string, which is how the table writes "nothing found".
    EXPECT_EQ(data.url.value_or(""), c.url) << c.specifier;
    // Source is looked at first, then bytecode; with neither set the kind is empty, as in the
    // cases that find nothing.
    EXPECT_EQ(data.source ? "source" : data.bytecode ? "bytecode" : "", c.kind) << c.specifier;
    // A package whose require threw leaves no exception behind for the next engine call.
    EXPECT_FALSE(JS_HasException(w.mgr.context->ctx)) << c.specifier;
  }
  EXPECT_THAT(w.log.text(), HasSubstr("[Qjs] module dependency=lib/a.js artifact=bytecode bytes="));
  for (const auto& r : refused_artifacts()) {
    // A refused artifact has to throw, unlike an unknown name, which comes back as empty data.
    // ADD_FAILURE is reached only if the call returns.
    try {
      w.mgr.load_module(r.module);
      ADD_FAILURE() << r.module << " loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), r.reason);
    }
  }
}

// Runs real import statements, so the export names and the identity of the default export are
// checked as well as the lookup.
TEST_F(ModuleLoader, ImportsGoThroughTheRealFacades) {
  World w("main.js", {.root = disk.path()});
  ASSERT_TRUE(w.ready);
  const std::string root = disk.path().string();
  // Runs `imports` as a module; the value of `expression` afterwards, or the import error.
  auto run = [&](const std::string& imports, const std::string& expression) {
    // Cleared first, so that a value left by the previous case cannot pass for the result of this
    // one.
    w.eval("globalThis.r = undefined");
    try {
      w.mgr.context->eval(imports + "\nglobalThis.r = " + expression + ";", "<t>", JS_EVAL_TYPE_MODULE);
    } catch (const qjs::exception&) {
      // Fetching the exception also takes it off the context, so the next case starts without one
      // pending.
      return "throws " + w.mgr.context->getException().toString();
    }
    // Jobs the module left in the queue run before the result is read.
    w.drain_jobs();
    return w.eval("String(r)");
  };
  struct Case {
    std::string imports;
    std::string expression;
    std::string result;
  };
  // For leftpad, pad('x') gives '*x', and the default import is the same object that require
  // returns, so the package's own "default" property is still found as lp.default. A module that
  // is not found ends in a ReferenceError naming the specifier, while a refused artifact keeps its
  // validation message.
  const std::vector<Case> cases = {
      {"import p from 'node:path';", "p === require('path')", "true"},
      {"import p from 'path'; import q from 'node:path';", "p === q", "true"},
      {"import { join } from 'path';", "join('a', 'b')", "a/b"},
      {"import { format } from 'node:util';", "format('%d', 7)", "7"},
      {"import * as engine from 'os'; import node from 'node:os';",
       "[typeof engine.cpus, typeof engine.sleep, typeof node.cpus].join()", "undefined,function,function"},
      {"import lp, { pad } from 'leftpad';", "pad('x') + ' ' + (lp === require('leftpad')) + ' ' + lp.default",
       "*x true not the default"},
      {"import n from 'answer';", "n", "42"},
      {"import v from 'lib/a.js';", "v", "from bytecode"},
      {"import v from 'lib/c';", "v", "disk c"},
      {"import u from 'meta.js';", "u", "file://" + root + "/meta.js"},
      {"import u from 'file://" + root + "/meta.js';", "u", "file://" + root + "/meta.js"},
      {"import 'node:nope';", "1", "throws ReferenceError: could not load module filename 'node:nope'"},
      {"import 'broken';", "1", "throws ReferenceError: could not load module filename 'broken'"},
      {"import 'lib/foreign.js';", "1", "throws Error: " + refused_artifacts()[1].reason},
      {"import v from 'plim';", "v", "throws SyntaxError: Could not find export 'default' in module 'plim'"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.imports, c.expression), c.result) << c.imports;
}

// A shipped run loads code only from the verified tree (and the install folder and the
// embedded files): ES imports and require alike, bare package names included.
TEST_F(ModuleLoader, ShippedRunsLoadCodeOnlyFromTheVerifiedTree) {
  // The tree lies inside the disk folder, so the packages beside it are in an ancestor's
  // node_modules, where an ordinary lookup walks up and finds them.
  const fs::path tree = disk.path() / "verified";
  disk.write("verified/main.js", "export const ok = true;");
  disk.write("verified/node_modules/inside/index.js", "module.exports = 'inside';");
  // The link itself is inside the tree and its target outside, so checking only the path as
  // written would let it through. The write above has already created the node_modules folder that
  // holds it.
  fs::create_directory_symlink(disk.path() / "node_modules/leftpad", tree / "node_modules/sneaky");
  const std::string outside = (disk.path() / "node_modules/leftpad/lib/pad.js").string();
  struct Case {
    std::string script;
    std::string development;  // the same tree as an ordinary script root
    std::string shipped;
  };
  const std::string missing = "throws Error: Cannot find module ";
  // Each script runs against the same files in both modes. "inside" and the builtin path module
  // give the same result twice, which shows that the verified mode refuses by location and does
  // not turn require off.
  const std::vector<Case> cases = {
      {"require('inside')", "inside", "inside"},
      {"typeof require('leftpad').pad", "function", missing + "'leftpad'"},  // in an ancestor's node_modules
      {"typeof require('sneaky').pad", "function", missing + "'sneaky'"},    // a link that leads out
      {"typeof require('../node_modules/leftpad')", "object", missing + "'../node_modules/leftpad'"},
      {"typeof require('" + outside + "')", "object", missing + "'" + outside + "'"},
      {"require('node:path').sep", "/", "/"},
  };
  // The facade an ES import of each specifier gets ("" for none).
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> imports = {
      {"inside", {"cjs:inside", "cjs:inside"}},
      {"leftpad", {"cjs:leftpad", ""}},
      {"sneaky", {"cjs:sneaky", ""}},
      {outside, {"file://" + outside, ""}},
      {(tree / "main.js").string(), {"file://" + (tree / "main.js").string(), "file://" + (tree / "main.js").string()}},
      {"lib/b.js", {"vfs://lib/b.js", "vfs://lib/b.js"}},
  };
  for (const bool verified : {false, true}) {
    // Only one of the two roots is set at a time: an empty root with a verified one makes the
    // shipped mode, a plain root the development mode.
    World w("main.js", verified ? World::Options{.root = {}, .verified_root = tree} : World::Options{.root = tree});
    ASSERT_TRUE(w.ready) << w.log.text();
    for (const auto& c : cases)
      EXPECT_EQ(w.eval(c.script), verified ? c.shipped : c.development) << c.script << " verified=" << verified;
    // The first URL of each pair is the development result and the second the shipped one. The
    // absolute path outside the tree is a file URL in development and gives nothing in a shipped
    // run.
    for (const auto& [specifier, urls] : imports)
      EXPECT_EQ(w.mgr.load_module(specifier).url.value_or(""), verified ? urls.second : urls.first)
          << specifier << " verified=" << verified;
  }
}

// Three shims set the same global to different words, so its value names the folder that the shim
// came from.
TEST_F(ModuleLoader, ShippedRunsIgnoreShimsInTheCurrentAndDevelopmentFolders) {
  testing_support::TempDir res;
  res.write("js/web_api_shim.js", "globalThis.shim = 'res';");
  disk.write("verified/main.js", "export const ok = true;");
  disk.write("verified/resources/js/web_api_shim.js", "globalThis.shim = 'verified';");
  testing_support::TempDir cwd;
  cwd.write("resources/js/web_api_shim.js", "globalThis.shim = 'cwd';");
  const fs::path previous = fs::current_path();
  // From here a relative resources/js path would reach the shim in the temporary current folder.
  fs::current_path(cwd.path());
  setenv("SORN_ENGINE_RES_DIR", res.path().c_str(), 1);
  {
    // The current folder offers a shim too, so "res" shows that the folder from the environment
    // variable comes first.
    World dev("main.js", {.root = disk.path()});
    EXPECT_EQ(dev.eval("shim"), "res");
    EXPECT_THAT(dev.log.text(), HasSubstr("[Qjs] script cwd: "));
  }
  {
    // Both outside shims are still on offer here, yet the one in the verified tree must win, and
    // the log must not mention the resource folder at all.
    World shipped("main.js", {.root = {}, .verified_root = disk.path() / "verified"});
    ASSERT_TRUE(shipped.ready) << shipped.log.text();
    EXPECT_EQ(shipped.eval("shim"), "verified");
    EXPECT_THAT(shipped.log.text(), Not(HasSubstr("[Qjs] script cwd: ")));
    EXPECT_THAT(shipped.log.text(), Not(HasSubstr(res.path().string())));
    // Asking for the outside shim by its absolute path must give no source either.
    EXPECT_FALSE(shipped.mgr.load_module(cwd.path().string() + "/resources/js/web_api_shim.js").source);
  }
  // With the verified shim gone, only the two outside ones are left. An undefined global then
  // proves that a shipped run does not fall back to them.
  fs::remove(disk.path() / "verified/resources/js/web_api_shim.js");
  {
    World shipped("main.js", {.root = {}, .verified_root = disk.path() / "verified"});
    EXPECT_EQ(shipped.eval("typeof shim"), "undefined");
    EXPECT_THAT(shipped.log.text(), HasSubstr("[Qjs] Shim not found: web_api_shim.js"));
  }
  // The environment and the current folder belong to the whole process, so later tests would see
  // these values if they stayed. The current folder is also a temporary one that goes away with
  // this test.
  unsetenv("SORN_ENGINE_RES_DIR");
  fs::current_path(previous);
}

// A shim is optional for the start: its error is logged with the message, and the World still
// becomes ready.
TEST_F(ModuleLoader, ThrowingShimIsReportedAndStartUpGoesOn) {
  disk.write("resources/js/web_api_shim.js", "throw new Error('shim broke');");
  World w("main.js", {.root = disk.path()});
  EXPECT_TRUE(w.ready);
  EXPECT_THAT(w.log.text(), HasSubstr("[Qjs] Error loading web_api_shim.js: Error: shim broke\n"));
  // Loaded directly, a shim that throws and one that does not exist both report false and let no
  // exception out.
  EXPECT_FALSE(w.mgr.load_shim(disk.path() / "resources/js/web_api_shim.js", "again"));
  EXPECT_FALSE(w.mgr.load_shim(disk.path() / "missing.js", "missing"));
}

TEST(ScriptHelpers, PathRules) {
  testing_support::TempDir dir;
  dir.write("a.js", "");
  // A path that already has an extension comes back unchanged, even though x.mjs does not exist.
  // Without one, ".js" is added only if that file is there: "a" becomes a.js, and "b" gives
  // nothing.
  EXPECT_EQ(with_js_extension(dir / "x.mjs"), dir / "x.mjs");
  EXPECT_EQ(with_js_extension(dir / "a"), dir / "a.js");
  EXPECT_EQ(with_js_extension(dir / "b"), std::nullopt);
  std::vector<fs::path> dirs;
  EXPECT_TRUE(push_unique_dir(dirs, "/a/b"));
  // Doubled slashes do not make a new folder: /a//b equals the /a/b already listed. An empty path
  // is refused as well.
  EXPECT_FALSE(push_unique_dir(dirs, "/a//b"));
  EXPECT_FALSE(push_unique_dir(dirs, ""));
}

TEST(ScriptHelpers, EngineLogLevels) {
  engine_testing::EngineLogCapture log;
  // Levels 0 to 3 must arrive in order, one line each, and the out-of-range 7 must leave no line.
  for (int level : {0, 1, 2, 3, 7}) engine_log_sink(level, "level " + std::to_string(level), nullptr);
  EXPECT_EQ(log.text(), "level 0\nlevel 1\nlevel 2\nlevel 3\n");
}

}  // namespace
