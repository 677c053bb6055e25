// The hello application of examples/hello, packaged and started as the README's guide
// does it: a copy of the program, the script tree made by the ship-layout tool beside it,
// and the page folder app/ in the folder the program starts in.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "page_host.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using page_testing::Host;
using page_testing::HostOptions;
using testing_support::build_path;
using testing_support::source_path;

// The program and the script tree of `scripts` in `folder`, made with the tool as a user
// makes them.
void package(const fs::path& folder, const std::string& scripts) {
  fs::create_directories(folder);
  // A hard link stands for the guide's copy: sanitizer builds of the program are large.
  std::error_code linked;
  fs::create_hard_link(build_path("src/app/plim"), folder / "plim", linked);
  if (linked) fs::copy_file(build_path("src/app/plim"), folder / "plim");
  const auto made =
      testing_support::run_process({build_path("tools/ship_layout/make_ship_layout"), scripts, folder.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
}

// The hello application, packaged in `folder` with its page.
void package_hello(const fs::path& folder) {
  package(folder, source_path("examples/hello/script"));
  if (::testing::Test::HasFatalFailure()) return;
  fs::copy(source_path("examples/hello/app"), folder / "app", fs::copy_options::recursive);
}

// The user's folders of a run, all below `dir`: web storage, caches, crash reports.
HostOptions user_folders(const fs::path& dir, const fs::path& cwd) {
  HostOptions options;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                           "LOCALAPPDATA", "XDG_RUNTIME_DIR"}) {
    const fs::path folder = dir / "user" / name;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    options.env[name] = folder.string();
  }
  options.cwd = cwd;
  return options;
}

std::vector<std::string> lines_with(const std::string& log, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

TEST(HelloApp, PackagedAsTheGuideSaysItReadsItsFileTicksAndAnswersThePage) {
  testing_support::TempDir dir;
  const fs::path package = dir / "hello-app";
  package_hello(package);
  if (HasFatalFailure()) return;

  Host host(package / "plim", dir / "hello.log", user_folders(dir.path(), package));
  ASSERT_TRUE(host.wait_for("hello: the page shows ")) << host.log();
  host.signal(SIGINT);
  page_testing::expect_clean_end(host, 0, "console-ctrl-c");
  const std::string log = host.log();

  // The answer came from greeting.txt beside the script, the seconds from its timer.
  const auto shown = lines_with(log, "hello: the page shows ");
  ASSERT_EQ(shown.size(), 1u) << log;
  EXPECT_TRUE(std::regex_search(
      shown[0], std::regex(R"(hello: the page shows \{"answer":"Hello from greeting\.txt, page!","seconds":[1-9]\d*\}$)")))
      << shown[0];
  EXPECT_EQ(lines_with(log, "hello: shutdown after ").size(), 1u) << log;
  // The application's own page, and a start with nothing to warn about: the missing
  // optional shim is a debug line.
  EXPECT_TRUE(lines_with(log, "showing the built-in page").empty()) << log;
  EXPECT_EQ(lines_with(log, "[engine] [debug] [Qjs] Shim not found: web_api_shim.js").size(), 1u) << log;
  EXPECT_EQ(lines_with(log, "[engine] [warning] ").size(), 0u) << log;
  EXPECT_EQ(lines_with(log, "[engine] [error] ").size(), 0u) << log;
}

// Started where there is no app/ folder, the program shows its built-in page and says
// which file it looked for.
TEST(HelloApp, WithoutItsPageFolderTheLogNamesThePageLookedFor) {
  testing_support::TempDir dir;
  const fs::path package = dir / "hello-app";
  package_hello(package);
  if (HasFatalFailure()) return;
  fs::remove_all(package / "app");

  Host host(package / "plim", dir / "hello.log", user_folders(dir.path(), package));
  const std::string line = "[engine] [info] [SaucerWebView] no page at " + (package / "app/index.html").string() +
                           ": showing the built-in page";
  ASSERT_TRUE(host.wait_for(line)) << host.log();
  host.signal(SIGINT);
  page_testing::expect_clean_end(host, 0, "console-ctrl-c");
}

// The README's SQLite example, copied out of the README as it stands, packaged as an
// application of its own and started twice: the rows of the first run are read by the second.
TEST(HelloApp, TheGuidesSqliteExampleStoresAndReadsRows) {
  std::ifstream readme(source_path("README.md"));
  const std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
  const std::string opening = "```js\n// main.js: notes kept in SQLite";
  const size_t begin = text.find(opening);
  ASSERT_NE(begin, std::string::npos);
  const size_t end = text.find("\n```\n", begin);
  ASSERT_NE(end, std::string::npos);
  const std::string entry = text.substr(begin + 6, end + 1 - (begin + 6));

  testing_support::TempDir dir;
  const fs::path scripts = dir / "notes-script";
  fs::create_directories(scripts);
  std::ofstream(scripts / "main.js") << entry;
  const fs::path folder = dir / "notes-app";
  package(folder, scripts.string());
  if (HasFatalFailure()) return;

  const HostOptions folders = user_folders(dir.path(), folder);
  struct Run {
    const char* added;
    const char* listed;
    const char* open;
  };
  const Run runs[] = {
      {"notes: added note 1", "notes: 2 notes, the first: buy milk (done: 1)", "notes: 1 open"},
      {"notes: added note 3", "notes: 4 notes, the first: buy milk (done: 1)", "notes: 2 open"},
  };
  int started = 0;
  for (const Run& run : runs) {
    Host host(folder / "plim", dir / ("notes-" + std::to_string(++started) + ".log"), folders);
    ASSERT_TRUE(host.wait_for(run.open)) << host.log();
    host.signal(SIGINT);
    page_testing::expect_clean_end(host, 0, "console-ctrl-c");
    const std::string log = host.log();
    EXPECT_EQ(lines_with(log, run.added).size(), 1u) << log;
    EXPECT_EQ(lines_with(log, run.listed).size(), 1u) << log;
    EXPECT_EQ(lines_with(log, "[engine] [error] ").size(), 0u) << log;
  }
  EXPECT_TRUE(fs::is_regular_file(fs::path(folders.env.at("LOCALAPPDATA")) / "com.plim.app/webstorage/notes.db"));
}

}  // namespace
