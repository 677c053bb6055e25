/*
 * Runs script calls against the winreg module and compares the text of their results, the engine
 * log and the files left on disk. Each test builds its own WinRegWorld, so keys written by one
 * test are not seen by another. Within a test the calls share one store, which makes their order
 * part of the check: a value is written first, then read, listed or deleted. Some tests write the
 * JSON file behind the module directly, to supply data that its setters do not produce or that it
 * cannot parse.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine_fixture.h"
#include "modules/desktop/winreg_module.h"
#include "support/temp_dir.h"

namespace {

// Members are destroyed in reverse order, so the engine goes first and the log capture and the
// folder outlive it.
struct WinRegWorld {
  testing_support::TempDir dir;
  engine_testing::EngineLogCapture log;
  engine_testing::Engine e;
  WinRegWorld() {
    install_winreg_module(e.context, {dir / "user", dir / "system"});
    // An import binding is local to its module, so the namespace is put on globalThis, where the
    // code passed to run() can reach it.
    EXPECT_EQ(e.run_module("import * as reg from 'winreg'; globalThis.reg = reg;"), "ok");
  }
  std::string run(const std::string& code) { return e.run(code); }
};

TEST(WinRegModule, ValuesKeepTheirTypes) {
  WinRegWorld w;
  // Four backslashes here are two in the script source and one in the key path, so the key is Plim
  // below Software.
  ASSERT_EQ(w.run("reg.setDwordValue('HKCU', 'Software\\\\Plim', 'd', 42)"), "true");
  ASSERT_EQ(w.run("reg.setStringValue('HKCU', 'Software\\\\Plim', 'empty', '')"), "true");
  // Written under the long root name and read back below as HKCU: both names lead to the same
  // store.
  ASSERT_EQ(w.run("reg.setStringValue('HKEY_CURRENT_USER', 'Software\\\\Plim', 'text', 'grüße')"), "true");
  // JSON.stringify around the empty string gives two quotes, which keeps a stored empty text apart
  // from null, the answer for a missing value or one of another type.
  const struct {
    const char* call;
    const char* expected;
  } cases[] = {
      {"reg.getDwordValue('HKCU', 'Software\\\\Plim', 'd')", "42"},
      {"reg.getQwordValue('HKCU', 'Software\\\\Plim', 'd')", "null"},  // type filters
      {"reg.getStringValue('HKCU', 'Software\\\\Plim', 'd')", "null"},
      {"reg.getDwordValue('HKCU', 'Software\\\\Plim', 'text')", "null"},
      {"JSON.stringify(reg.getStringValue('HKCU', 'Software\\\\Plim', 'empty'))", "\"\""},
      {"reg.getStringValue('HKCU', 'software\\\\PLIM', 'TEXT')", "grüße"},  // names without case
      {"reg.getStringValue('HKCU', 'Software\\\\Plim', 'missing')", "null"},
      {"reg.getStringValue('HKCU', 'Software\\\\Other', 'text')", "null"},
      {"JSON.stringify(reg.enumValues('HKCU', 'Software\\\\Plim'))",
       R"([{"name":"d","type":4},{"name":"empty","type":1},{"name":"text","type":1}])"},
      {"JSON.stringify(reg.enumSubKeys('HKCU', ''))", R"(["Software"])"},
      {"JSON.stringify(reg.enumSubKeys('HKCU', 'Software'))", R"(["Plim"])"},
      {"JSON.stringify(reg.enumSubKeys('HKCU', 'Nowhere'))", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.run(c.call), c.expected) << c.call;
}

TEST(WinRegModule, DwordConversions) {
  WinRegWorld w;
  // The number is truncated toward zero, then taken modulo 2^32: -3.9 becomes -3 and is stored as
  // 4294967296 - 3 = 4294967293, while 4294967296 + 7 wraps to 7. NaN and Infinity become 0.
  const struct {
    const char* value;
    const char* stored;
  } cases[] = {
      {"3.9", "3"}, {"-1", "4294967295"}, {"'not a number'", "0"}, {"0xFFFFFFFF", "4294967295"},
      {"4294967296 + 7", "7"}, {"NaN", "0"}, {"Infinity", "0"}, {"-3.9", "4294967293"},
  };
  for (const auto& c : cases) {
    // Each round overwrites the same value, so the write has to succeed before the read below says
    // anything about this row.
    ASSERT_EQ(w.run(std::string("reg.setDwordValue('HKCU', 'K', 'v', ") + c.value + ")"), "true") << c.value;
    EXPECT_EQ(w.run("reg.getDwordValue('HKCU', 'K', 'v')"), c.stored) << c.value;
  }
  // A failed conversion reaches the script as an exception, not as the false or null that other
  // failures give.
  EXPECT_EQ(w.run("reg.setDwordValue('HKCU', 'K', 'v', Symbol())"), "throws TypeError: cannot convert symbol to number");
  EXPECT_EQ(w.run("reg.getStringValue('HKCU', Symbol(), 'v')"), "throws TypeError: cannot convert symbol to string");
}

TEST(WinRegModule, DefaultValueAndQwords) {
  WinRegWorld w;
  // An empty name is a value in its own right, the default value of the key, and it is listed with
  // that empty name.
  ASSERT_EQ(w.run("reg.setStringValue('HKCU', 'K', '', 'default')"), "true");
  EXPECT_EQ(w.run("reg.getStringValue('HKCU', 'K', '')"), "default");
  EXPECT_EQ(w.run("JSON.stringify(reg.enumValues('HKCU', 'K'))"), R"([{"name":"","type":1}])");
  // QWORDs come only from outside writers; one is put in the file the way they store it.
  w.dir.write("user/HKEY_CURRENT_USER.json",
              R"({"format":"plim-registry","version":1,"keys":[{"path":"Q","values":[)"
              R"({"name":"big","type":11,"data":18446744073709551615},{"name":"small","type":11,"data":5}]}]})");
  // Script numbers are doubles: 2^64 - 1 has no exact double and rounds to 2^64, which prints as
  // 18446744073709552000.
  EXPECT_EQ(w.run("reg.getQwordValue('HKCU', 'Q', 'big')"), "18446744073709552000");
  EXPECT_EQ(w.run("reg.getQwordValue('HKCU', 'Q', 'small')"), "5");
  // The stored type decides, not the size: 5 would fit a DWORD but is still refused.
  EXPECT_EQ(w.run("reg.getDwordValue('HKCU', 'Q', 'small')"), "null");
}

TEST(WinRegModule, DeleteValue) {
  WinRegWorld w;
  ASSERT_EQ(w.run("reg.setStringValue('HKCU', 'K', 'v', 'x')"), "true");
  // The rows run in order on one key. Deleting from a key that does not exist counts as done, but
  // a missing value in an existing key gives false. The third row removes v under the name V, so
  // the last two find it gone.
  const struct {
    const char* call;
    const char* expected;
  } cases[] = {
      {"reg.deleteValue('HKCU', 'Missing\\\\Key', 'v')", "true"},
      {"reg.deleteValue('HKCU', 'K', 'other')", "false"},
      {"reg.deleteValue('HKCU', 'K', 'V')", "true"},
      {"reg.getStringValue('HKCU', 'K', 'v')", "null"},
      {"reg.deleteValue('HKCU', 'K', 'v')", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.run(c.call), c.expected) << c.call;
}

TEST(WinRegModule, UnknownRootsAndMissingArguments) {
  WinRegWorld w;
  // Root names, unlike key and value names, must match in case.
  const struct {
    const char* call;
    const char* expected;
  } cases[] = {
      {"reg.getDwordValue('hkcu', 'K', 'v')", "null"},
      {"reg.getStringValue('HKEY_current_user', 'K', 'v')", "null"},
      {"reg.getQwordValue('hklm', 'K', 'v')", "null"},
      {"JSON.stringify(reg.enumSubKeys('hkcu', ''))", "[]"},
      {"JSON.stringify(reg.enumValues('hkcu', ''))", "[]"},
      {"reg.setStringValue('hkcu', 'K', 'v', 'x')", "false"},
      {"reg.setDwordValue('hkcu', 'K', 'v', 1)", "false"},
      {"reg.deleteValue('hkcu', 'K', 'v')", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.run(c.call), c.expected) << c.call;
  // Eight calls leave five lines: getQwordValue and the two enum functions answer an unknown root
  // without logging.
  EXPECT_EQ(w.log.text(),
            "[QjsWinReg] Unknown root key: hkcu\n[QjsWinReg] Unknown root key: HKEY_current_user\n"
            "[QjsWinReg] setStringValue: unknown root key\n[QjsWinReg] setDwordValue: unknown root key\n"
            "[QjsWinReg] deleteValue: unknown root key\n");

  // A separate capture, so that the lines checked above do not count in the comparison below.
  engine_testing::EngineLogCapture quiet;
  const char* few[] = {"reg.getDwordValue('HKCU', 'K')", "reg.getStringValue('HKCU', 'K')",
                       "reg.getQwordValue('HKCU')",      "JSON.stringify(reg.enumSubKeys('HKCU'))",
                       "JSON.stringify(reg.enumValues())", "reg.setStringValue('HKCU', 'K', 'v')",
                       "reg.setDwordValue('HKCU', 'K', 'v')", "reg.deleteValue('HKCU', 'K')"};
  for (const char* call : few) {
    const std::string result = w.run(call);
    // With too few arguments a getter gives null, an enum function an empty list and a setter or
    // deleteValue false; nothing is thrown.
    EXPECT_TRUE(result == "null" || result == "[]" || result == "false") << call << " gave " << result;
  }
  EXPECT_EQ(quiet.text(), "");
  // No call in this test stored anything, and none of them created the folder either.
  EXPECT_FALSE(std::filesystem::exists(w.dir / "user"));
}

TEST(WinRegModule, KeyNamesStayInsideTheFile) {
  WinRegWorld w;
  // Only the backslash separates keys. The path has four parts, two named "..", then "etc/passwd"
  // and "a/b", and each is a plain name inside the JSON file, not a step in the file system.
  ASSERT_EQ(w.run("reg.setStringValue('HKCU', '..\\\\..\\\\etc/passwd\\\\a/b', 'v', 'x')"), "true");
  EXPECT_EQ(w.run("reg.getStringValue('HKCU', '..\\\\..\\\\etc/passwd\\\\a/b', 'v')"), "x");
  EXPECT_EQ(w.run("JSON.stringify(reg.enumSubKeys('HKCU', '..\\\\..'))"), R"(["etc/passwd"])");
  size_t entries = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(w.dir.path())) {
    ++entries;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(entry.path().string().rfind((w.dir / "user").string(), 0), 0u) << entry.path();
  }
  EXPECT_EQ(entries, 3u);  // the folder, its file and its lock file
}

TEST(WinRegModule, MalformedFileIsReportedAndKept) {
  WinRegWorld w;
  const auto path = w.dir.write("user/HKEY_CURRENT_USER.json", "{not json");
  EXPECT_EQ(w.run("reg.getStringValue('HKCU', 'K', 'v')"), "null");
  // A write must fail here instead of starting an empty store, which would replace contents that
  // someone may still repair.
  EXPECT_EQ(w.run("reg.setStringValue('HKCU', 'K', 'v', 'x')"), "false");
  EXPECT_EQ(w.run("reg.deleteValue('HKCU', 'K', 'v')"), "false");
  EXPECT_EQ(w.run("JSON.stringify(reg.enumValues('HKCU', 'K'))"), "[]");
  EXPECT_EQ(testing_support::read_file(path), "{not json");
  const std::string log = w.log.text();
  // Only the start of each message is compared, and by searching, so the text after it and the
  // order of the lines are left open.
  for (const char* line : {"[QjsWinReg] getStringValue error: malformed registry file ",
                           "[QjsWinReg] setStringValue error: malformed registry file ",
                           "[QjsWinReg] deleteValue error: malformed registry file ",
                           "[QjsWinReg] enumValues error: malformed registry file "})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace
