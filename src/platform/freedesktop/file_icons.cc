/*
 * Turns a file path into icon pixels in three stages: GIO supplies the icon or its candidate
 * names, find() picks an image file from the icon themes, and rasterise() decodes it into a square
 * RGBA buffer. An icon that is itself a file skips the theme search. The constructor fixes the
 * configured theme and the list of icon folders. theme() reads an index on first use and keeps it
 * in themes_, so a theme installed or changed later may go unnoticed by the same object.
 */
#include "platform/freedesktop/file_icons.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "platform/files/file_handle.h"

namespace platform::freedesktop {
namespace {

template <typename T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};
// Gives back one owned reference, so a borrowed pointer must be g_object_ref'd before it is
// wrapped, as render() does with the icon's file.
template <typename T>
using Ref = std::unique_ptr<T, Unref<T>>;

struct FreeKeyFile {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
struct FreeStrv {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using Strv = std::unique_ptr<gchar*, FreeStrv>;

// Extensions of theme images, in the order themes prefer them.
constexpr const char* kExtensions[] = {".png", ".svg", ".xpm"};

bool is_file(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR); }

// Empty parts are dropped, so "a,,b," gives two parts; spaces around a part are kept.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

int integer(GKeyFile* keys, const char* group, const char* key, int fallback) {
  GError* error = nullptr;
  const int value = g_key_file_get_integer(keys, group, key, &error);
  if (error) {
    g_error_free(error);
    return fallback;
  }
  return value;
}

std::string text(GKeyFile* keys, const char* group, const char* key) {
  gchar* value = g_key_file_get_string(keys, group, key, nullptr);
  if (!value) return {};
  std::string out(value);
  g_free(value);
  return out;
}

// The icon theme the desktop settings name, when its schema is installed.
std::string configured_theme() {
  // g_settings_new aborts the process when the schema is not installed, and reading an unknown key
  // does so too, so both are looked up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return {};
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return {};
  const bool has_key = g_settings_schema_has_key(schema, "icon-theme");
  g_settings_schema_unref(schema);
  if (!has_key) return {};
  Ref<GSettings> settings(g_settings_new("org.gnome.desktop.interface"));
  gchar* name = g_settings_get_string(settings.get(), "icon-theme");
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

// The icon names of the file's type, the full-colour ones first.
std::vector<std::string> icon_names(GIcon* icon) {
  std::vector<std::string> names, symbolic;
  if (!G_IS_THEMED_ICON(icon)) return names;
  for (const gchar* const* n = g_themed_icon_get_names(G_THEMED_ICON(icon)); n && *n; ++n) {
    const std::string name(*n);
    (name.ends_with("-symbolic") ? symbolic : names).push_back(name);
  }
  names.insert(names.end(), symbolic.begin(), symbolic.end());
  return names;
}

// The image at `file` scaled to fit size x size and centred on a transparent square.
std::optional<std::vector<uint8_t>> rasterise(const std::string& file, int size) {
  // The decoder reads by name; it gets the checked file's own descriptor entry.
  int code = 0;
  const platform::FileHandle image = platform::open_regular_file(file, O_RDONLY, &code);
  if (!image.valid()) return std::nullopt;
  GError* error = nullptr;
  // TRUE keeps the aspect ratio within the size box: a 64x32 image asked for at 16 loads as 16x8.
  Ref<GdkPixbuf> loaded(gdk_pixbuf_new_from_file_at_scale(platform::descriptor_open_path(image.fd()).c_str(), size,
                                                          size, TRUE, &error));
  if (!loaded) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  Ref<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8 || gdk_pixbuf_get_n_channels(rgba.get()) != 4)
    return std::nullopt;
  // The row copy below needs both to fit the output square; the clamp keeps it in bounds should
  // the decoder return a larger image.
  const int width = std::min(gdk_pixbuf_get_width(rgba.get()), size);
  const int height = std::min(gdk_pixbuf_get_height(rgba.get()), size);
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  std::vector<uint8_t> out(static_cast<size_t>(size) * static_cast<size_t>(size) * 4, 0);
  // A 16x8 image in a square of 16 gets left 0 and top 4, so rows 4 to 11 are written and the rest
  // stays transparent. Rows are copied one at a time because the source stride may include
  // padding.
  const int left = (size - width) / 2;
  const int top = (size - height) / 2;
  for (int y = 0; y < height; ++y)
    std::memcpy(&out[(static_cast<size_t>(top + y) * static_cast<size_t>(size) + static_cast<size_t>(left)) * 4],
                pixels + static_cast<size_t>(y) * static_cast<size_t>(stride), static_cast<size_t>(width) * 4);
  return out;
}

}  // namespace

FileIcons::FileIcons() {
  user_theme_ = configured_theme();
  if (user_theme_.empty()) user_theme_ = kDefaultTheme;
  // Where themes live: the user's folders first, then the system data folders.
  const char* home = g_get_home_dir();
  if (home && *home) icon_roots_.push_back(std::string(home) + "/.icons");
  icon_roots_.push_back(std::string(g_get_user_data_dir()) + "/icons");
  for (const gchar* const* dir = g_get_system_data_dirs(); dir && *dir; ++dir)
    icon_roots_.push_back(std::string(*dir) + "/icons");
}

FileIcons::Theme& FileIcons::theme(const std::string& name) {
  Theme& t = themes_[name];
  if (t.loaded) return t;
  // Set before anything is read, so a theme found in no folder is cached as empty and not searched
  // for again.
  t.loaded = true;
  // Keeps the order of icon_roots_, so a user's copy of a theme comes ahead of the system's, for
  // the index as well as for images.
  for (const std::string& root : icon_roots_) {
    const std::string base = root + "/" + name;
    if (g_file_test(base.c_str(), G_FILE_TEST_IS_DIR)) t.bases.push_back(base);
  }
  for (const std::string& base : t.bases) {
    std::unique_ptr<GKeyFile, FreeKeyFile> keys(g_key_file_new());
    // A folder without a readable index stays in `bases`: it may still add images to a theme
    // described elsewhere.
    if (!g_key_file_load_from_file(keys.get(), (base + "/index.theme").c_str(), G_KEY_FILE_NONE, nullptr)) continue;
    t.inherits = split(text(keys.get(), "Icon Theme", "Inherits"), ',');
    for (const std::string& dir : split(text(keys.get(), "Icon Theme", "Directories"), ',')) {
      const char* group = dir.c_str();
      // Images drawn for another scale are for high-density screens.
      if (integer(keys.get(), group, "Scale", 1) != 1) continue;
      Directory d;
      d.path = dir;
      d.size = integer(keys.get(), group, "Size", 0);
      // Absent limits fall back to Size: a folder with only Size=48 gets limits of 48 and
      // threshold 2 and, being of Threshold type, matches 46 to 50.
      d.min_size = integer(keys.get(), group, "MinSize", d.size);
      d.max_size = integer(keys.get(), group, "MaxSize", d.size);
      d.threshold = integer(keys.get(), group, "Threshold", 2);
      const std::string type = text(keys.get(), group, "Type");
      d.type = type == "Fixed" ? Directory::Type::Fixed
               : type == "Scalable" ? Directory::Type::Scalable
                                    : Directory::Type::Threshold;
      if (d.size > 0) t.directories.push_back(d);
    }
    break;  // the first folder with an index describes the theme
  }
  return t;
}

std::string FileIcons::image_in(const Theme& theme, const Directory& directory, const std::string& name) {
  // The base counts before the extension: a .xpm in the first base wins over a .png in the second.
  for (const std::string& base : theme.bases)
    for (const char* extension : kExtensions)
      if (std::string file = base + "/" + directory.path + "/" + name + extension; is_file(file)) return file;
  return {};
}

// The XDG lookup within one theme: an image whose folder matches the size, else the one
// whose folder comes closest to it.
std::string FileIcons::lookup(const Theme& theme, const std::string& name, int size) {
  std::string closest;
  int closest_distance = INT32_MAX;
  for (const Directory& d : theme.directories) {
    int distance = 0;
    // Zero means the folder suits the size. For a request of 24, a Fixed 32 folder gives 8, a
    // Scalable one from 32 to 256 gives 8, and a Threshold 22 folder with threshold 2 gives 0.
    switch (d.type) {
      case Directory::Type::Fixed: distance = std::abs(d.size - size); break;
      case Directory::Type::Scalable:
        distance = size < d.min_size ? d.min_size - size : size > d.max_size ? size - d.max_size : 0;
        break;
      case Directory::Type::Threshold:
        distance = size < d.size - d.threshold ? d.min_size - size
                   : size > d.size + d.threshold ? size - d.max_size
                                                 : 0;
        // The limits need not agree with the threshold: size 48, threshold 2 and MinSize 40 give
        // 40 - 44 = -4 for a request of 44, hence the absolute value.
        distance = std::abs(distance);
        break;
    }
    // Tested before the disk is touched: a folder no closer than the best hit cannot win, and on a
    // tie the earlier one stays.
    if (distance >= closest_distance) continue;
    std::string file = image_in(theme, d, name);
    if (file.empty()) continue;
    if (distance == 0) return file;
    closest = std::move(file);
    closest_distance = distance;
  }
  return closest;
}

std::string FileIcons::find(const std::vector<std::string>& names, int size) {
  // The configured theme and what it inherits, breadth first, then hicolor.
  std::vector<std::string> chain{user_theme_};
  // The chain grows while it is walked, which gives the breadth-first order. Names already present
  // are skipped, so themes that inherit each other do not loop. Once it holds 16 names, no further
  // theme is expanded.
  for (size_t i = 0; i < chain.size() && chain.size() < 16; ++i)
    for (const std::string& parent : theme(chain[i]).inherits)
      if (std::find(chain.begin(), chain.end(), parent) == chain.end()) chain.push_back(parent);
  if (std::find(chain.begin(), chain.end(), "hicolor") == chain.end()) chain.push_back("hicolor");
  // The theme counts before the name: a later name found in the configured theme beats the first
  // name found in a parent.
  for (const std::string& name : chain)
    for (const std::string& icon : names)
      if (std::string file = lookup(theme(name), icon, size); !file.empty()) return file;
  for (const std::string& icon : names)
    for (const char* extension : kExtensions)
      if (std::string file = "/usr/share/pixmaps/" + icon + extension; is_file(file)) return file;
  return {};
}

std::optional<std::vector<uint8_t>> FileIcons::render(const std::string& path, int size) {
  Ref<GFile> file(g_file_new_for_path(path.c_str()));
  GError* error = nullptr;
  Ref<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_ICON, G_FILE_QUERY_INFO_NONE, nullptr,
                                        &error));
  if (!info) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  GIcon* icon = g_file_info_get_icon(info.get());
  if (!icon) return std::nullopt;
  if (G_IS_FILE_ICON(icon)) {
    Ref<GFile> own(G_FILE(g_object_ref(g_file_icon_get_file(G_FILE_ICON(icon)))));
    gchar* own_path = g_file_get_path(own.get());
    std::string image = own_path ? own_path : "";
    g_free(own_path);
    return image.empty() ? std::nullopt : rasterise(image, size);
  }
  const std::string image = find(icon_names(icon), size);
  if (image.empty()) return std::nullopt;
  return rasterise(image, size);
}

}  // namespace platform::freedesktop
