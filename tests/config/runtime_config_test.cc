/*
 * Feeds JSON documents to apply_runtime_config and checks both of its results: the exact error
 * text on refusal and the filled PlimManifest on success. Most documents are small patches over
 * one minimal valid document, so each case shows just what it changes. The later tests fix the
 * contract with the caller: a refused document leaves the target as it was, an accepted one
 * replaces it completely, and the error text is optional.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/runtime_config.h"

namespace {

using nlohmann::json;

// The smallest valid document with `patch` merged in (null values remove members).
json document(const char* patch) {
  json doc = json::parse(R"({"schema":1,"app":{"id":"com.test.app","name":"Test","version":"1.2.3"},"script":{}})");
  // Objects merge member by member, so {"app":{"window":{"width":0}}} keeps id, name and version,
  // while a value that is not an object, as in {"app":[]}, replaces the whole member. Because null
  // deletes here, a case that needs a real null in the document has to use json::parse directly,
  // as "dev null without app" does.
  doc.merge_patch(json::parse(patch));
  return doc;
}

// One document and the outcome expected of it; the name is used just to tell the rows apart when
// an expectation fails.
struct Case {
  const char* name;
  json doc;
  const char* error;  // "" when the document is valid
};

// The messages are compared as whole strings, so rewording one in the implementation means
// changing its row here. Wrong types are shown as JSON, which is why a string appears in double
// quotes (got "big") and a number bare (got 5). A string outside a fixed set of choices appears in
// single quotes, together with the valid ones.
TEST(RuntimeConfig, EveryMessage) {
  // Some rows fix the order of the checks. The document with a null 'dev' also lacks app and
  // script, yet the message is about 'dev', so that check comes first and a null counts as
  // present. Numbers are checked for type before range: 800.5 and 1.0 are "not an integer", while
  // 0 and -5 are "not positive". The width must also fit a signed 32-bit int: 2147483647 passes
  // and 2147483648 is refused. A script.root that is no object is ignored, unlike a ui, render,
  // update or debug of the wrong type.
  const Case cases[] = {
      {"minimal", document("{}"), ""},
      {"root array", json::parse("[1]"), "runtime config root must be a JSON object"},
      {"root string", json("x"), "runtime config root must be a JSON object"},
      {"schema 1.0", document(R"({"schema":1.0})"), "schema must be integer 1"},
      {"schema string", document(R"({"schema":"1"})"), "schema must be integer 1"},
      {"schema 2", document(R"({"schema":2})"), "schema must be integer 1"},
      {"schema -1", document(R"({"schema":-1})"), "schema must be integer 1"},
      {"schema absent", document(R"({"schema":null})"), "schema must be integer 1"},
      {"schema_version", document(R"({"schema_version":1})"),
       "runtime config must not carry canonical 'schema_version'"},
      {"dev null without app", json::parse(R"({"schema":1,"dev":null})"),
       "runtime config must not carry 'dev' (dev orchestration keys stay out of runtime.json by design)"},
      {"app absent", document(R"({"app":null})"), "runtime config missing required 'app' object"},
      {"app array", document(R"({"app":[]})"), "runtime config missing required 'app' object"},
      {"app.id absent", document(R"({"app":{"id":null}})"),
       "manifest missing required 'app.id' (canonical schema_version 1; regenerate via gen_manifest)"},
      {"app.id empty", document(R"({"app":{"id":""}})"), "app.id must be a non-empty string, got \"\""},
      {"app.name number", document(R"({"app":{"name":5}})"), "app.name must be a non-empty string, got 5"},
      {"app.version absent", document(R"({"app":{"version":null}})"),
       "manifest missing required 'app.version' (canonical schema_version 1; regenerate via gen_manifest)"},
      {"allowMultipleInstances string", document(R"({"app":{"allowMultipleInstances":"true"}})"),
       "app.allowMultipleInstances must be a boolean, got \"true\""},
      {"window string", document(R"({"app":{"window":"big"}})"), "app.window must be an object, got \"big\""},
      {"width 0", document(R"({"app":{"window":{"width":0}}})"), "app.window.width must be a positive integer, got 0"},
      {"width -5", document(R"({"app":{"window":{"width":-5}}})"),
       "app.window.width must be a positive integer, got -5"},
      {"width 800.5", document(R"({"app":{"window":{"width":800.5}}})"),
       "app.window.width must be an integer, got 800.5"},
      {"width 2^31", document(R"({"app":{"window":{"width":2147483648}}})"),
       "app.window.width must be a positive integer, got 2147483648"},
      {"width 2^31-1", document(R"({"app":{"window":{"width":2147483647}}})"), ""},
      {"height 1.0", document(R"({"app":{"window":{"height":1.0}}})"),
       "app.window.height must be an integer, got 1.0"},
      {"title number", document(R"({"app":{"window":{"title":1}}})"), "app.window.title must be a string, got 1"},
      {"visible validated", document(R"({"app":{"window":{"visible":"no"}}})"),
       "app.window.visible must be a boolean, got \"no\""},
      {"theme Dark", document(R"({"app":{"window":{"titleBarTheme":"Dark"}}})"),
       "invalid app.window.titleBarTheme 'Dark' (valid: auto | light | dark)"},
      {"script absent", document(R"({"script":null})"), "runtime config missing required 'script' object"},
      {"script.root string ignored", document(R"({"script":{"root":"src"}})"), ""},
      {"root source workspace", document(R"({"script":{"root":{"source":"workspace"}}})"),
       "script.root.source must be 'project' (got 'workspace')"},
      {"root path number", document(R"({"script":{"root":{"path":3}}})"),
       "script.root.path must be a string, got 3"},
      {"script.entry array", document(R"({"script":{"entry":[]}})"), "script.entry must be a string, got []"},
      {"script.backend number", document(R"({"script":{"backend":1}})"), "script.backend must be a string, got 1"},
      {"script.backend v8", document(R"({"script":{"backend":"v8"}})"),
       "invalid script.backend 'v8' (valid: quickjs | nodejs)"},
      {"script.backend case", document(R"({"script":{"backend":"QuickJS"}})"),
       "invalid script.backend 'QuickJS' (valid: quickjs | nodejs)"},
      {"ui array", document(R"({"ui":[]})"), "ui must be an object, got []"},
      {"ui.backend bool", document(R"({"ui":{"backend":true}})"), "ui.backend must be a string, got true"},
      {"ui.backend qt", document(R"({"ui":{"backend":"qt"}})"), "invalid ui.backend 'qt' (valid: webview | cef)"},
      {"ui_entry number", document(R"({"ui_entry":7})"), "ui_entry must be a string, got 7"},
      {"devtools string", document(R"({"devtools":"yes"})"), "devtools must be a boolean, got \"yes\""},
      {"render number", document(R"({"render":1})"), "render must be an object, got 1"},
      {"render.fps 0", document(R"({"render":{"fps":0}})"), ""},
      {"render.fps -1", document(R"({"render":{"fps":-1}})"), "render.fps must be a non-negative integer, got -1"},
      {"render.vsync", document(R"({"render":{"vsync":1}})"), "render.vsync must be a boolean, got 1"},
      {"update string", document(R"({"update":"x"})"), "update must be an object, got \"x\""},
      {"update.url", document(R"({"update":{"url":false}})"), "update.url must be a string, got false"},
      {"debug array", document(R"({"debug":[1]})"), "debug must be an object, got [1]"},
      {"debug.ui_debug", document(R"({"debug":{"ui_debug":"on"}})"), "debug.ui_debug must be a boolean, got \"on\""},
      {"dev present", json::parse(R"({"schema":1,"dev":{},"app":{"id":"a","name":"b","version":"c"},"script":{}})"),
       "runtime config must not carry 'dev' (dev orchestration keys stay out of runtime.json by design)"},
      {"permissions object", document(R"({"permissions":{"a":1}})"),
       "permissions must be an array of strings, got {\"a\":1}"},
      {"permissions[1] number", document(R"({"permissions":["a",3]})"), "permissions[1] must be a string, got 3"},
      {"unknown members ignored", document(R"({"fingerprint":"abc","runtime":{},"script":{"list":[1]}})"), ""},
      {"non-ASCII kept in messages", document(R"({"app":{"window":{"titleBarTheme":"dünkel"}}})"),
       "invalid app.window.titleBarTheme 'dünkel' (valid: auto | light | dark)"},
  };
  for (const auto& c : cases) {
    // A new manifest for each row, so no row can see values left by the one before.
    PlimManifest m;
    // A refusal that forgot to write its message would leave "stale" behind and fail the
    // comparison below.
    std::string error = "stale";
    const bool ok = apply_runtime_config(c.doc, &m, &error);
    if (*c.error == '\0') {
      EXPECT_TRUE(ok) << c.name << ": " << error;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
}

TEST(RuntimeConfig, FillsTheManifest) {
  // Sets the optional members in one go. The empty title is allowed, whereas app.name must not be
  // empty, and "fs:*" is listed twice on purpose of the set comparison at the end.
  const json doc = document(R"({
    "app": {"allowMultipleInstances": false,
            "window": {"title": "", "width": 800, "height": 600, "resizable": false, "fullscreen": true,
                       "transparent": true, "restorePosition": true, "frameless": true, "visible": false,
                       "titleBarTheme": "dark", "icon": "icon.png"}},
    "script": {"root": {"source": "project", "path": "dist/scripts"}, "entry": "app.js", "backend": "nodejs"},
    "ui": {"backend": "cef"}, "ui_entry": "app://main.html", "devtools": true,
    "permissions": ["fs:*", "fs:*", "net:fetch"]})");
  PlimManifest m;
  ASSERT_TRUE(apply_runtime_config(doc, &m));
  EXPECT_EQ(m.id, "com.test.app");
  EXPECT_EQ(m.name, "Test");
  EXPECT_EQ(m.version, "1.2.3");
  EXPECT_FALSE(m.allow_multiple_instances);
  EXPECT_EQ(m.window.title, "");
  EXPECT_EQ(m.window.width, 800);
  EXPECT_EQ(m.window.height, 600);
  EXPECT_FALSE(m.window.resizable);
  EXPECT_TRUE(m.window.fullscreen && m.window.transparent && m.window.restore_position && m.window.frameless);
  EXPECT_EQ(m.window.title_bar_theme, "dark");
  EXPECT_EQ(m.window.icon, "icon.png");
  EXPECT_EQ(m.script_root_path, "dist/scripts");
  EXPECT_EQ(m.script_entry, "app.js");
  // Backends are stored as numbers in the order the error messages list them: "quickjs | nodejs"
  // makes nodejs 1, and "webview | cef" makes cef 1.
  EXPECT_EQ(m.script_backend, 1u);
  EXPECT_EQ(m.ui_backend, 1u);
  EXPECT_EQ(m.ui_entry, "app://main.html");
  EXPECT_TRUE(m.devtools);
  // Permissions are a set, so the three listed entries become two.
  EXPECT_EQ(m.permissions, (std::unordered_set<std::string>{"fs:*", "net:fetch"}));
}

TEST(RuntimeConfig, ScriptRootDefaultsToTheCurrentFolder) {
  PlimManifest m;
  // A value put in beforehand shows that a missing path gives "." and does not keep what the
  // target held. This default differs from ConfigMgr::GetScriptRootPath, which falls back to
  // "dist".
  m.script_root_path = "elsewhere";
  ASSERT_TRUE(apply_runtime_config(document(R"({"script":{"root":{"source":"project"}}})"), &m));
  EXPECT_EQ(m.script_root_path, ".");
}

TEST(RuntimeConfig, FailureLeavesTheTargetUntouched) {
  PlimManifest target;
  target.name = "Before";
  target.permissions = {"only:this"};
  target.window.width = 123;
  std::string error;
  // The width of 10 is valid and the fps of -1 is not. If values were written to the target as
  // they are read, the width could end up as 10 instead of 123.
  EXPECT_FALSE(apply_runtime_config(document(R"({"app":{"window":{"width":10}},"render":{"fps":-1}})"), &target,
                                    &error));
  EXPECT_EQ(target.name, "Before");
  EXPECT_EQ(target.window.width, 123);
  EXPECT_EQ(target.permissions, (std::unordered_set<std::string>{"only:this"}));
  // A null target is reported as a failure even when the document itself is valid.
  EXPECT_FALSE(apply_runtime_config(document("{}"), nullptr, &error));
}

TEST(RuntimeConfig, SuccessStartsFromDefaults) {
  PlimManifest target;
  // Neither value below is a default, so both must be gone after a document that mentions neither
  // member.
  target.permissions = {"only:this"};
  target.ui_entry = "app://kept.html";
  ASSERT_TRUE(apply_runtime_config(document("{}"), &target));
  // Leaving out "permissions" grants this default pair.
  EXPECT_EQ(target.permissions, (std::unordered_set<std::string>{"app:*", "window:*"}));
  EXPECT_EQ(target.ui_entry, "app://index.html");
  // An empty list is a value of its own and grants nothing; it must not be mistaken for a missing
  // member and get the defaults.
  ASSERT_TRUE(apply_runtime_config(document(R"({"permissions":[]})"), &target));
  EXPECT_TRUE(target.permissions.empty());
}

TEST(RuntimeConfig, ErrorTextIsOptional) {
  PlimManifest m;
  // A caller that does not want the text may pass null, and the failure path must then skip
  // writing it.
  EXPECT_FALSE(apply_runtime_config(json::parse("[]"), &m, nullptr));
  std::string error = "untouched";
  // Success does not clear the text, so callers have to decide by the return value and not by
  // whether the string is empty.
  EXPECT_TRUE(apply_runtime_config(document("{}"), &m, &error));
  EXPECT_EQ(error, "untouched");
}

}  // namespace
