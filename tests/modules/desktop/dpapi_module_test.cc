/*
 * Exercises the dpapi script module: its Base64 codec, round trips, refused input, what reaches
 * the log, credential lookup and the key file's modes. DpapiWorld installs the module with a key
 * folder in a temporary directory and publishes it as a global, so tests call it through short
 * script expressions and compare the resulting text. Cases that need another key or a session bus
 * of their own run the dpapi_probe program instead, and results() picks the values out of its
 * output. Refused calls answer null, and the captured log text tells the reasons apart.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "engine_fixture.h"
#include "modules/desktop/dpapi_module.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

// The values a probe printed, one per line.
std::string results(const std::string& out) {
  // Lines without the prefix, such as log output, are dropped: a log line followed by "RESULT:a"
  // gives just "a" and a newline.
  std::string values;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = out.size();
    // The prefix is 7 characters long. An empty value still adds its newline, so it stays distinct
    // from a value that was never printed.
    if (out.compare(start, 7, "RESULT:") == 0) values += out.substr(start + 7, end - start - 7) + "\n";
    start = end + 1;
  }
  return values;
}

using QjsDpapi::base64_decode;
using QjsDpapi::base64_encode;

// Members are destroyed in reverse order, so the engine goes before the log capture and before the
// folder that holds its keys. The capture is also in place before the engine is built.
struct DpapiWorld {
  testing_support::TempDir dir;
  engine_testing::EngineLogCapture log;
  engine_testing::Engine e;
  DpapiWorld() {
    install_dpapi_module(e.context, dir / "keys");
    // An import is visible only inside its own module, so the namespace is put on globalThis for
    // the separate scripts that run() evaluates.
    EXPECT_EQ(e.run_module("import * as dpapi from 'dpapi'; globalThis.dpapi = dpapi;"), "ok");
  }
  std::string run(const std::string& code) { return e.run(code); }
};

TEST(DpapiBase64, StrictCodec) {
  // A null `bytes` means refusal, while an empty string is a valid result. In "Zh==" the h is 33,
  // binary 100001: its upper two bits complete the f and the lower four are dropped, so it decodes
  // just like "Zg==".
  const struct {
    const char* text;
    const char* bytes;  // null: invalid
  } cases[] = {
      {"", ""},         {"Zg==", "f"},    {"Zm8=", "fo"},   {"Zm9v", "foo"},  {"Zh==", "f"},  // spare bits dropped
      {"Zg=", nullptr}, {"Z===", nullptr}, {"Zg=a", nullptr}, {"=Zm9", nullptr}, {"Zm 9", nullptr},
      {"Zm9-", nullptr}, {"Zm9_", nullptr}, {"Zm9v\n", nullptr},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(decoded) << c.text;
    } else {
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes) << c.text;
    }
  }
  for (const std::string plain : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00\x01"}) {
    const std::vector<uint8_t> bytes(plain.begin(), plain.end());
    const std::string text = base64_encode(bytes);
    // Padding rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, 0
    // bytes give 0.
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

TEST(DpapiModule, RoundTrips) {
  DpapiWorld w;
  // protect converts its argument to a string, so 12.5 comes back as "12.5" and a symbol throws,
  // but a missing argument answers null. The credential lookup does not convert: 42 answers null.
  const struct {
    const char* call;
    const char* expected;
  } cases[] = {
      {"dpapi.isAvailable()", "true"},
      {"dpapi.isAvailable(1, 2)", "true"},
      {"dpapi.unprotect(dpapi.protect('grüße ✓ 日本'))", "grüße ✓ 日本"},
      {"dpapi.unprotect(dpapi.protect(''))", ""},
      {"dpapi.unprotect(dpapi.protect(12.5))", "12.5"},
      {"dpapi.unprotectBytes(dpapi.protect('grüße')) === Buffer_b64", "true"},
      {"dpapi.protect('a') !== dpapi.protect('a')", "true"},  // a fresh nonce each time
      {"dpapi.protect()", "null"},
      {"dpapi.unprotect()", "null"},
      {"dpapi.unprotectBytes()", "null"},
      {"dpapi.readGenericCredentialBytes()", "null"},
      {"dpapi.readGenericCredentialBytes(42)", "null"},
      {"dpapi.protect(Symbol())", "throws TypeError: cannot convert symbol to string"},
  };
  // The Base64 of the UTF-8 bytes of "grüße", as Node.js's Buffer gives it.
  w.run("globalThis.Buffer_b64 = 'Z3LDvMOfZQ=='");
  for (const auto& c : cases) EXPECT_EQ(w.run(c.call), c.expected) << c.call;
  // The nulls for missing or wrongly typed arguments, and the thrown TypeError, must leave no log
  // line, unlike the refusals in RefusedBlobs.
  EXPECT_EQ(w.log.text(), "");
}

TEST(DpapiModule, RefusedBlobs) {
  DpapiWorld w;
  const auto blob = base64_decode(w.run("dpapi.protect('secret')"));
  ASSERT_TRUE(blob);
  // One bit flipped in the ciphertext, in the tag, and in the version byte.
  auto flipped = [&](size_t index) {
    // Works on a copy, so each altered blob differs from the intact one in a single bit. Base64
    // has no quotes or backslashes, so the result can stand in a script literal as it is.
    std::vector<uint8_t> bytes = *blob;
    bytes[index] ^= 1;
    return "'" + base64_encode(bytes) + "'";
  };
  const std::string in_body = "dpapi.unprotect(" + flipped(14) + ")";
  const std::string in_tag = "dpapi.unprotect(" + flipped(blob->size() - 1) + ")";
  const std::string in_version = "dpapi.unprotectBytes(" + flipped(0) + ")";
  // The line shows how far a call got. 'abc' and 'ab c' fail in decoding and log no error number;
  // 'Zm9vYmFy' decodes to "foobar" and is turned down only afterwards, with a number.
  const struct {
    std::string call;
    const char* line;
  } cases[] = {
      {in_body, "[QjsDpapi] unprotect failed, GetLastError=74\n"},
      {in_tag, "[QjsDpapi] unprotect failed, GetLastError=74\n"},
      {in_version, "[QjsDpapi] unprotectBytes failed, GetLastError=74\n"},
      {"dpapi.unprotect('')", "[QjsDpapi] unprotect failed, GetLastError=22\n"},
      {"dpapi.unprotect('Zm9vYmFy')", "[QjsDpapi] unprotect failed, GetLastError=74\n"},
      {"dpapi.unprotect('abc')", "[QjsDpapi] unprotect: input is not valid base64\n"},
      {"dpapi.unprotect('ab c')", "[QjsDpapi] unprotect: input is not valid base64\n"},
      {"dpapi.unprotectBytes('ab-_')", "[QjsDpapi] unprotectBytes: input is not valid base64\n"},
      {"dpapi.readGenericCredentialBytes('')", "[QjsDpapi] readGenericCredentialBytes failed, GetLastError=22\n"},
      {"dpapi.readGenericCredentialBytes('a\\0b')", "[QjsDpapi] readGenericCredentialBytes failed, GetLastError=22\n"},
      {"dpapi.readGenericCredentialBytes('x'.repeat(131069))",
       "[QjsDpapi] readGenericCredentialBytes failed, GetLastError=22\n"},
      {"dpapi.readGenericCredentialBytes('x'.repeat(32768))",
       "[QjsDpapi] readGenericCredentialBytes failed, GetLastError=84\n"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each call lets the whole text be compared, so a second or surplus line
    // fails the case too.
    engine_testing::EngineLogCapture log;
    EXPECT_EQ(w.run(c.call), "null") << c.call;
    EXPECT_EQ(log.text(), c.line) << c.call;
  }
  // A blob made under another user's key does not open here.
  testing_support::TempDir other;
  // The probe gets a key folder of its own, so its blob is well formed but sealed with a different
  // key from the one in `w`.
  const auto foreign = testing_support::run_process(
      {testing_support::build_path("tests/modules/desktop/dpapi_probe"), (other / "keys").string(), "dpapi.protect('x')"});
  ASSERT_EQ(foreign.exit_code, 0) << foreign.err;
  const std::string foreign_blob = results(foreign.out);
  ASSERT_FALSE(foreign_blob.empty());
  // results() ends the value with a newline, which has to go: a raw line break inside a quoted
  // script string is a syntax error.
  EXPECT_EQ(w.run("dpapi.unprotect('" + foreign_blob.substr(0, foreign_blob.size() - 1) + "')"), "null");
}

TEST(DpapiModule, NothingSecretReachesTheLog) {
  DpapiWorld w;
  EXPECT_EQ(w.run("dpapi.unprotect(dpapi.protect('hunter2-secret'))"), "hunter2-secret");
  EXPECT_EQ(w.run("dpapi.readGenericCredentialBytes('hunter2-target') === null"), "true");
  // The plaintext and the credential's target name both contain "hunter2", so one search covers
  // both calls.
  EXPECT_EQ(w.log.text().find("hunter2"), std::string::npos) << w.log.text();
}

// A Secret Service of our own: a private session bus with an unlocked keyring, filled by
// secret-tool as a user would.
TEST(DpapiModule, GenericCredentialsFromTheSecretService) {
  testing_support::TempDir home;
  const std::string probe = testing_support::build_path("tests/modules/desktop/dpapi_probe");
  const std::string keys = (home / "keys").string();
  // `sh -c` hands the probe's path to the script as $0 and the key folder as $1. The loop waits up
  // to about 10 seconds (100 times 0.1) for the secrets name to have an owner, since the daemon
  // starts in the background and secret-tool needs it.
  const std::string script =
      "mkdir -p \"$XDG_RUNTIME_DIR\" && chmod 700 \"$XDG_RUNTIME_DIR\"\n"
      "printf pw | gnome-keyring-daemon --unlock --components=secrets --foreground >/dev/null 2>&1 &\n"
      "K=$!\n"
      "for i in $(seq 100); do\n"
      "  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus"
      " --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true && break\n"
      "  sleep 0.1\n"
      "done\n"
      "printf 's3cret' | secret-tool store --label=x target T\n"
      "printf '' | secret-tool store --label=y target Empty\n"
      "for t in T Empty Missing; do \"$0\" \"$1\" \"String(dpapi.readGenericCredentialBytes('$t'))\"; done\n"
      "kill $K\n";
  // Home, data and runtime folders all lie in the temporary directory, which keeps the keyring
  // apart from the user's own. The timeout bounds the whole session should the daemon or a lookup
  // hang.
  const auto result = testing_support::run_process(
      {"/usr/bin/timeout", "60", "dbus-run-session", "--", "sh", "-c", script, probe, keys},
      {{"HOME", home.path().string()},
       {"XDG_DATA_HOME", (home / "data").string()},
       {"XDG_RUNTIME_DIR", (home / "run").string()}});
  // One line each for T, Empty and Missing: the Base64 of "s3cret", an empty string for a stored
  // empty secret, and null. An empty secret must not look like a missing one.
  EXPECT_EQ(results(result.out), "czNjcmV0\n\nnull\n") << result.out << result.err;
}

TEST(DpapiModule, NoSecretServiceAnswersNull) {
  testing_support::TempDir home;
  const std::string probe = testing_support::build_path("tests/modules/desktop/dpapi_probe");
  const std::string call = "String(dpapi.readGenericCredentialBytes('T'))";
  // No bus at all.
  auto result = testing_support::run_process({probe, (home / "keys").string(), call},
                                             {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                              {"XDG_RUNTIME_DIR", home.path().string()},
                                              {"DISPLAY", std::nullopt}});
  EXPECT_EQ(results(result.out), "null\n");
  // A null alone would not show why the lookup failed, so the logged error number is checked as
  // well.
  EXPECT_NE(result.out.find("readGenericCredentialBytes failed, GetLastError=2"), std::string::npos) << result.err;
  // A bus on which nothing serves secrets (nothing gets started for the question either).
  result = testing_support::run_process(
      {"/usr/bin/timeout", "30", "dbus-run-session", "--", probe, (home / "keys").string(), call});
  EXPECT_EQ(results(result.out), "null\n") << result.out << result.err;
}

TEST(DpapiModule, KeyFileIsPrivate) {
  DpapiWorld w;
  // A successful protect comes first, so that a key has certainly been written before the files
  // are looked at.
  ASSERT_NE(w.run("dpapi.protect('x')"), "null");
  struct stat st{};
  ASSERT_EQ(::stat((w.dir / "keys").c_str(), &st), 0);
  // st_mode also carries the file type; the mask keeps the permission bits, so a folder's 040700
  // compares as 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((w.dir / "keys" / "user.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

}  // namespace
