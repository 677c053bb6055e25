/*
 * Fills the manifest's computed defaults and answers two questions from a finished one: whether
 * its grants cover a permission, and which page to open. Both answers read the manifest without
 * changing it.
 */
#include "common/plim_manifest.h"

#include <system_error>

PlimManifest::PlimManifest() {
  permissions.insert("app:*");
  permissions.insert("window:*");
  std::error_code ec;
  // The error_code overload keeps construction from throwing when the current directory is gone;
  // the path is then empty.
  working_directory = std::filesystem::current_path(ec);
  if (ec) working_directory.clear();
}

bool permission_granted(const PlimManifest& manifest, const std::string& required) {
  if (required.empty()) return true;
  const auto& grants = manifest.permissions;
  if (grants.empty()) return false;
  if (grants.count("*") || grants.count("all")) return true;
  if (grants.count(required)) return true;
  const size_t colon = required.find(':');
  if (colon == std::string::npos) return false;
  // The prefix ends at the first colon: "window:size:set" is covered by "window:*", not by
  // "window:size:*".
  return grants.count(required.substr(0, colon) + ":*") != 0;
}

std::string select_start_url(const PlimManifest& manifest, bool dev, const std::string& dev_url_option,
                             const std::string& ui_option) {
  if (!ui_option.empty()) return ui_option;
  if (dev && manifest.dev_instance.ui_generation_root.empty()) {
    if (!dev_url_option.empty()) return dev_url_option;
    if (!manifest.dev_url.empty()) return manifest.dev_url;
  }
  return manifest.ui_entry.empty() ? "app://index.html" : manifest.ui_entry;
}
