#include "webview/app_scheme.h"

#include <gtest/gtest.h>

#include <deque>

#include "engine_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::webview::AppResponse;
using core::webview::AppSchemeConfig;
using core::webview::serve_app_request;
using testing_support::TempDir;
using Source = AppResponse::Source;

// Adds one embedded file under the key `path`. Stored strings are kept until the program ends, so
// entries registered by one test do not dangle in the next.
void register_entry(const std::string& path, const std::string& bytes) {
  // A deque, because emplace_back leaves references to its existing elements valid; a vector could
  // move the strings, and short ones hold their bytes inside the object.
  static std::deque<std::string> storage;  // the file system keeps pointers into it
  const std::string& data = storage.emplace_back(bytes);
  const std::string& key = storage.emplace_back(path);
  const vfs::EmbeddedFile row{key.c_str(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                              0};
  vfs::Vfs::GetInstance()->register_entries(&row, 1);
}

// A working folder with the UI below app/, a secret beside it, and embedded files.
class AppScheme : public ::testing::Test {
 protected:
  // Runs before each test with a fresh folder, while the embedded entries are registered again
  // under the same keys.
  void SetUp() override {
    // The names cover a space, UTF-8 bytes, a literal percent sign and "%zz", which looks like an
    // escape but has no hex digits.
    for (const char* name : {"index.html", "assets/main.js", "b.css", "sp ace.txt", "\xC3\xBCn\xC3\xAF.txt",
                             "100%.txt", "%zz.txt", "both.txt"})
      dir_.write(std::string("app/") + name, std::string("disk:") + name);
    dir_.write("secret.txt", "secret");
    // A link's relative target counts from the link's own folder, so this one leads out of app/ to
    // the secret, while inside.js stays below app/.
    fs::create_symlink("../secret.txt", dir_ / "app/leak.txt");
    fs::create_symlink("assets/main.js", dir_ / "app/inside.js");
    fs::create_directories(dir_ / "app/folder");
    // both.txt exists on disk and embedded with different texts, which shows the precedence.
    // only-vfs.css has no disk copy, and readme.txt is registered without the "app/" prefix.
    register_entry("app/both.txt", "vfs:both.txt");
    register_entry("app/only-vfs.css", "vfs:only-vfs.css");
    register_entry("readme.txt", "vfs:readme.txt");
    config_.asset_root = dir_ / "app";
  }

  std::string disk(const std::string& rel) const { return (dir_ / "app" / rel).string(); }

  TempDir dir_;
  AppSchemeConfig config_;
};

// For refused and missing requests `path` stays empty and is not compared.
struct Case {
  const char* url;
  int status;
  Source source;
  std::string path;  // disk path below app/, or the embedded key
};

// Separates 401, for a URL that climbs out or hides a separator or NUL in an escape, from 404, for
// one that finds nothing it may serve. For instance "a/../b.css" stays inside and gives b.css,
// though no folder "a" exists, while "../../x" climbs above the root. "100%25.txt" decodes once to
// "100%.txt".
TEST_F(AppScheme, UrlToPathTable) {
  const std::string index = "index.html";
  const Case cases[] = {
      // index forms
      {"app://index.html", 200, Source::disk, index},
      {"app://", 200, Source::disk, index},
      {"app:///", 200, Source::disk, index},
      {"app://index.html/", 200, Source::disk, index},
      {"app://app/index.html", 200, Source::disk, index},
      {"app://local/index.html", 200, Source::disk, index},
      // query, fragment, relative references of the start page
      {"app://index.html/assets/main.js?v=3#top", 200, Source::disk, "assets/main.js"},
      {"app://index.html/a/../b.css", 200, Source::disk, "b.css"},
      // climbing out: plain, escaped, and escapes that would smuggle a separator or NUL
      {"app://../secret.txt", 401, Source::none, ""},
      {"app://index.html/../../x", 401, Source::none, ""},
      {"app://index.html/%2e%2e/secret.txt", 401, Source::none, ""},
      {"app://index.html/%2E%2E", 401, Source::none, ""},
      {"app://index.html/..%2Fsecret.txt", 401, Source::none, ""},
      {"app://index.html/a%2fb.txt", 401, Source::none, ""},
      {"app://index.html/a%5Cb.txt", 401, Source::none, ""},
      {"app://index.html/a%00.txt", 401, Source::none, ""},
      // escapes decoded once: spaces, non-ASCII names, a literal "%"
      {"app://index.html/sp%20ace.txt", 200, Source::disk, "sp ace.txt"},
      {"app://index.html/%C3%BCn%C3%AF.txt", 200, Source::disk, "\xC3\xBCn\xC3\xAF.txt"},
      {"app://index.html/100%25.txt", 200, Source::disk, "100%.txt"},
      {"app://index.html/%zz.txt", 200, Source::disk, "%zz.txt"},
      // links: inside the root followed, out of it refused (falls to a miss)
      {"app://index.html/inside.js", 200, Source::disk, "assets/main.js"},
      {"app://index.html/leak.txt", 404, Source::none, ""},
      // disk before the embedded files; then "app/" entries; then the whole file system
      {"app://index.html/both.txt", 200, Source::disk, "both.txt"},
      {"app://index.html/only-vfs.css", 200, Source::vfs, "app/only-vfs.css"},
      {"app://readme.txt", 200, Source::vfs, "readme.txt"},
      // an absolute path never leaves the root; folders and misses are 404
      {"app:////etc/passwd", 404, Source::none, ""},
      {"app://index.html/folder", 404, Source::none, ""},
      {"app://index.html/missing.js", 404, Source::none, ""},
  };
  for (const Case& c : cases) {
    const AppResponse r = serve_app_request(c.url, config_);
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.source, c.source) << c.url;
    if (c.source == Source::disk) {
      // The expected path is resolved like this because the response names the real file: a
      // request for inside.js reports assets/main.js, and a temporary folder reached through a
      // link still compares equal.
      EXPECT_EQ(r.path, fs::weakly_canonical(disk(c.path)).string()) << c.url;
      // The body repeats the name given in SetUp, so index.html must arrive as "disk:index.html";
      // an embedded copy would start with "vfs:".
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.body()), r.body_size()), "disk:" + c.path) << c.url;
    } else if (c.source == Source::vfs) {
      EXPECT_EQ(r.path, c.path) << c.url;
    }
  }
}

