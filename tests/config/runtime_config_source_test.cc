/*
 * Compares the fault text that the runtime configuration's source check produces, each fault
 * written as file, line and message. The table calls check_runtime_config_source directly, with an
 * empty result meaning that the text is accepted. The last test runs the built command instead and
 * looks at its exit code and stderr, which is what a build reacts to.
 */
#include "config/runtime_config_source.h"

#include <gtest/gtest.h>

#include <string>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

// In the table this is just a label put in front of each fault; the text to check is passed in
// separately and the file is not opened.
const std::string kFile = "src/resources/config/runtime.json";

TEST(RuntimeConfigSource, NamesTheFileTheLineAndTheMember) {
  struct Case {
    const char* name;
    std::string text;
    // The whole output, compared exactly: faults follow each other in source order and each ends
    // in a newline.
    std::string faults;
  };
  const Case cases[] = {
      {"the shipped form", R"({
  "schema": 1,
  "app": { "id": "a", "name": "A", "version": "1", "window": { "title": "A", "width": 9, "visible": true } },
  "script": { "root": { "source": "project", "path": "." }, "entry": "main.js", "backend": "quickjs" },
  "ui": { "backend": "webview" }, "ui_entry": "app://index.html", "devtools": false,
  "render": { "fps": 0 }, "update": { "url": "" }, "debug": { "ui_debug": false },
  "permissions": ["app:*"], "fingerprint": "x", "runtime": { "anything": { "goes": 1 } }
})",
       ""},
      {"a misspelt section, reported once", "{\n  \"schema\": 1,\n  \"app\": {\n    \"id\": \"a\",\n    \"windw\": {\n      \"title\": \"A\"\n    }\n  }\n}\n",
       kFile + ":5: the member 'app.windw' is not one the runtime configuration has (misspelt?); remove it or "
               "correct its name\n"},
      {"two faults, each on its line", "{\"schema\": 1,\n\"scirpt\": {},\n\"ui\": {\"backnd\": \"webview\"}}",
       kFile + ":2: the member 'scirpt' is not one the runtime configuration has (misspelt?); remove it or correct "
               "its name\n" +
           kFile + ":3: the member 'ui.backnd' is not one the runtime configuration has (misspelt?); remove it or "
                   "correct its name\n"},
      {"a member inside a list is not the configuration's",
       "{\"permissions\": [{\"x\": 1}], \"app\": {\"window\": {\"widht\": 1}}}",
       kFile + ":1: the member 'app.window.widht' is not one the runtime configuration has (misspelt?); remove it "
               "or correct its name\n"},
      {"a missing comma", "{\n  \"schema\": 1\n  \"app\": {}\n}\n",
       kFile + ":3: not valid JSON: parse error at line 3, column 7: syntax error while parsing object - unexpected "
               "string literal; expected '}'\n"},
      {"a trailing comma", "{\"schema\": 1,\n}",
       kFile + ":2: not valid JSON: parse error at line 2, column 1: syntax error while parsing object key - "
               "unexpected '}'; expected string literal\n"},
      {"an empty file", "", kFile + ":1: not valid JSON: parse error at line 1, column 1: syntax error while parsing "
                                    "value - unexpected end of input; expected '[', '{', or a literal\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_runtime_config_source(c.text, kFile), c.faults) << c.name;
}

// The build runs the check as a command: a fault stops it with the lines on stderr.
TEST(RuntimeConfigSource, TheBuildsCommandFailsOnAFault) {
  testing_support::TempDir dir;
  const std::string tool = testing_support::build_path("tools/runtime_config_check/runtime_config_check");
  // The project's own configuration has to pass, so a member added there and unknown to the check
  // fails this test.
  const auto good = testing_support::run_process(
      {tool, testing_support::source_path("src/resources/config/runtime.json"), kFile});
  EXPECT_EQ(good.exit_code, 0) << good.err;
  // The text comes from the temporary file, yet the faults must name kFile, the third argument, so
  // that they point at the source the user edits.
  const auto bad = testing_support::run_process({tool, dir.write("runtime.json", "{\"devtool\": true}").string(), kFile});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, kFile + ":1: the member 'devtool' is not one the runtime configuration has (misspelt?); remove "
                             "it or correct its name\n" +
                         kFile + ": the runtime configuration was refused; correct the lines above and build again\n");
}

}  // namespace
