/*
 * Loads the runtime configuration through the virtual file system and answers simple lookups in
 * it. The constructor performs the load, and before_init repeats it while source_path is empty.
 * Whatever the outcome, document points at a JSON value, so the getters can dereference it and
 * fall back to a default when a member is missing.
 */
#include "config/config_mgr.h"

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "content/vfs.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "platform/folders/executable_path.h"

ConfigMgr::ConfigMgr() : document(std::make_unique<nlohmann::json>(nlohmann::json::object())) {
  LoadRuntimeConfig();
}

bool ConfigMgr::LoadRuntimeConfig() {
  const std::string path = vfs::normalize_path(kRuntimeConfigPath);
  const vfs::View view = vfs::Vfs::GetInstance()->read(path);
  if (!view.empty()) {
    try {
      // Parsed into a separate object, so document is replaced after the parse has finished.
      auto parsed = std::make_unique<nlohmann::json>(
          parse_bounded_json(view.text()));
      engine_log()->info("[ConfigMgr] config loaded from VFS: {}", log_text(path));
      document = std::move(parsed);
      return true;
    } catch (const nlohmann::json::exception& e) {
      engine_log()->error("[ConfigMgr] VFS parse error: {}", log_text(e.what()));
    }
  }
  // Reached both when the read gives an empty view and when the parse throws a JSON exception.
  engine_log()->error(
      "[ConfigMgr] runtime config '{}' 加载失败：DEV 必须先 yelt resolve 并以项目根为工作目录启动，SHIPPING "
      "必须将配置编入 VFS",
      kRuntimeConfigPath);
  load_failed = true;
  document = std::make_unique<nlohmann::json>(nlohmann::json::object());
  return false;
}

bool ConfigMgr::before_init() {
  engine_log()->info("Working dir: {}", log_text(executable_directory()));
  if (source_path.empty()) LoadRuntimeConfig();
  // A failed load does not stop initialisation here; load_failed carries that result.
  return true;
}

std::string ConfigMgr::GetAppId() const {
  return string_member_or(object_member(*document, "app"), "id", "");
}

std::string ConfigMgr::GetScriptRootPath() const {
  const nlohmann::json* script = object_member(*document, "script");
  // object_member takes a reference, so a missing section is caught first; string_member_or
  // accepts the null itself.
  const nlohmann::json* root = script ? object_member(*script, "root") : nullptr;
  return string_member_or(root, "path", "dist");
}

const nlohmann::json* object_member(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::string string_member_or(const nlohmann::json* object, const std::string& key, const std::string& fallback) {
  if (!object || !object->is_object()) return fallback;
  auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

std::string executable_directory() { return platform::executable_dir().string(); }
