/*
 * Checks reading, setting, unsetting and listing environment variables against the real
 * environment of the test process. Bad names and values with a NUL are reported through the
 * error_code, while text that is not UTF-8 is thrown as a runtime_error. Entries placed with plain
 * setenv show how foreign bytes are read back. The variables stay set after a test, so each test
 * uses PLIM_ names of its own.
 */
#include "platform/process/process_environment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using NodeCompat::get_env;
using NodeCompat::read_environment;
using NodeCompat::set_env;
using NodeCompat::unset_env;

TEST(ProcessEnvironment, InvalidNamesAreAbsentAndRefused) {
  // The s suffix keeps the NUL inside the last name; a plain literal would end at "A".
  const std::string names[] = {"", "A=B", "=A", "A\0B"s};
  for (const auto& name : names) {
    std::error_code ec;
    EXPECT_FALSE(get_env(name)) << name;
    EXPECT_FALSE(set_env(name, "v", ec)) << name;
    EXPECT_EQ(ec, std::errc::invalid_argument) << name;
    EXPECT_FALSE(unset_env(name, ec)) << name;
    EXPECT_EQ(ec, std::errc::invalid_argument) << name;
  }
  std::error_code ec;
  // The environment holds C strings, so a value with a NUL could only be stored cut short, as "a".
  EXPECT_FALSE(set_env("PLIM_NUL", "a\0b"s, ec));
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_FALSE(get_env("PLIM_NUL"));
}

TEST(ProcessEnvironment, SetReadUnsetRoundTrip) {
  std::error_code ec;
  ASSERT_TRUE(set_env("PLIM_EMPTY", "", ec));
  EXPECT_EQ(get_env("PLIM_EMPTY"), "");
  EXPECT_EQ(read_environment().at("PLIM_EMPTY"), "");

  ASSERT_TRUE(set_env("PLIM_Case", "\u00e9t\u00e9", ec));
  EXPECT_EQ(get_env("PLIM_Case"), "\u00e9t\u00e9");
  EXPECT_FALSE(get_env("PLIM_CASE")) << "names are case-sensitive";
  ASSERT_TRUE(set_env("PLIM_Case", "second", ec));
  EXPECT_EQ(std::getenv("PLIM_Case"), "second"s) << "the process environment itself changes";

  ASSERT_TRUE(unset_env("PLIM_Case", ec));
  EXPECT_FALSE(get_env("PLIM_Case"));
  EXPECT_EQ(read_environment().count("PLIM_Case"), 0u);
  EXPECT_TRUE(unset_env("PLIM_NEVER_SET", ec)) << "removing a missing variable succeeds";
}

TEST(ProcessEnvironment, TextThatIsNotUtf8IsRefusedOnTheWayIn) {
  std::error_code ec;
  // The byte FF occurs nowhere in UTF-8, and ED A0 80 would encode the surrogate U+D800, which
  // UTF-8 forbids. One row spoils the name, the other the value.
  for (const auto& [name, value] : {std::pair{"PLIM_\xff"s, "v"s}, {"PLIM_V"s, "\xed\xa0\x80"s}}) {
    try {
      set_env(name, value, ec);
      ADD_FAILURE() << "no conversion error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid UTF-8 path or environment value");
    }
  }
  EXPECT_THROW(get_env("PLIM_\xff"), std::runtime_error);
}

// Linux lets any bytes into the environment; one such entry must not take the others
// away from scripts.
TEST(ProcessEnvironment, OneEntryThatIsNotUtf8DoesNotSpoilTheRest) {
  // Plain setenv is used because set_env refuses such text. The literal is split because "\xffb"
  // would be read as one longer hex escape.
  ASSERT_EQ(::setenv("PLIM_BAD_VALUE", "a\xff" "b", 1), 0);
  ASSERT_EQ(::setenv("PLIM_BAD_NAME_\xfe", "x", 1), 0);
  ASSERT_EQ(::setenv("PLIM_GOOD", "fine", 1), 0);
  NodeCompat::EnvironmentMap map;
  ASSERT_NO_THROW(map = read_environment());
  // The bad byte comes back as EF BF BD, the UTF-8 form of the replacement character U+FFFD.
  EXPECT_EQ(map.at("PLIM_BAD_VALUE"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(map.at("PLIM_GOOD"), "fine");
  // An entry with a bad name is left out of the map altogether, whereas a bad value is only
  // repaired.
  for (const auto& [name, value] : map) EXPECT_EQ(name.find("PLIM_BAD_NAME"), std::string::npos);
  EXPECT_EQ(get_env("PLIM_BAD_VALUE"), "a\xef\xbf\xbd" "b");
}

TEST(ProcessEnvironment, ReadsAndWritesFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::error_code ec;
      const std::string name = "PLIM_THREAD_" + std::to_string(t);
      for (int i = 0; i < 300; ++i) {
        // Each thread writes only names with its own number, so the final values are predictable
        // although all threads change the one environment.
        set_env(name + "_" + std::to_string(i % 7), std::to_string(i), ec);
        (void)get_env(name + "_3");
        if (i % 50 == 0) (void)read_environment();
        // The suffix here runs from 0 to 4, so the variables ending in _5 and _6 are never
        // removed.
        if (i % 3 == 0) unset_env(name + "_" + std::to_string(i % 5), ec);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 293 is 41 * 7 + 6, and the next such i, 300, is past the end of the loop.
  EXPECT_EQ(get_env("PLIM_THREAD_0_6"), "293");  // the last i with i % 7 == 6
}

}  // namespace
