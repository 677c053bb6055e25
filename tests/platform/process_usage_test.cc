/*
 * Checks uptime, memory, CPU time and I/O counts of the running process. Exact figures can't be
 * known in advance, so the tests use wide bounds and compare readings taken before and after some
 * work. The order of the readings matters, since later ones are expected to be no smaller than
 * earlier ones.
 */
#include "platform/process/process_usage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "support/eventually.h"

namespace {

TEST(ProcessUsage, UptimeStartsAtZeroAndOnlyGrows) {
  EXPECT_EQ(NodeCompat::uptime_ms(), 0);
  int64_t last = 0;
  testing_support::eventually([&] {
    const int64_t now = NodeCompat::uptime_ms();
    EXPECT_GE(now, last);
    last = now;
    return last >= 2;
  });
  EXPECT_GE(last, 2);
}

TEST(ProcessUsage, FiguresArePlausibleAndMove) {
  const auto before = NodeCompat::resource_usage();
  // The bounds are 1 MiB and 64 GiB, wide enough to catch a wrong unit rather than a wrong figure.
  EXPECT_GT(before.residentBytes, 1u << 20);
  EXPECT_LT(before.residentBytes, uint64_t{64} << 30);
  const uint64_t rss = NodeCompat::resident_set_size();
  // The two readings are taken at different moments, so they may differ by up to 16 MiB.
  EXPECT_LT(std::llabs(static_cast<long long>(rss) - static_cast<long long>(before.residentBytes)), 16ll << 20);

  // Some CPU time, spent until the figure moves (a busy machine may give this thread none
  // for a while), and a few read and write calls.
  volatile double sink = 0;
  const auto cpu_before = NodeCompat::cpu_usage();
  const auto cpu_moved = [&] {
    const auto now = NodeCompat::cpu_usage();
    return now.user + now.system > cpu_before.user + cpu_before.system;
  };
  testing_support::eventually([&] {
    // Going through the volatile sink keeps the compiler from dropping the loop.
    for (int i = 0; i < 10000; ++i) sink = sink + std::sqrt(static_cast<double>(sink) + 2.0);
    return cpu_moved();
  });
  const int fd = open("/dev/null", O_RDWR);
  char byte;
  for (int i = 0; i < 5; ++i) {
    // /dev/null gives 0 bytes at once, but it is still a read call; five rounds make five reads
    // and five writes.
    ASSERT_EQ(read(fd, &byte, 1), 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
  }
  close(fd);
  const auto cpu_after = NodeCompat::cpu_usage();
  const auto after = NodeCompat::resource_usage();
  EXPECT_GT(cpu_after.user + cpu_after.system, cpu_before.user + cpu_before.system);
  EXPECT_GE(after.userMicros, cpu_after.user);
  EXPECT_GE(after.readOperations, before.readOperations + 5);
  EXPECT_GE(after.writeOperations, before.writeOperations + 5);
}

}  // namespace
