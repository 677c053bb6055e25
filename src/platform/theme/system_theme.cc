/*
 * Decides between a dark and a light desktop theme from two sources in turn. Each source answers
 * 1, 0 or -1, and only -1 passes the question on; with no answer at all the result is "light".
 */
#include "platform/theme/system_theme.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A theme name like "Adwaita-dark" or "Yaru:dark" names a dark variant.
bool theme_name_is_dark(std::string_view name) {
  const std::string n = lower(name);
  // The size test comes first, since size() - 5 would wrap around for a shorter name.
  return n.size() >= 5 && (n.compare(n.size() - 5, 5, "-dark") == 0 || n.compare(n.size() - 5, 5, ":dark") == 0);
}

// -1: no answer from GSettings (schema missing); 0 light; 1 dark.
int theme_from_gsettings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return -1;
  // The schema is looked up first because GSettings aborts the process when asked for a schema
  // that is not installed.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
  if (!schema) return -1;
  int answer = -1;
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  // Reading a key the schema lacks would abort as well.
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    gchar* scheme = g_settings_get_string(settings, "color-scheme");
    if (scheme && std::string_view(scheme) == "prefer-dark") answer = 1;
    else if (scheme && std::string_view(scheme) == "prefer-light") answer = 0;
    g_free(scheme);
  }
  // Any other scheme value, such as "default", leaves the answer at -1 and lets the theme name
  // decide.
  if (answer < 0 && g_settings_schema_has_key(schema, "gtk-theme")) {
    gchar* theme = g_settings_get_string(settings, "gtk-theme");
    answer = theme && theme_name_is_dark(theme) ? 1 : 0;
    g_free(theme);
  }
  g_object_unref(settings);
  g_settings_schema_unref(schema);
  return answer;
}

// 0 light, 1 dark, -1 no settings file.
int theme_from_settings_ini() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset.
  gchar* path = config && *config ? g_build_filename(config, "gtk-3.0", "settings.ini", nullptr)
                                  : g_build_filename(g_get_home_dir(), ".config", "gtk-3.0", "settings.ini", nullptr);
  GKeyFile* file = g_key_file_new();
  int answer = -1;
  if (g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, nullptr)) {
    answer = 0;
    GError* error = nullptr;
    gboolean prefer_dark = g_key_file_get_boolean(file, "Settings", "gtk-application-prefer-dark-theme", &error);
    if (!error && prefer_dark) answer = 1;
    // A missing key sets the error, which is dropped; the theme name below can still answer dark.
    g_clear_error(&error);
    gchar* theme = g_key_file_get_string(file, "Settings", "gtk-theme-name", nullptr);
    if (theme && theme_name_is_dark(theme)) answer = 1;
    g_free(theme);
  }
  g_key_file_free(file);
  g_free(path);
  return answer;
}

}  // namespace

std::string query_system_theme() {
  int answer = theme_from_gsettings();
  if (answer < 0) answer = theme_from_settings_ini();
  return answer == 1 ? "dark" : "light";
}
