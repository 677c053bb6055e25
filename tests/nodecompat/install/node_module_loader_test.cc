/*
 * Exercises require() and its relatives from inside a running script context, then the generated
 * ES module text that wraps CommonJS modules. The Loader fixture writes small modules to disk, and
 * a NodeContext rooted there evaluates scripts whose text result is compared. Several modules
 * count their own runs in globals, which is how caching becomes visible. The last two tests use
 * modules in the embedded file system instead, under path prefixes of their own because that
 * registration is shared by the whole program.
 */
#include "nodecompat/install/node_module_loader.h"

#include <gtest/gtest.h>

#include "install_fixture.h"
#include "nodecompat/install/builtin_registry.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using install_testing::NodeContext;
using NodeCompat::Qjs::build_es_facade_source;

// Holds the module files for each test. The two cycle files show partial exports, since cycle_b
// reads cycle_a after "early" is set and before "late" is. The class files do the same with
// module.exports replaced before the nested require, so class_b sees the class itself and reports
// "function".
class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("app/cycle_a.js",
              "exports.early = 'a'; const b = require('./cycle_b'); exports.seenByA = b.sawA; exports.late = 'a';");
    dir.write("app/cycle_b.js", "const a = require('./cycle_a'); exports.sawA = JSON.stringify(a);");
    dir.write("app/class_a.js", "class A {} module.exports = A; A.peer = require('./class_b');");
    dir.write("app/class_b.js", "const A = require('./class_a'); module.exports = typeof A;");
    dir.write("app/five.js", "module.exports = 5; globalThis.fiveRuns = (globalThis.fiveRuns || 0) + 1;");
    dir.write("app/throws.js", "globalThis.throwRuns = (globalThis.throwRuns || 0) + 1; throw new Error('body');");
    dir.write("app/trailing.json", "{\"a\": 1,}");
    dir.write("app/bom.js", "\xEF\xBB\xBF#!/usr/bin/env node\nmodule.exports = 'bom';");
    dir.write("app/bom.json", "\xEF\xBB\xBF{}");
    dir.write("app/addon.node", "");
    dir.write("app/user.model.js", "module.exports = 'model';");
    dir.write("app/meta.js", "module.exports = [__filename, __dirname, module.id, module.loaded, typeof module.require];");
    dir.write("app/own_require.js", "module.exports = require;");
    dir.write("app/sub/rel.js", "module.exports = require('./peer');");
    dir.write("app/sub/peer.js", "module.exports = 'peer';");
    // Canonical, because scripts report resolved file names and the tests compare them with paths
    // built from root.
    root = fs::canonical(dir / "app");
  }
  testing_support::TempDir dir;
  fs::path root;
};

TEST_F(Loader, RequireTable) {
  NodeContext node(root);
  struct Case {
    const char* script;
    std::string expected;
  };
  // The rows share one context, so loaded modules and global const names carry over; that is why
  // the scripts use different names, as a second const of the same name would be a SyntaxError.
  // The five row loads its module twice and adds 5 + 5, while the body has run once, giving 10:1.
  // A byte order mark and a #! line are accepted in a script, but a byte order mark in JSON is a
  // parse error. In the meta row, module.loaded is false because the body is still running when it
  // is read.
  const Case cases[] = {
      {"const a = require('./cycle_a'); [a.seenByA, a.late].join('|')", R"({"early":"a"}|a)"},
      {"require('./class_a').peer", "function"},
      {"require('./five') + require('./five') + ':' + fiveRuns", "10:1"},
      {"require('./bom')", "bom"},
      {"Object.keys(require('./bom.json')).length", "throws SyntaxError: Unexpected token '\\ufeff' in JSON"},
      {"require('./user.model')", "model"},
      {"require('./sub/rel')", "peer"},
      {"const m = require('./meta'); m.join(',')",
       (root / "meta.js").string() + "," + root.string() + "," + (root / "meta.js").string() + ",false,undefined"},
      {"require()", "throws TypeError: Expected at least 1 arguments but received 0"},
      {"require(undefined)", "throws Error: Cannot find module 'undefined'"},
      {"require('')", "throws Error: Cannot find module: empty spec"},
      {"require('node:nope')", "throws Error: Cannot find module 'node:nope'"},
      {"require('node:path') === require('path') && require('path') === require('path/posix')", "true"},
      {"require('node:util/types') === require('util/types') && require('util/types') === require('util').types",
       "true"},
      {"require('assert/strict') === require('assert').strict", "true"},
      {"global === globalThis && typeof require", "function"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node.run(c.script), c.expected) << c.script;
  }
}

