#include "platform/protect/secret_credentials.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "tray_test_bus.h"

namespace {

// A session bus of the test's own, frozen with SIGSTOP: its socket still accepts (the
// kernel queues the connection) while nothing on it answers any more. Connecting
// authenticates with the daemon, which has no time limit of its own; the read must still
// come back, late, within its limit.
TEST(SecretCredentials, StoppedBusAnswersLateInsteadOfHanging) {
  tray_testing::PrivateBus bus;
  ASSERT_EQ(::kill(bus.pid(), SIGSTOP), 0);
  for (int limit : {1, 300}) {
    int error = 0;
    EXPECT_EQ(Protect::read_generic_secret("T", error, limit), std::nullopt);
    EXPECT_EQ(error, ETIMEDOUT) << limit;
  }
  ::kill(bus.pid(), SIGCONT);  // so that it can take its end
}

}  // namespace
