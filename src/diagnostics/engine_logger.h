#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>

#include "common/singleton.h"

// Holds one spdlog logger with its name and level name.
class BaseLogger {
 public:
  // "trace", "debug", "info", "warn", "error", "critical": sets both the level and the
  // flush level. Any other name changes nothing.
  void set_level(const std::string& level_name);

  std::shared_ptr<spdlog::logger> logger;
  std::string name = "base";
  std::string level = "debug";
};

// The process logger "engine": debug and above to a colour console sink on standard
// output, pattern "[T:%-6t] %+", each record flushed at once. Messages begin with a
// bracketed component tag, e.g. "[ConfigMgr] config loaded from VFS: {}".
class EngineLogger : public Singleton<EngineLogger>, public BaseLogger {
 public:
  EngineLogger();
};

// An empty manager created while the logger is set up.
class DebugMgr : public MgrSingleton<DebugMgr> {};

// The logger every component writes through. Never null: should the set-up have failed
// before a logger existed, a logger without sinks stands in.
std::shared_ptr<spdlog::logger> engine_log();
