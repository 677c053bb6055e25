/*
 * Checks the setup of the shared engine logger, the level names that a BaseLogger accepts, and the
 * escaping of outside text before it is logged. The escaping cases run each input through both
 * log_text and log_lines to show where the two differ.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"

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

// An accepted name changes the logger's level, its flush level and the stored name together; an
// ignored one leaves the earlier "error" in place.
TEST(EngineLogger, SetLevelTakesOnlyKnownNames) {
  BaseLogger base;
  base.logger = std::make_shared<spdlog::logger>("base");
  base.set_level("error");
  EXPECT_EQ(base.logger->level(), spdlog::level::err);
  EXPECT_EQ(base.logger->flush_level(), spdlog::level::err);
  EXPECT_EQ(base.level, "error");
  // "warning" is spdlog's own name for the level, but only "warn" is accepted here, and case
  // matters.
  for (const char* ignored : {"warning", "off", "ERROR", ""}) {
    base.set_level(ignored);
    EXPECT_EQ(base.logger->level(), spdlog::level::err) << ignored;
    EXPECT_EQ(base.level, "error") << ignored;
  }
  base.set_level("warn");
  EXPECT_EQ(base.logger->level(), spdlog::level::warn);
}

// Outside text never ends its record's line: each control character becomes an escape,
// and only a multi-line text keeps the line feeds that start an indented line.
TEST(LogText, ControlCharactersAreEscaped) {
  struct Case {
    std::string in;
    const char* text;   // through log_text
    const char* lines;  // through log_lines
  };
  // The text with a NUL passes its length, 16, because a plain literal would end at that byte.
  // U+0085 and U+009B are escaped while U+00A0, just past the control range, stays. In the last
  // case log_lines keeps only the line feed followed by a space; those before a tab, before "["
  // and at the end are escaped.
  const Case cases[] = {
      {"/home/u/app", "/home/u/app", "/home/u/app"},
      {"a\nb\rc\td", "a\\nb\\rc\\td", "a\\nb\\rc\\td"},
      {std::string("nul\0esc\x1b[31mdel\x7f", 16), "nul\\x00esc\\x1b[31mdel\\x7f", "nul\\x00esc\\x1b[31mdel\\x7f"},
      {"c1 \xc2\x85 \xc2\x9b \xc2\xa0 \xc3\xa9", "c1 \\u0085 \\u009b \xc2\xa0 \xc3\xa9",
       "c1 \\u0085 \\u009b \xc2\xa0 \xc3\xa9"},
      {"Error: x\n    at f (a.js:1)\n\tat g\n[T:1     ] forged\n",
       "Error: x\\n    at f (a.js:1)\\n\\tat g\\n[T:1     ] forged\\n",
       "Error: x\n    at f (a.js:1)\n\\tat g\\n[T:1     ] forged\\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt::format("[{}]", log_text(c.in)), std::string("[") + c.text + "]") << c.in;
    EXPECT_EQ(fmt::format("{}", log_lines(c.in)), c.lines) << c.in;
  }
}

}  // namespace
