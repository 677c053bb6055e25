#include "fixture_layout.h"

#include <gtest/gtest.h>

#include "ship_layout_maker.h"

namespace fs = std::filesystem;

namespace app_testing {

Layout::Layout(const Scripts& scripts, const std::string& fixture, bool make_tree, const std::string& backend) {
  fs::create_directories(dir_ / "app");
  // A hard link, not a copy: sanitizer builds of the host are hundreds of megabytes, and
  // many layouts live at once when the suite runs in parallel.
  std::error_code linked;
  fs::create_hard_link(testing_support::build_path(fixture), exe(), linked);
  if (linked) fs::copy_file(testing_support::build_path(fixture), exe());
  for (const auto& [name, content] : scripts) dir_.write("src/" + name, content);
  if (make_tree) {
    fs::path tree;
    std::string error;
    ShipLayoutOptions options;
    options.backend = backend;  // the tree must name the configured backend
    EXPECT_TRUE(make_ship_layout(dir_ / "src", dir_ / "app", options, &tree, &error)) << error;
    tree_ = tree;
  }
}

testing_support::ProcessResult Layout::run(std::vector<std::string> args) const {
  args.insert(args.begin(), exe().string());
  return testing_support::run_process(args, env());
}

std::map<std::string, std::optional<std::string>> Layout::env() const {
  return {{"LOCALAPPDATA", (dir_ / "local").string()}, {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
}

void make_user_folders(const Layout& layout) {
  fs::create_directories(layout.root() / "local");
  fs::create_directories(layout.root() / "run");
  fs::permissions(layout.root() / "run", fs::perms::owner_all, fs::perm_options::replace);
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace app_testing
