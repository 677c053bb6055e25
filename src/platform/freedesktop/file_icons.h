#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::freedesktop {

// The icons the desktop shows for files, drawn without a toolkit so that any thread may
// use them: GIO names the icons of a file's type, the XDG icon themes (the configured
// one, the themes it inherits, hicolor, then the unthemed pixmaps) hold the images, and
// gdk-pixbuf reads and scales them. One object per thread: it caches the theme indexes.
class FileIcons {
 public:
  // The theme looked in first when the desktop settings name none.
  static constexpr const char* kDefaultTheme = "Adwaita";

  FileIcons();

  // The icon of the file at `path` as size x size RGBA pixels (not premultiplied, top row
  // first), the image centred when it is not square. Nothing when the file cannot be
  // read or no theme holds any of its icons.
  std::optional<std::vector<uint8_t>> render(const std::string& path, int size);

  // The image file of the first of `names` that a theme holds, at the size nearest to
  // `size`; empty when none does.
  std::string find(const std::vector<std::string>& names, int size);

 private:
  struct Directory {
    std::string path;  // relative to the theme's folder
    int size = 0, min_size = 0, max_size = 0, threshold = 2;
    enum class Type { Fixed, Scalable, Threshold } type = Type::Threshold;
  };
  struct Theme {
    bool loaded = false;
    std::vector<std::string> bases;  // the theme's folders, first found first
    std::vector<Directory> directories;
    std::vector<std::string> inherits;
  };

  Theme& theme(const std::string& name);
  static std::string image_in(const Theme& theme, const Directory& directory, const std::string& name);
  std::string lookup(const Theme& theme, const std::string& name, int size);

  std::string user_theme_;
  std::vector<std::string> icon_roots_;  // the folders that hold themes
  std::map<std::string, Theme> themes_;
};

}  // namespace platform::freedesktop
