/*
 * Checks that the two result factories fill just their own side: success leaves code and message
 * empty, and failure leaves the result empty.
 */
#include <gtest/gtest.h>

#include "common/invoke_result.h"

namespace {

TEST(InvokeResult, Factories) {
  const auto ok = core::bridge::InvokeResult::success("{\"a\":1}");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.result, "{\"a\":1}");
  EXPECT_TRUE(ok.code.empty() && ok.message.empty());
  const plim::PlimScriptResult failed = plim::PlimScriptResult::failure("timeout", "timed out");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.result.empty());
  EXPECT_EQ(failed.code, "timeout");
  EXPECT_EQ(failed.message, "timed out");
}

}  // namespace