TEST_F(Loader, FailuresAreNotCached) {
  NodeContext node(root);
  EXPECT_EQ(node.run("try { require('./throws') } catch (e) { e.message }"), "body");
  // The counter reaches 2 because the failed first load left nothing cached, so the body runs
  // again.
  EXPECT_EQ(node.run("try { require('./throws') } catch (e) { throwRuns }"), "2");
  EXPECT_EQ(node.run("try { require('./trailing.json') } catch (e) { e.name }"), "SyntaxError");
  // With the file corrected on disk the same specifier now loads, so the earlier parse error was
  // not remembered either.
  dir.write("app/trailing.json", "{\"a\": 1}");
  EXPECT_EQ(node.run("require('./trailing.json').a"), "1");
  // The second pass must give the same error, not a half-made module left behind by the first.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(node.run("try { require('./addon.node') } catch (e) { e.code + ' ' + e.message }"),
              "ERR_NOT_SUPPORTED Native .node addons are not supported by nobejs");
  }
}

TEST_F(Loader, RequireFunctionsPerDirectoryAndCreateRequire) {
  NodeContext node(root);
  const std::string main = (root / "main.js").string();
  EXPECT_EQ(node.run("require('./own_require') === require('module').createRequire('" + main + "')"), "true");
  EXPECT_EQ(node.run("require('./own_require') === require('module').createRequire('file://" + main + "')"),
            "true");
  // A trailing slash gives a different function object, although the next check shows that it
  // still resolves ./five inside the root.
  EXPECT_EQ(node.run("require('./own_require') === require('module').createRequire('" + root.string() + "/')"),
            "false");
  EXPECT_EQ(node.run("require('module').createRequire('" + root.string() + "/')('./five')"), "5");
  for (const char* bad : {"'relative/x.js'", "''"}) {
    EXPECT_EQ(node.run(std::string("try { require('module').createRequire(") + bad + ") } catch (e) { e.message }"),
              "createRequire() requires an absolute filename or file URL");
  }
  EXPECT_EQ(node.run("try { require('module').createRequire('file://host/x.js') } catch (e) { e.message }"),
            "createRequire() invalid file URL: File URL host must be \"localhost\" or empty on linux");
  // Module works with or without new, and its path is the folder part of the id, or "." when there
  // is none. The vfs module counts as builtin for isBuiltin but is left out of the public list. A
  // bare "node:" and a trailing slash are not accepted as builtin names.
  EXPECT_EQ(node.run("const M = require('module'); const m = new M('a/b/c.js');"
                     "[m.path, M().path, M.builtinModules.length, M.builtinModules.includes('vfs'),"
                     " M.builtinModules.includes('system_http'), M.isBuiltin('vfs'), M.isBuiltin('node:'), M.isBuiltin('fs/'), M.isBuiltin('node:fs')].join()"),
            "a/b,.,32,false,false,true,false,false,true");
  // An id alone is not enough: require needs a filename to know which folder to resolve from.
  EXPECT_EQ(node.run("try { new (require('module'))('x').require('y') } catch (e) { e.message }"),
            "Module filename must be set before require()");
}

TEST_F(Loader, ModuleRootMovesTheGlobalRequireOnly) {
  NodeContext node(root);
  dir.write("other/only_here.js", "module.exports = 'other';");
  EXPECT_EQ(node.run("try { require('./only_here') } catch (e) { 'missing' }"), "missing");
  // From here on the global require resolves against the new folder, so ./only_here appears and
  // ./sub/rel, which exists just under the old root, is gone.
  NodeCompat::Qjs::set_module_root(node.context, dir / "other");
  EXPECT_EQ(node.run("require('./only_here')"), "other");
  EXPECT_EQ(node.run("require('./sub/rel')"), "throws Error: Cannot find module './sub/rel'");
}

TEST_F(Loader, AllowedRootsOfAVerifiedStart) {
  dir.write("outside/mod.js", "module.exports = 'outside';");
  dir.write("app/node_modules/inside/index.js", "module.exports = 'inside';");
  dir.write("node_modules/above/index.js", "module.exports = 'above';");
  NodeContext node(root);
  // The root is the single allowed folder. The module above would otherwise be reached by climbing
  // to the parent's node_modules, and ../outside/mod by its relative path; both report a plain
  // not-found error.
  NodeCompat::Qjs::set_allowed_module_roots(node.context, {root});
  EXPECT_EQ(node.run("require('inside')"), "inside");
  EXPECT_EQ(node.run("require('above')"), "throws Error: Cannot find module 'above'");
  EXPECT_EQ(node.run("require('../outside/mod')"), "throws Error: Cannot find module '../outside/mod'");
}

