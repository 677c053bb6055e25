#pragma once

// One private folder per fuzzing process, for the targets whose parser reads from disk.
// It is removed when the process ends normally.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace plim_fuzz {

inline const std::filesystem::path& temp_dir() {
  struct Dir {
    std::filesystem::path path;
    Dir() {
      std::string pattern = (std::filesystem::temp_directory_path() / "plim-fuzz-XXXXXX").string();
      if (!mkdtemp(pattern.data())) std::abort();
      path = pattern;
    }
    ~Dir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Dir dir;
  return dir.path;
}

}  // namespace plim_fuzz
