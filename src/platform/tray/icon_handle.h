#pragma once

// An icon as the status item shows it: either pixels (ARGB32 rows in network byte order,
// what the IconPixmap property carries) decoded from a file, or the name of a theme icon.
// Move-only; the pixels belong to the handle, a theme name is shared (not owned).
#include <cstdint>
#include <string>
#include <vector>

namespace Tray {

class IconHandle {
 public:
  IconHandle() = default;
  IconHandle(IconHandle&&) noexcept = default;
  IconHandle& operator=(IconHandle&&) noexcept = default;
  IconHandle(const IconHandle&) = delete;
  IconHandle& operator=(const IconHandle&) = delete;

  // An empty path gives an empty handle; otherwise the decoded image of the file (PNG, ICO
  // and every other format gdk-pixbuf reads), at most 256 pixels on its longer side. A file
  // that does not decode gives an empty handle.
  static IconHandle from_file(const std::string& path);
  // The executable carries no icon resources: every id gives an empty handle, except the
  // system's application icon (32512), which is the theme icon "application-x-executable".
  static IconHandle from_resource(int id);

  // Whether there is an icon at all (the handle of the Windows-shaped contract).
  bool has_handle() const { return width > 0 || !theme_name.empty(); }
  bool owned() const { return width > 0; }

  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;  // width * height * 4 bytes, A R G B per pixel
  std::string theme_name;
};

constexpr int kApplicationIconId = 32512;

}  // namespace Tray
