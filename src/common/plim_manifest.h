#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>

// The one record that describes the running application: identity, where its user
// interface and scripts come from, the main window, the verified-artifact pointers and
// the page's permission grants. Filled on the main thread during start-up and
// read-only afterwards, so readers on other threads take no lock.
struct PlimManifest {
  struct ScriptArtifactPointer {
    bool has_script_artifact = false;
    std::filesystem::path script_artifact_root;
    std::filesystem::path script_receipt_path;
    std::string script_receipt_sha256;
    uint64_t script_artifact_generation = 0;
    std::string script_fingerprint;
    std::string script_artifact_entry;
    std::string script_entry_sha256;
  };

  struct WindowConfig {
    int32_t width = 960;
    int32_t height = 640;
    std::string title = "PlimApp";
    bool resizable = true;
    bool fullscreen = false;
    bool transparent = false;
    bool frameless = false;
    bool restore_position = false;
    std::string title_bar_theme = "auto";
    std::string icon;
  };

  struct DevInstance {
    bool present = false;
    std::string instance_name;
    std::string development_identity;
    std::filesystem::path data_root;
    std::filesystem::path ui_generation_root;
    std::filesystem::path state_dir;
    uint64_t ui_generation = 0;
    std::filesystem::path ui_receipt_path;
    std::string ui_receipt_sha256;
    bool ui_generation_verified = false;
  };

  PlimManifest();
  PlimManifest(const PlimManifest&) = default;
  PlimManifest& operator=(const PlimManifest&) = default;

  uint32_t artifact_contract = 1;  // 2: a verified script artifact
  std::string id = "com.plim.app";
  std::string name = "PlimApp";
  std::string version = "0.1.0";
  std::string dev_url;
  std::string ui_entry = "app://index.html";
  std::string script_entry = "main.js";
  std::filesystem::path script_root_path = ".";
  std::string artifact_layout;
  ScriptArtifactPointer script_artifact;
  bool devtools = false;
  bool allow_multiple_instances = true;
  std::filesystem::path working_directory;  // the current directory at construction
  uint32_t ui_backend = 0;                  // 0 "webview", 1 "cef"
  uint32_t script_backend = 0;              // 0 "quickjs", 1 "nodejs"
  WindowConfig window;
  DevInstance dev_instance;
  std::unordered_set<std::string> permissions;
};

// True when the manifest's grants cover `required`. Grants may be "*", "all", an exact
// name or "<prefix>:*"; a requirement is never a pattern. An empty requirement needs none.
bool permission_granted(const PlimManifest& manifest, const std::string& required);

// The page the window starts on: "--ui" first, then (development runs without a local
// UI generation) "--dev-url" or the manifest's dev_url, then ui_entry, then "app://index.html".
std::string select_start_url(const PlimManifest& manifest, bool dev, const std::string& dev_url_option,
                             const std::string& ui_option);
