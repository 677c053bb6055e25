/*
 * Checks the list of processors, first from fixed stat and cpuinfo texts with known results, then
 * on the running machine, where only the count and basic plausibility can be tested.
 */
#include "platform/os/cpu_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(CpuInfo, OneEntryPerProcessorLineWithTicksInMilliseconds) {
  const char* stat =
      "cpu  900 90 300 5000 10 7 3 0 0 0\n"
      "cpu0 500 50 200 3000 5 4 1 0 0 0\n"
      "cpu1 400 40 100 2000 5 3 2 0 0 0\n"
      "intr 12345\n"
      "ctxt 999\n";
  const char* cpuinfo =
      "processor\t: 0\nvendor_id\t: X\nmodel name\t: Test CPU @ 2.40GHz\ncpu MHz\t\t: 2400.999\n\n"
      "processor\t: 1\ncpu MHz\t\t: 800.0\n\n";
  // At 100 ticks a second one tick is 10 ms, so 500 user ticks become 5000. The total "cpu" line
  // gives no entry, and irq is the sixth figure: 4 becomes 40.
  const auto cpus = NodeCompat::parse_cpu_infos(stat, cpuinfo, 100);
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].model, "Test CPU @ 2.40GHz");
  // 2400.999 is cut, not rounded.
  EXPECT_EQ(cpus[0].speed, 2400);
  EXPECT_EQ(cpus[0].user, 5000u);
  EXPECT_EQ(cpus[0].nice, 500u);
  EXPECT_EQ(cpus[0].sys, 2000u);
  EXPECT_EQ(cpus[0].idle, 30000u);
  EXPECT_EQ(cpus[0].irq, 40u);
  EXPECT_EQ(cpus[1].model, NodeCompat::cpu_model_name()) << "a block without a model name";
  EXPECT_EQ(cpus[1].speed, 800);
  EXPECT_EQ(cpus[1].irq, 30u);
  // Entries come from the stat lines, so two cpuinfo blocks alone yield none.
  EXPECT_TRUE(NodeCompat::parse_cpu_infos("intr 1\n", cpuinfo, 100).empty());
}

TEST(CpuInfo, LiveListHasEveryOnlineProcessor) {
  const auto cpus = NodeCompat::collect_cpu_infos();
  EXPECT_EQ(cpus.size(), static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  for (const auto& cpu : cpus) {
    EXPECT_FALSE(cpu.model.empty());
    EXPECT_GT(cpu.user + cpu.sys + cpu.idle, 0u);
  }
  const std::string brand = NodeCompat::cpu_model_name();
  ASSERT_FALSE(brand.empty());
  EXPECT_NE(brand.front(), ' ');
  EXPECT_NE(brand.back(), ' ');
}

}  // namespace