// With use_local_root set, embedded files no longer fill gaps. The two requests expected to miss
// are answered with 200 in the table above, and b.css shows that the disk root still serves.
TEST_F(AppScheme, LocalGenerationIsTheWholeInterface) {
  config_.use_local_root = true;
  EXPECT_EQ(serve_app_request("app://index.html/b.css", config_).status, 200);
  EXPECT_EQ(serve_app_request("app://index.html/only-vfs.css", config_).status, 404);
  EXPECT_EQ(serve_app_request("app://readme.txt", config_).status, 404);
}

TEST_F(AppScheme, MissingRootFallsToEmbeddedFiles) {
  // This folder is never created, so the disk lookup has nothing to find and the embedded entry
  // has to answer.
  config_.asset_root = dir_ / "absent";
  const AppResponse r = serve_app_request("app://index.html/only-vfs.css", config_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.source, Source::vfs);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.body()), r.body_size()), "vfs:only-vfs.css");
}

// Without a page of the application's own the built-in one is shown, and the log names the
// file that was looked for; other embedded files are served without a word.
TEST_F(AppScheme, BuiltInPageIsShownWhereNoPageIsAndTheLogSaysSo) {
  // Registered only here, as SetUp provides index.html on disk alone. The entry outlives this
  // test, but where the disk root holds a page that one comes first.
  register_entry("app/index.html", "vfs:index.html");
  config_.vfs_prefix = "app";
  config_.asset_root = dir_ / "absent";
  // Has to exist before the requests, so that it captures what they log.
  engine_testing::EngineLogCapture log;
  for (const char* url : {"app://index.html", "app://index.html/only-vfs.css"}) {
    const AppResponse r = serve_app_request(url, config_);
    EXPECT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.source, Source::vfs) << url;
  }
  // Comparing the whole text also proves that the stylesheet request logged nothing: a second line
  // would break the equality.
  EXPECT_EQ(log.text(),
            "[SaucerWebView] no page at " + (dir_ / "absent/index.html").string() + ": showing the built-in page\n");
}

// Upper-case "a.HTM" and "logo.PNG" must match like lower case, and "bundle.js.map" goes by its
// last extension. ".env" and "dir.d/noext" count as having none, since a leading dot or a dot in a
// folder name starts no extension, and they get the generic binary type.
TEST(AppSchemeMime, ByExtensionCaseInsensitive) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},   {"a.HTM", "text/html; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},  {"s.css", "text/css; charset=utf-8"},
      {"bundle.js.map", "application/json; charset=utf-8"},
      {"logo.PNG", "image/png"},                    {"p.jpeg", "image/jpeg"},
      {"i.svg", "image/svg+xml"},                   {"f.woff2", "font/woff2"},
      {"notes", "application/octet-stream"},        {".env", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},  {"x.bin", "application/octet-stream"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(core::webview::mime_type_for(name), mime) << name;
}

TEST(AppSchemeHeaders, NoCacheOnlyInDevelopment) {
  using Headers = std::map<std::string, std::string>;
  // Whole maps are compared, so an extra header fails the test as surely as a missing one.
  EXPECT_EQ(core::webview::response_headers(false), (Headers{{"Access-Control-Allow-Origin", "*"}}));
  EXPECT_EQ(core::webview::response_headers(true), (Headers{{"Access-Control-Allow-Origin", "*"},
                                                            {"Cache-Control", "no-store, no-cache, must-revalidate"},
                                                            {"Expires", "0"},
                                                            {"Pragma", "no-cache"}}));
}

}  // namespace
