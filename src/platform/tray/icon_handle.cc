#include "platform/tray/icon_handle.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/files/file_handle.h"

namespace Tray {
namespace {

// The status item hosts scale whatever they get; a huge picture would only make every
// property read and NewIcon round trip heavy.
constexpr int kMaxIconSide = 256;

}  // namespace

IconHandle IconHandle::from_file(const std::string& path) {
  IconHandle icon;
  if (path.empty()) return icon;
  // The decoder reads by name; it gets the checked file's own descriptor entry, so a FIFO,
  // a socket or a device never reaches it.
  int code = 0;
  const platform::FileHandle file = platform::open_regular_file(path, O_RDONLY, &code);
  if (!file.valid()) return icon;
  const std::string checked = platform::descriptor_open_path(file.fd());
  int file_width = 0;
  int file_height = 0;
  if (!gdk_pixbuf_get_file_info(checked.c_str(), &file_width, &file_height)) return icon;
  GError* error = nullptr;
  GdkPixbuf* loaded = file_width > kMaxIconSide || file_height > kMaxIconSide
                          ? gdk_pixbuf_new_from_file_at_size(checked.c_str(), kMaxIconSide, kMaxIconSide, &error)
                          : gdk_pixbuf_new_from_file(checked.c_str(), &error);
  if (!loaded) {
    g_clear_error(&error);
    return icon;
  }
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(loaded) ? g_object_ref(loaded) : gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  if (!rgba) return icon;
  const int w = gdk_pixbuf_get_width(rgba);
  const int h = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  icon.argb.resize(static_cast<size_t>(w) * h * 4);
  uint8_t* out = icon.argb.data();
  for (int y = 0; y < h; ++y) {
    const guint8* row = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x, out += 4) {
      const guint8* p = row + x * 4;  // R G B A
      out[0] = p[3];
      out[1] = p[0];
      out[2] = p[1];
      out[3] = p[2];
    }
  }
  g_object_unref(rgba);
  icon.width = w;
  icon.height = h;
  return icon;
}

IconHandle IconHandle::from_resource(int id) {
  IconHandle icon;
  if (id == kApplicationIconId) icon.theme_name = "application-x-executable";
  return icon;
}

}  // namespace Tray