TEST(VfsModules, IdentityKeysAndDirnames) {
  install_testing::add_vfs_files({
      {"vm/app/x.js", "module.exports = [__filename, __dirname, require('./y')];"},
      {"vm/app/y.js", "module.exports = __dirname;"},
      {"top.js", "module.exports = __dirname;"},
  });
  NodeContext node;
  EXPECT_EQ(node.run("require('/vm/app/x.js').join()"), "vfs://vm/app/x.js,vfs://vm/app,vfs://vm/app");
  EXPECT_EQ(node.run("require('/top.js')"), "vfs://");
}

TEST(Facades, BuiltinAndCommonJs) {
  install_testing::add_vfs_files({
      {"fc/keys.js", "module.exports = {default: 1, 'a-b': 2, '2x': 3, $ok: 4, _x: 5, delete: 6, __mod: 7};"},
      {"fc/fn.js", "function f() {} f.extra = 1; module.exports = f;"},
      {"fc/num.js", "module.exports = 5;"},
  });
  NodeContext node;
  using NodeCompat::Qjs::builtin_es_facade;
  using NodeCompat::Qjs::commonjs_es_facade;
  const auto path_facade = builtin_es_facade(node.context, "path", 0, nullptr);
  ASSERT_TRUE(path_facade);
  EXPECT_TRUE(path_facade->starts_with("const __mod = require(\"path\");\nexport default __mod;\n"));
  EXPECT_NE(path_facade->find("export const join = __mod[\"join\"];\n"), std::string::npos);
  // An empty result stands for no facade, both for this subpath and for an unknown name.
  EXPECT_FALSE(builtin_es_facade(node.context, "assert/strict", 0, nullptr));
  EXPECT_FALSE(builtin_es_facade(node.context, "nope", 0, nullptr));
  const auto node_path = commonjs_es_facade(node.context, "node:path");
  ASSERT_TRUE(node_path);
  EXPECT_TRUE(node_path->starts_with("const __mod = require(\"node:path\");\n"));

  // Just $ok and _x become named exports. The others are dropped because "default" is already
  // exported, a-b and 2x are not identifiers, delete is a reserved word, and __mod would declare
  // the facade's own constant twice.
  EXPECT_EQ(*commonjs_es_facade(node.context, "/fc/keys.js"),
            "const __mod = require(\"/fc/keys.js\");\nexport default __mod;\n"
            "export const $ok = __mod[\"$ok\"];\nexport const _x = __mod[\"_x\"];\n");
  EXPECT_NE(commonjs_es_facade(node.context, "/fc/fn.js")->find("export const extra"), std::string::npos);
  // A number has no properties to export, so the default export stands alone.
  EXPECT_EQ(*commonjs_es_facade(node.context, "/fc/num.js"),
            "const __mod = require(\"/fc/num.js\");\nexport default __mod;\n");
  EXPECT_FALSE(commonjs_es_facade(node.context, "./missing"));
  // The failed load leaves its exception pending in the context. JS_GetException clears it and
  // hands over ownership, so the value must be freed here.
  JS_FreeValue(node.context->ctx, JS_GetException(node.context->ctx));

  // A specifier is data, never code: quotes and line breaks stay inside the literal.
  const std::string hostile = "x\");globalThis.pwned=1;//\n";
  const std::string text = build_es_facade_source(node.context->ctx, hostile, JS_UNDEFINED);
  // The quote becomes \" and the line break becomes \x0a, so the specifier stays one string
  // literal. With undefined as the exports there are no named exports.
  EXPECT_EQ(text, "const __mod = require(\"x\\\");globalThis.pwned=1;//\\x0a\");\nexport default __mod;\n");
  // Compiled as a module because export is not valid in a script, and not run, so the check covers
  // syntax alone.
  JSValue compiled = JS_Eval(node.context->ctx, text.c_str(), text.size(), "facade",
                             JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
  EXPECT_FALSE(JS_IsException(compiled));
  JS_FreeValue(node.context->ctx, compiled);
}

}  // namespace
