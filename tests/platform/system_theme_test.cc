/*
 * Runs theme_probe once for each row of a table, with a configuration folder made for that row,
 * and compares the word it prints. A new process is needed each time because GSettings picks its
 * backend and schema sources once per process, from the environment.
 */
#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using testing_support::run_process;
using testing_support::TempDir;

// An empty keyfile differs from a null one: with "" the schemas are there and their defaults
// apply, while null takes the schemas away so that settings.ini decides.
struct ThemeCase {
  const char* name;
  const char* keyfile;       // GSettings keyfile backend content; null: no schemas at all
  const char* settings_ini;  // ~/.config/gtk-3.0/settings.ini; null: none
  const char* expected;
};

TEST(SystemTheme, ReadsGSettingsThenTheGtkSettingsFile) {
  const ThemeCase cases[] = {
      {"color-scheme prefer-dark", "[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n", nullptr, "dark"},
      {"color-scheme prefer-light beats a dark theme",
       "[org/gnome/desktop/interface]\ncolor-scheme='prefer-light'\ngtk-theme='Adwaita-dark'\n", nullptr, "light"},
      {"dark theme name", "[org/gnome/desktop/interface]\ngtk-theme='Adwaita-dark'\n", nullptr, "dark"},
      {"defaults are light", "", nullptr, "light"},
      {"settings.ini prefers dark", nullptr, "[Settings]\ngtk-application-prefer-dark-theme=true\n", "dark"},
      {"settings.ini dark theme", nullptr, "[Settings]\ngtk-theme-name=Yaru-dark\n", "dark"},
      {"settings.ini light", nullptr, "[Settings]\ngtk-theme-name=Adwaita\n", "light"},
      {"unreadable settings.ini", nullptr, "not an ini file [", "light"},
      {"nothing to read", nullptr, nullptr, "light"},
  };
  for (const auto& c : cases) {
    TempDir home;
    // XDG_CONFIG_HOME takes the place of ~/.config, so both settings files go below home/config.
    // GSETTINGS_SCHEMA_DIR gets no value, since a folder named there would be searched for schemas
    // too.
    std::map<std::string, std::optional<std::string>> env{
        {"HOME", home.path().string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"GSETTINGS_BACKEND", "keyfile"},
        {"GSETTINGS_SCHEMA_DIR", std::nullopt},
    };
    // The folder no-schemas is never created, so GLib finds no schemas in the data directories.
    if (c.keyfile) home.write("config/glib-2.0/settings/keyfile", c.keyfile);
    else env["XDG_DATA_DIRS"] = (home / "no-schemas").string();
    if (c.settings_ini) home.write("config/gtk-3.0/settings.ini", c.settings_ini);
    const auto result = run_process({testing_support::build_path("tests/platform/theme_probe")}, env);
    EXPECT_EQ(result.exit_code, 0) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, std::string(c.expected) + "\n") << c.name << ": " << result.err;
  }
}

}  // namespace
