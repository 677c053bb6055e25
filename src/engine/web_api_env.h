#pragma once

#include <memory>
#include <string>

#include "engine/qjs_fwd.h"

// What the web-API shim learns about its environment.
struct WebApiEnv {
  std::string appId;        // the configuration's application id, "sorn-app" when empty
  std::string systemTheme;  // "light" or "dark"
  std::string storageRoot;  // <data folder>/<appId>/webstorage, empty without a data folder
};

// Built afresh on each call. The data folder is the first non-empty of LOCALAPPDATA and
// APPDATA, else the user's data folder (platform::user_folder).
WebApiEnv build_web_api_env();

// Sets the global function `__native_webApiEnv`, which returns {appId, systemTheme,
// storageRoot}, replacing any global of that name. Nothing for an empty reference.
void install_web_api_env(std::shared_ptr<qjs::Context> context);
