#include <gtest/gtest.h>

#include "diagnostics/engine_logger.h"

namespace {

TEST(EngineLogger, IsTheDebugLevelEngineLogger) {
  EngineLogger* log = EngineLogger::GetInstance();
  ASSERT_TRUE(log->logger);
  EXPECT_EQ(log->name, "engine");
  EXPECT_EQ(log->logger->name(), "engine");
  EXPECT_EQ(log->logger->level(), spdlog::level::debug);
  EXPECT_EQ(log->logger->flush_level(), spdlog::level::debug);
  EXPECT_EQ(engine_log(), log->logger);
}

TEST(EngineLogger, SetLevelTakesOnlyKnownNames) {
  BaseLogger base;
  base.logger = std::make_shared<spdlog::logger>("base");
  base.set_level("error");
  EXPECT_EQ(base.logger->level(), spdlog::level::err);
  EXPECT_EQ(base.logger->flush_level(), spdlog::level::err);
  EXPECT_EQ(base.level, "error");
  for (const char* ignored : {"warning", "off", "ERROR", ""}) {
    base.set_level(ignored);
    EXPECT_EQ(base.logger->level(), spdlog::level::err) << ignored;
    EXPECT_EQ(base.level, "error") << ignored;
  }
  base.set_level("warn");
  EXPECT_EQ(base.logger->level(), spdlog::level::warn);
}

}  // namespace
