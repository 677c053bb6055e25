/*
 * Collects the application id, system theme and web storage path into one struct and exposes them
 * to script through a native global that gathers them again on each call.
 */
#include "engine/web_api_env.h"

#include <cstdlib>
#include <filesystem>

#include "config/config_mgr.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "platform/folders/user_folders.h"
#include "platform/theme/system_theme.h"
#include "engine/qjs.h"

namespace {

// A variable that is set but empty counts as unset. The pointer belongs to the environment, so
// copy the text before anything changes the variable.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

std::string storage_root(const std::string& app_id) {
  namespace fs = std::filesystem;
  fs::path base;
  for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
    if (const char* value = non_empty_env(name)) {
      base = fs::u8path(value);
      break;
    }
  }
  if (base.empty()) base = platform::user_folder(platform::UserFolder::data);
  // Stops before the join, which would otherwise yield a relative path such as "demo/webstorage".
  if (base.empty()) return {};
  // With LOCALAPPDATA empty, APPDATA "/d" and id "demo", this gives "/d/demo/webstorage".
  return (base / fs::u8path(app_id) / "webstorage").string();
}

}  // namespace

WebApiEnv build_web_api_env() {
  WebApiEnv env;
  env.appId = ConfigMgr::GetInstance()->GetAppId();
  // Must precede the storage_root call: an empty id would drop the per-application folder from the
  // path.
  if (env.appId.empty()) env.appId = "sorn-app";
  env.systemTheme = query_system_theme();
  env.storageRoot = storage_root(env.appId);
  return env;
}

void install_web_api_env(std::shared_ptr<qjs::Context> context) {
  if (!context) return;
  qjs::Context& c = *context;
  c.global().set("__native_webApiEnv", c.newFunction(
                                           [](qjs::Context& ctx) {
                                             // Built inside the callback, so a later call sees a
                                             // changed theme.
                                             const WebApiEnv env = build_web_api_env();
                                             qjs::Value out = ctx.newObject();
                                             out.set("appId", env.appId);
                                             out.set("systemTheme", env.systemTheme);
                                             out.set("storageRoot", env.storageRoot);
                                             return out;
                                           },
                                           "__native_webApiEnv", 0));
  engine_log()->info("[WebApi] bound __native_webApiEnv (storageRoot={})", log_text(build_web_api_env().storageRoot));
}
