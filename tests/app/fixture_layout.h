#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace app_testing {

using Scripts = std::vector<std::pair<std::string, std::string>>;

// A copy of a fixture program (a path in the build tree, e.g. "tests/app/plim_headless")
// beside a verified script tree made from `scripts` (file name to content), in a folder of
// its own that also serves as the user's folders.
class Layout {
 public:
  explicit Layout(const Scripts& scripts, const std::string& fixture = "tests/app/plim_headless",
                  bool make_tree = true, const std::string& backend = "quickjs");
  std::filesystem::path exe() const { return dir_ / "app/plim"; }
  const std::filesystem::path& tree() const { return tree_; }
  const std::filesystem::path& root() const { return dir_.path(); }

  testing_support::ProcessResult run(std::vector<std::string> args = {}) const;
  // The user's folders below root(): LOCALAPPDATA and XDG_RUNTIME_DIR.
  std::map<std::string, std::optional<std::string>> env() const;

 private:
  testing_support::TempDir dir_{};
  std::filesystem::path tree_;
};

// Creates the folders Layout's environment names.
void make_user_folders(const Layout& layout);

// How often `needle` occurs in `text` (a program's log).
size_t count(const std::string& text, const std::string& needle);

}  // namespace app_testing
