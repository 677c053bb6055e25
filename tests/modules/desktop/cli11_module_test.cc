/*
 * Drives the cli11 script module, which turns a description object and an argument list into a
 * result object. Two kinds of failure are kept apart: arguments that do not fit the description
 * come back as ok: false with an error, help text and exit code, while a malformed description
 * throws. Results are compared as JSON text, so the property order is checked too.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "modules/desktop/cli11_module.h"

namespace {

struct Cli11World {
  engine_testing::Engine e;
  Cli11World() {
    // Static storage keeps the argument strings and the pointer array valid after the constructor
    // returns, for as long as the module may read them. The closing nullptr follows the convention
    // of main and is not part of the count of 3.
    static char program[] = "/usr/bin/plim";
    static char first[] = "--mode";
    static char second[] = "fast";
    static char* argv[] = {program, first, second, nullptr};
    install_cli11_module(e.context, 3, argv);
    // The helper p replaces a help text containing "Usage" with the word HELP, so the expected
    // strings do not depend on CLI11's layout. Any other help value passes through unchanged and
    // shows up in the failed comparison.
    EXPECT_EQ(e.run_module("import * as cli11 from 'cli11'; globalThis.cli11 = cli11;"
                           "globalThis.p = (spec, args) => JSON.stringify(cli11.parse(spec, args),"
                           "  (k, v) => k === 'help' ? (v.includes('Usage') ? 'HELP' : v) : v);"),
              "ok");
  }
};

TEST(Cli11Module, ProcessArguments) {
  Cli11World w;
  // argv() includes the program path and args() leaves it out; an argument passed to args() has no
  // effect.
  EXPECT_EQ(w.e.run("JSON.stringify([cli11.argv(), cli11.args('ignored')])"),
            R"([["/usr/bin/plim","--mode","fast"],["--mode","fast"]])");
  // Without an argument array the process's own arguments (program path left out) are parsed.
  const char* mode = R"({options: [{name: 'mode', flags: '--mode'}]})";
  // Omitted, undefined and null arguments have to behave alike; the three calls here differ only
  // in that.
  EXPECT_EQ(w.e.run(std::string("p(") + mode + ")"), R"({"ok":true,"values":{"mode":"fast"},"extras":[]})");
  EXPECT_EQ(w.e.run(std::string("p(") + mode + ", undefined)"), R"({"ok":true,"values":{"mode":"fast"},"extras":[]})");
  EXPECT_EQ(w.e.run(std::string("p(") + mode + ", null)"), R"({"ok":true,"values":{"mode":"fast"},"extras":[]})");
}

TEST(Cli11Module, ParsesDescriptions) {
  Cli11World w;
  // Type names ignore case, and "flag: true" means the same as type bool. Int64 values become
  // script numbers: 9007199254740993 is 2^53 + 1, which a double cannot hold, so 9007199254740992
  // comes back. Defaults are converted for bools and strings, so 1 becomes true and [1, 'y']
  // becomes ["1","y"].
  const struct {
    const char* spec;
    // Elements need not be strings: the number 5 after '-n' is parsed like the text '5'.
    const char* args;
    // A failed parse still lists each declared name, with an empty value of its type: 0 for an
    // int, "" for a string, [] for a list. Even --help is reported as ok: false with exit code 1.
    // With count: 2 a third value is an error and does not spill into extras. Path normalisation
    // turns backslashes into slashes in values and extras alike.
    const char* expected;
  } cases[] = {
      // value kinds
      {"{options: [{name: 'v', flags: '-v', flag: true}]}", "['-v']", R"({"ok":true,"values":{"v":true},"extras":[]})"},
      {"{options: [{name: 'v', flags: '-v', type: 'bool'}]}", "[]", R"({"ok":true,"values":{"v":false},"extras":[]})"},
      {"{options: [{name: 'n', flags: '-n', type: 'int'}]}", "['-n', 5]", R"({"ok":true,"values":{"n":5},"extras":[]})"},
      {"{options: [{name: 'n', flags: '-n', type: 'Int64'}]}", "['-n', '9007199254740993']",
       R"({"ok":true,"values":{"n":9007199254740992},"extras":[]})"},
      {"{options: [{name: 'x', flags: '--x', type: 'DOUBLE'}]}", "['--x', '2.5']",
       R"({"ok":true,"values":{"x":2.5},"extras":[]})"},
      {"{options: [{name: 'l', flags: '-l', type: 'ints', multi: true}]}", "['-l', '1', '2', '-l', '3']",
       R"({"ok":true,"values":{"l":[1,2,3]},"extras":[]})"},
      {"{options: [{name: 'f', flags: '-f', type: 'floats', count: 2}]}", "['-f', '1.5', '2', 'x']",
       R"({"ok":false,"error":"-f: At Most 2 required but received 3","help":"HELP","exitCode":1,"values":{"f":[]},"extras":[]})"},
      {"{options: [{name: 'f', flags: '-f', type: 'floats', count: 2}]}", "['-f', '1.5', '2']",
       R"({"ok":true,"values":{"f":[1.5,2]},"extras":[]})"},
      {"{positionals: [{name: 'files', type: 'string[]'}]}", "['a', 'b', 'c']",
       R"({"ok":true,"values":{"files":["a","b","c"]},"extras":[]})"},
      {"{positionals: [{name: 'only'}]}", "['z']", R"({"ok":true,"values":{"only":"z"},"extras":[]})"},
      // defaults
      {"{options: [{name: 'b', flags: '-b', type: 'bool', default: 1}]}", "[]",
       R"({"ok":true,"values":{"b":true},"extras":[]})"},
      {"{options: [{name: 's', flags: '-s', default: 'dflt'}, {name: 'l', flags: '-l', type: 'strs', default: [1, 'y']}]}",
       "[]", R"({"ok":true,"values":{"s":"dflt","l":["1","y"]},"extras":[]})"},
      // failures reported in the result
      {"{options: [{name: 'n', flags: '-n', type: 'int'}]}", "['-n', 'five']",
       R"({"ok":false,"error":"Could not convert: -n = five","help":"HELP","exitCode":1,"values":{"n":0},"extras":[]})"},
      {"{options: [{name: 'n', flags: '-n', required: true}]}", "[]",
       R"({"ok":false,"error":"-n is required","help":"HELP","exitCode":1,"values":{"n":""},"extras":[]})"},
      {"{name: 'tool'}", "['--help']",
       R"({"ok":false,"error":"This should be caught in your main function, see examples","help":"HELP","exitCode":1,"values":{},"extras":[]})"},
      {"{}", "['stray']",
       R"({"ok":false,"error":"The following argument was not expected: stray","help":"HELP","exitCode":1,"values":{},"extras":["stray"]})"},
      {"{allow_extras: true}", "['stray', '--odd']", R"({"ok":true,"values":{},"extras":["stray","--odd"]})"},
      // path normalisation
      {"{normalize_paths: true, allow_extras: true, options: [{name: 'p', flags: '-p'}]}", R"(['-p', 'C:\\a\\b', 'x\\y'])",
       R"({"ok":true,"values":{"p":"C:/a/b"},"extras":["x/y"]})"},
      {"{normalize_windows_paths: true, positionals: [{name: 'p'}]}", R"(['a\\b'])",
       R"({"ok":true,"values":{"p":"a/b"},"extras":[]})"},
  };
  for (const auto& c : cases) {
    // The spec and the arguments are script source pasted into one call, so both are printed on
    // failure to identify the row.
    EXPECT_EQ(w.e.run(std::string("p(") + c.spec + ", " + c.args + ")"), c.expected) << c.spec << " " << c.args;
  }
}

TEST(Cli11Module, HelpTextCarriesTheDescriptions) {
  Cli11World w;
  // Gives both desc and description at two levels, with desc empty each time, to pin down which
  // one is used.
  const std::string help = w.e.run(
      "cli11.parse({name: 'tool', description: 'top', desc: '', options: [{name: 'a', flags: '--alpha', desc: '',"
      " description: 'alpha text'}]}, ['--help']).help");
  EXPECT_NE(help.find("tool"), std::string::npos) << help;
  // For the tool itself an empty desc wins over description, so "top" must not appear. For an
  // option an empty desc gives way to description, hence "alpha text" in the next check.
  EXPECT_EQ(help.find("top"), std::string::npos) << help;
  EXPECT_NE(help.find("alpha text"), std::string::npos) << help;
}

TEST(Cli11Module, MalformedDescriptionsThrow) {
  Cli11World w;
  // Apart from the first two rows the argument list is empty, so the error can only come from the
  // description. Options and positionals share one set of names, because each name becomes a key
  // in values; that is why the same 'a' in both is a duplicate. A bool cannot be positional,
  // whether written as flag: true or as type: 'bool'. Numeric defaults are not converted: the text
  // '3' is refused for an int, and a bare 3 for a list of ints.
  const struct {
    const char* call;
    const char* expected;
  } cases[] = {
      {"cli11.parse()", "TypeError: Expected at least 2 arguments but received 0"},
      {"cli11.parse({}, 'a b')", "Error: cli11.parse: args must be array"},
      {"cli11.parse(5, [])", "Error: cli11.parse: spec must be an object"},
      {"cli11.parse({options: {}}, [])", "Error: cli11 options must be array"},
      {"cli11.parse({positionals: 'x'}, [])", "Error: cli11 positionals must be array"},
      {"cli11.parse({options: [5]}, [])", "Error: cli11 option must be an object"},
      {"cli11.parse({options: [{flags: '-a'}]}, [])", "Error: cli11 option missing 'name'"},
      {"cli11.parse({options: [{name: 'a', flags: '-a', type: 'Complex'}]}, [])", "Error: cli11: unknown type 'Complex'"},
      {"cli11.parse({options: [{name: 'a'}]}, [])", "Error: cli11 option 'a' missing 'flags'"},
      {"cli11.parse({positionals: [{name: 'a', flags: '-a'}]}, [])", "Error: cli11 positional 'a' cannot start with '-'"},
      {"cli11.parse({positionals: [{name: 'a', flag: true}]}, [])", "Error: cli11 option 'a' cannot be positional flag"},
      {"cli11.parse({positionals: [{name: 'a', type: 'bool'}]}, [])", "Error: cli11 option 'a' cannot be positional flag"},
      {"cli11.parse({options: [{name: 'a', flags: '-a'}], positionals: [{name: 'a'}]}, [])",
       "Error: cli11 option 'a' duplicated"},
      {"cli11.parse({options: [{name: 'a', flags: '-a', type: 'int', default: '3'}]}, [])",
       "Error: cli11 default must be number"},
      {"cli11.parse({options: [{name: 'a', flags: '-a', type: 'ints', default: 3}]}, [])",
       "Error: cli11 default must be number array"},
      {"cli11.parse({allow_extras: 'yes'}, [])", "Error: cli11 option 'allow_extras' must be boolean"},
      {"cli11.parse({options: [{name: 'a', flags: '-a', count: 'x'}]}, [])", "Error: cli11 option 'count' must be number"},
      {"cli11.parse({name: 7}, [])", "Error: cli11 option 'name' must be a string"},
  };
  // run() reports an exception as "throws " followed by its type and message, so the error class
  // is checked along with the wording.
  for (const auto& c : cases) EXPECT_EQ(w.e.run(c.call), std::string("throws ") + c.expected) << c.call;
  // Flags may list several spellings separated by commas; whichever is used, the value is stored
  // under name, here "a" and not "alpha".
  EXPECT_EQ(w.e.run("p({options: [{name: 'a', flags: '-a,--alpha'}]}, ['--alpha', 'x'])"),
            R"({"ok":true,"values":{"a":"x"},"extras":[]})");
}

}  // namespace
