/*
 * Builds the process logger on first use and hands it out through engine_log. The EngineLogger
 * constructor attaches the shared console sink, sets the pattern and applies the default level. If
 * that set-up throws a spdlog error before a logger exists, engine_log returns a sinkless one.
 */
#include "diagnostics/engine_logger.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdio>
#include <vector>

namespace {

const std::vector<spdlog::sink_ptr>& process_sinks() {
  static const std::vector<spdlog::sink_ptr> sinks = [] {
    // Colours only when standard output is a terminal.
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    return std::vector<spdlog::sink_ptr>{console};
  }();
  return sinks;
}

}  // namespace

void BaseLogger::set_level(const std::string& level_name) {
  static const char* const kNames[] = {"trace", "debug", "info", "warn", "error", "critical"};
  // The index doubles as the spdlog level value, so kNames must keep the order of level_enum,
  // trace 0 to critical 5. Without a logger, only the name is stored.
  for (int i = 0; i < 6; ++i) {
    if (level_name == kNames[i]) {
      level = level_name;
      if (logger) {
        logger->set_level(static_cast<spdlog::level::level_enum>(i));
        logger->flush_on(static_cast<spdlog::level::level_enum>(i));
      }
      return;
    }
  }
}

EngineLogger::EngineLogger() {
  name = "engine";
  try {
    DebugMgr::GetInstance();
    const auto& sinks = process_sinks();
    logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    logger->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("[T:%-6t] %+", spdlog::pattern_time_type::local, "\n"));
    // Needed because a new spdlog logger starts at info and does not flush per record.
    set_level(level);
  } catch (const spdlog::spdlog_ex& e) {
    // Goes through printf because no working logger can be assumed here.
    std::printf("[%s] Init failed: %s.\n", name.c_str(), e.what());
    std::fflush(stdout);
  }
}

std::shared_ptr<spdlog::logger> engine_log() {
  auto logger = EngineLogger::GetInstance()->logger;
  if (logger) return logger;
  static const auto silent = std::make_shared<spdlog::logger>("engine");
  return silent;
}
