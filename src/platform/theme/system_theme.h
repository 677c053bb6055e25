#pragma once

#include <string>

// The desktop's application theme: "light" or "dark".
//
// Read from GSettings (org.gnome.desktop.interface: color-scheme, then the GTK theme
// name) when that schema is installed, else from the user's GTK settings.ini. Uses GIO
// only, never GTK, so any thread may call it and no display is needed. Any failure
// answers "light".
std::string query_system_theme();
