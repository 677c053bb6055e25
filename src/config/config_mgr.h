#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "common/singleton.h"

// Holds the runtime configuration document, read from the embedded files (never from
// disk) when the manager is first created. After start-up the document never changes,
// so readers on any thread use it without a lock.
class ConfigMgr : public MgrSingleton<ConfigMgr> {
 public:
  static constexpr const char* kRuntimeConfigPath = ".yelt/runtime.json";

  // Loads ".yelt/runtime.json"; true when a document was parsed and stored. A failure
  // leaves an empty object and sets load_failed, which nothing clears.
  bool LoadRuntimeConfig();

  bool before_init() override;

  const nlohmann::json& GetConfig() const { return *document; }

  std::string GetAppId() const;
  std::string GetEngineVersion() const { return "14131968"; }
  std::string GetScriptRootPath() const;

  std::unique_ptr<nlohmann::json> document;
  std::string source_path;
  bool load_failed = false;

 private:
  friend class Singleton<ConfigMgr>;
  ConfigMgr();
};

// The member `key` of `object` when both are objects; otherwise none.
const nlohmann::json* object_member(const nlohmann::json& object, const std::string& key);

// The member's text when it exists and is a string; otherwise `fallback`.
std::string string_member_or(const nlohmann::json* object, const std::string& key, const std::string& fallback);

// The folder of the running program.
std::string executable_directory();
