/*
 * Tests how scripts import modules from three sources: native modules whose exports are built in
 * C++, a provider callback that answers a name with source text or bytecode, and the default
 * provider that reads files. Each test prepares its source first, then runs an importing module
 * with run_module and reads what that module left on globalThis with run. Failures travel back the
 * same way: what the provider returns or throws decides the error text that run_module gives.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "engine_fixture.h"
#include "support/subprocess.h"

namespace {

using engine_testing::Engine;
using engine_testing::js_source;
using ModuleData = qjs::Context::ModuleData;

// Export names must outlive the context; these two equal names live in different buffers.
const char kValueA[] = "value";
const char kValueB[] = "value";

TEST(Modules, ExportsAreAddedAndReplacedByName) {
  Engine e;
  auto& module = e.ctx().addModule("native:config");
  module.add(kValueA, e.ctx().newValue(1)).add("label", e.ctx().newValue(std::string("first")));
  // Names are compared by their text: this add comes from another buffer but replaces the entry
  // made with kValueA, so two exports remain and not three. The replaced entry keeps its place,
  // which leaves "label" at index 1.
  module.add(kValueB, e.ctx().newValue(2));
  ASSERT_EQ(module.exports.size(), 2u);

  EXPECT_THROW(module.add("label", JS_EXCEPTION), qjs::exception);
  EXPECT_EQ(module.exports[1].value.toString(), "first") << "a failed add changes nothing";

  // The first field of the answer is the module's url. When it is given, import.meta.url shows it;
  // without one, import.meta.url is the name the module was imported by.
  e.ctx().moduleProvider = [](std::string_view name) -> ModuleData {
    if (name == "lib/with-url")
      return {std::string("vfs://lib/with-url.js"), "export const url = import.meta.url, main = import.meta.main;"};
    if (name == "lib/no-url") return {std::nullopt, std::string("export default import.meta.url;")};
    return {};
  };
  EXPECT_EQ(e.run_module(js_source("module_imports.mjs")), "ok");
  EXPECT_EQ(e.run("seen"),
            R"({"value":2,"label":"first","libUrl":"vfs://lib/with-url.js","libMain":false,"plainUrl":"lib/no-url"})");

  // Importers keep what they got at instantiation.
  module.add(kValueA, e.ctx().newValue(3));
  // Even a new importer reads 2 and not 3: the native module was instantiated by the first import,
  // and that instance serves this one too.
  EXPECT_EQ(e.run_module("import { value } from 'native:config'; globalThis.again = value;"), "ok");
  EXPECT_EQ(e.run("again"), "2");
}

TEST(Modules, LoaderFailuresBecomeScriptErrors) {
  Engine e;
  // A script compiled to bytecode, which is not a module.
  qjs::Value script = e.ctx().eval("1 + 1", "<plain>", JS_EVAL_FLAG_COMPILE_ONLY);
  size_t size = 0;
  uint8_t* bytes = JS_WriteObject(e.ctx().ctx, &size, script.get(), JS_WRITE_OBJ_BYTECODE);
  ASSERT_NE(bytes, nullptr);
  // The bytes come from the context's allocator, so they are copied into a vector and handed back
  // with js_free on the same context.
  const std::vector<uint8_t> plain_bytecode(bytes, bytes + size);
  js_free(e.ctx().ctx, bytes);

  qjs::Value module = e.ctx().eval("export const answer = 42;", "compiled", JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
  bytes = JS_WriteObject(e.ctx().ctx, &size, module.get(), JS_WRITE_OBJ_BYTECODE);
  ASSERT_NE(bytes, nullptr);
  const std::vector<uint8_t> module_bytecode(bytes, bytes + size);
  js_free(e.ctx().ctx, bytes);

  // An answer must carry source or bytecode, not both and not neither: "both" and "neither" end in
  // the same ReferenceError. An exception thrown here becomes a script error by its type,
  // std::out_of_range a RangeError and std::invalid_argument a TypeError.
  e.ctx().moduleProvider = [&](std::string_view name) -> ModuleData {
    ModuleData both{std::nullopt, std::string("export default 1;")};
    both.bytecode = module_bytecode;
    if (name == "both") return both;
    if (name == "neither") return {};
    if (name == "far") throw std::out_of_range("index far away");
    if (name == "odd") throw std::invalid_argument("odd name");
    if (name == "plain") return {std::nullopt, plain_bytecode};
    if (name == "compiled") return {std::nullopt, module_bytecode};
    if (name == "broken") return {std::nullopt, std::string("export const = ;")};
    return {};
  };
  // Static imports are resolved while the importing module is linked, so they throw.
  const std::map<std::string, std::string> cases = {
      {"both", "throws ReferenceError: could not load module filename 'both'"},
      {"neither", "throws ReferenceError: could not load module filename 'neither'"},
      {"far", "throws RangeError: index far away"},
      {"odd", "throws TypeError: odd name"},
      {"plain", "throws TypeError: loaded artifact is not a module: 'plain'"},
      {"broken", "throws SyntaxError: variable name expected"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(e.run_module("import '" + name + "';"), expected) << name;
  }
  // A module's bindings stay in its own scope, so the value goes through globalThis for the global
  // script below to see it.
  EXPECT_EQ(e.run_module("import { answer } from 'compiled'; globalThis.answer = answer;"), "ok");
  EXPECT_EQ(e.run("answer"), "42");
}

TEST(Modules, DefaultProviderReadsFilesBelowTheBaseDirectory) {
  const auto dir = std::filesystem::path(testing_support::source_path("tests/engine/js"));
  qjs::set_module_base_directory(dir);
  Engine e;
  EXPECT_EQ(e.run_module("import { twice } from 'lib/twice'; globalThis.r = twice(21);"), "ok");
  EXPECT_EQ(e.run("r"), "42");
  auto data = qjs::file_module_provider("lib/twice");
  EXPECT_TRUE(data.source.has_value());
  // The url is made from the working directory, not from the base directory set above;
  // weakly_canonical accepts a path that does not exist.
  EXPECT_EQ(*data.url, "file://" + std::filesystem::weakly_canonical("./lib/twice").generic_string());
  // A name that already has a scheme is its own url.
  EXPECT_EQ(*qjs::file_module_provider("app://x/y").url, "app://x/y");
  EXPECT_FALSE(qjs::file_module_provider("lib/missing").source.has_value());
}

}  // namespace
