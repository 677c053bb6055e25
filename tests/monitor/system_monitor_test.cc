#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "monitor_fixture.h"

namespace {

namespace fs = std::filesystem;
using monitor::Snapshot;
using monitor_testing::FixtureMonitor;

constexpr int64_t kKiB = 1024;

TEST(SystemMonitorPasses, BeforeAnyPassTheSnapshotIsTheInitialRecord) {
  FixtureMonitor monitor;
  const Snapshot s = monitor.snapshot();
  EXPECT_EQ(s.cpu.idlePct, 100);
  EXPECT_EQ(s.cpu.totalPct, 0);
  EXPECT_TRUE(s.cpu.corePct.empty());
  EXPECT_EQ(s.cpu.temperatureC, -1);
  EXPECT_EQ(s.cpu.loadAvg0, -1);
  EXPECT_EQ(s.cpu.frequencyMHz, 0);
  EXPECT_TRUE(s.disks.empty() && s.network.empty() && s.processes.empty());
  EXPECT_FALSE(s.gpu.available);
  EXPECT_EQ(s.gpu.vramTotalBytes, -1);
  EXPECT_EQ(s.battery.percent, -1);
  EXPECT_EQ(s.battery.secondsRemaining, -1);
  EXPECT_EQ(s.timestampMs, 0);
  EXPECT_FALSE(monitor.gpuAvailable());
}

TEST(SystemMonitorPasses, FirstPassReportsLevelsButNoRates) {
  FixtureMonitor monitor;
  monitor.setProcessesEnabled(true);
  const Snapshot s = monitor.pass("before", 2);
  EXPECT_EQ(s.cpu.corePct, (std::vector<double>{0, 0}));
  EXPECT_EQ(s.cpu.totalPct, 0);
  EXPECT_EQ(s.cpu.idlePct, 100);
  EXPECT_EQ(s.cpu.frequencyMHz, 2400);
  EXPECT_EQ(s.cpu.loadAvg0, 0.5);
  EXPECT_EQ(s.cpu.loadAvg1, 1.25);
  EXPECT_EQ(s.cpu.loadAvg2, 2.0);
  EXPECT_EQ(s.cpu.iowaitPct, 0);
  EXPECT_EQ(s.memory.totalBytes, 8000000 * kKiB);
  EXPECT_EQ(s.memory.availableBytes, 6000000 * kKiB);
  EXPECT_EQ(s.memory.usedBytes, 2000000 * kKiB);
  EXPECT_EQ(s.memory.cachedBytes, 1500000 * kKiB);
  EXPECT_EQ(s.memory.swapTotalBytes, 2000000 * kKiB);
  EXPECT_EQ(s.memory.swapUsedBytes, 500000 * kKiB);
  ASSERT_EQ(s.disks.size(), 3u);
  for (const auto& disk : s.disks) EXPECT_EQ(disk.readBytesPerSec + disk.writeBytesPerSec + disk.busyPct, 0) << disk.name;
  for (const auto& adapter : s.network) EXPECT_EQ(adapter.rxBytesPerSec + adapter.txBytesPerSec, 0) << adapter.name;
  EXPECT_TRUE(s.processes.empty());
  // A discharging battery: energy over power; the mouse's battery is not the machine's.
  EXPECT_TRUE(s.battery.present);
  EXPECT_EQ(s.battery.percent, 57);
  EXPECT_FALSE(s.battery.charging);
  EXPECT_FALSE(s.battery.acLine);
  EXPECT_EQ(s.battery.secondsRemaining, 7200);
  EXPECT_EQ(s.uptimeSeconds, 12345.5);
  EXPECT_EQ(s.timestampMs, 2000);
  EXPECT_EQ(s.sampleIntervalMs, 1000);
}

TEST(SystemMonitorPasses, SecondPassGivesExactProcessorFigures) {
  FixtureMonitor monitor;
  monitor.pass("before", 2);
  const Snapshot s = monitor.pass("after", 4);
  // cpu0 busy 80 of 100 ticks, cpu1 20 of 100 (iowait counts as idle).
  EXPECT_EQ(s.cpu.corePct, (std::vector<double>{80, 20}));
  EXPECT_DOUBLE_EQ(s.cpu.totalPct, 50);
  EXPECT_DOUBLE_EQ(s.cpu.userPct, 35);
  EXPECT_DOUBLE_EQ(s.cpu.systemPct, 15);
  EXPECT_DOUBLE_EQ(s.cpu.idlePct, 50);
  // No frequency driver: the first "cpu MHz"; no load averages to read: -1.
  EXPECT_EQ(s.cpu.frequencyMHz, 1999);
  EXPECT_EQ(s.cpu.loadAvg0, -1);
  EXPECT_EQ(s.cpu.loadAvg2, -1);
  EXPECT_EQ(s.sampleIntervalMs, 2000);
  EXPECT_EQ(s.timestampMs, 4000);
  EXPECT_EQ(s.memory.swapTotalBytes, 0);
  EXPECT_EQ(s.memory.swapUsedBytes, 0);
  // Both metric modes give the time figures (there is no utility counter to read). Times
  // that did not move give 0 per processor and leave the totals as they were.
  monitor.setCpuMetricMode(1);
  const Snapshot again = monitor.pass("after", 6);
  EXPECT_EQ(again.cpu.corePct, (std::vector<double>{0, 0}));
  EXPECT_DOUBLE_EQ(again.cpu.totalPct, 50);
  EXPECT_DOUBLE_EQ(again.cpu.idlePct, 50);
}

TEST(SystemMonitorPasses, DisksAreMountedDevicesWithRates) {
  FixtureMonitor monitor;
  monitor.pass("before", 2);
  const Snapshot s = monitor.pass("after", 4);
  struct Row {
    const char* name;
    int64_t total, used;
    double read, write, busy;
  };
  // One entry per device (the bind mount goes), by mount point; loop devices, network and
  // pseudo file systems are not drives. /boot/efi had read nothing before and the USB disk
  // is new: no rates for either.
  const Row expected[] = {{"/", 100000000000, 60000000000, 1048576, 2097152, 50},
                          {"/boot/efi", 536870912, 36870912, 0, 0, 0},
                          {"/home", 500000000000, 1000000000, 0, 0, 0},
                          {"/mnt/media disk", 0, 0, 0, 0, 0}};
  ASSERT_EQ(s.disks.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& d = s.disks[i];
    EXPECT_EQ(d.name, expected[i].name);
    EXPECT_EQ(d.totalBytes, expected[i].total) << d.name;
    EXPECT_EQ(d.usedBytes, expected[i].used) << d.name;
    EXPECT_DOUBLE_EQ(d.readBytesPerSec, expected[i].read) << d.name;
    EXPECT_DOUBLE_EQ(d.writeBytesPerSec, expected[i].write) << d.name;
    EXPECT_DOUBLE_EQ(d.busyPct, expected[i].busy) << d.name;
  }
}

TEST(SystemMonitorPasses, AdaptersCarryOverCounterResets) {
  FixtureMonitor monitor;
  monitor.pass("before", 2);
  const Snapshot s = monitor.pass("after", 4);
  struct Row {
    const char* name;
    const char* ip4;
    bool connected, physical;
    double rx, tx;
    int64_t rxTotal, txTotal;
  };
  // By interface index, without loopback and tunnels. eth0's sent counter fell (a reset):
  // no sending rate this pass. wlan0 had counted nothing: its totals start now.
  const Row expected[] = {{"eth0", "192.168.1.20", true, true, 1000000, 0, 2000000, 100},
                          {"docker0", "172.17.0.1", true, false, 0, 0, 0, 0},
                          {"wlan0", "", false, true, 0, 0, 0, 0},
                          {"eth1", "", false, false, 0, 0, 0, 0},
                          {"wwan0", "", true, false, 0, 0, 0, 0}};
  ASSERT_EQ(s.network.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& n = s.network[i];
    EXPECT_EQ(n.name, expected[i].name);
    EXPECT_EQ(n.ip4, expected[i].ip4) << n.name;
    EXPECT_EQ(n.connected, expected[i].connected) << n.name;
    EXPECT_EQ(n.physical, expected[i].physical) << n.name;
    EXPECT_DOUBLE_EQ(n.rxBytesPerSec, expected[i].rx) << n.name;
    EXPECT_DOUBLE_EQ(n.txBytesPerSec, expected[i].tx) << n.name;
    EXPECT_EQ(n.rxTotalBytes, expected[i].rxTotal) << n.name;
    EXPECT_EQ(n.txTotalBytes, expected[i].txTotal) << n.name;
  }
  // Back to the first state: received bytes fell from 3,000,000 to 1,000,000, so the total
  // grows on from what was reached; sent bytes rose again from 100 to 500,000.
  const Snapshot third = monitor.pass("before", 6);
  const auto& eth0 = third.network.at(0);
  EXPECT_EQ(eth0.rxBytesPerSec, 0);
  EXPECT_DOUBLE_EQ(eth0.txBytesPerSec, 249950);
  EXPECT_EQ(eth0.rxTotalBytes, 3000000);
  EXPECT_EQ(eth0.txTotalBytes, 500000);
}

TEST(SystemMonitorPasses, ProcessesByProcessorShareWithNamesUsersAndMemory) {
  FixtureMonitor monitor;
  monitor.setProcessesEnabled(true);
  monitor.pass("before", 2);
  const Snapshot s = monitor.pass("after", 4);
  struct Row {
    uint32_t pid, ppid;
    const char* name;
    const char* user;
    double cpu;
    int64_t mem;
    int32_t threads;
  };
  // Budget: 2 s on 2 processors. systemd used 1 s of it, my.tool.bin 2 s. The worker had
  // no time before and the fresh process none at all: 0, in pid order.
  const Row expected[] = {{77, 1, "my.tool.bin", "alice", 50, 2048 * kKiB, 12},
                          {1, 0, "systemd", "root", 25, 1024 * kKiB, 1},
                          {42, 1, "a.b worker", "root", 0, 0, 4},
                          {100, 77, "fresh", "", 0, 20 * kKiB, 2}};
  ASSERT_EQ(s.processes.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& p = s.processes[i];
    EXPECT_EQ(p.pid, expected[i].pid);
    EXPECT_EQ(p.ppid, expected[i].ppid) << p.pid;
    EXPECT_EQ(p.name, expected[i].name) << p.pid;
    EXPECT_EQ(p.user, expected[i].user) << p.pid;
    EXPECT_DOUBLE_EQ(p.cpuPct, expected[i].cpu) << p.pid;
    EXPECT_EQ(p.memBytes, expected[i].mem) << p.pid;
    EXPECT_EQ(p.threads, expected[i].threads) << p.pid;
    EXPECT_EQ(p.cmd, "") << p.pid;
    EXPECT_EQ(p.state, 'R') << p.pid;
  }
}

TEST(SystemMonitorPasses, AProcessThatEndedIsForgottenBeforeItsIdComesBack) {
  FixtureMonitor monitor;
  monitor.setProcessesEnabled(true);
  monitor.pass("before", 2);  // pid 99 at 500 ticks
  monitor.pass("after", 4);   // pid 99 gone
  // A new process under the same id, already at 900 ticks: no earlier time to measure from.
  std::ofstream(monitor.path("before/proc/99/stat"), std::ios::trunc)
      << "99 (again) S 1 99 99 0 -1 0 0 0 0 0 900 0 0 0 20 0 1 0 500 0 0\n";
  const Snapshot s = monitor.pass("before", 6);
  const auto row = std::find_if(s.processes.begin(), s.processes.end(), [](const auto& p) { return p.pid == 99; });
  ASSERT_NE(row, s.processes.end());
  EXPECT_EQ(row->cpuPct, 0);
}

TEST(SystemMonitorPasses, ReEnabledProcessesMeasureFromTheirFirstPassAgain) {
  FixtureMonitor monitor;
  monitor.setProcessesEnabled(true);
  monitor.pass("before", 2);
  monitor.setProcessesEnabled(false);
  EXPECT_TRUE(monitor.pass("before", 4).processes.empty());
  monitor.setProcessesEnabled(true);
  // Without a fresh start, the time used while disabled would count against one pass.
  const Snapshot s = monitor.pass("after", 6);
  ASSERT_EQ(s.processes.size(), 4u);
  for (const auto& p : s.processes) EXPECT_EQ(p.cpuPct, 0) << p.pid;
  const Snapshot next = monitor.pass("after", 8);
  EXPECT_EQ(next.processes.size(), 4u);
}

TEST(SystemMonitorPasses, GraphicsRecordIsTheFirstAdapterWithAFigure) {
  FixtureMonitor monitor;
  GpuTelemetryInfo silent;
  silent.deviceKey = "pnp:A";
  silent.name = "Silent";
  GpuTelemetryInfo busy;
  busy.deviceKey = "pnp:B";
  busy.name = "Busy";
  busy.utilizationPct = 37.5;
  busy.temperatureC = 61;
  busy.usedMemoryBytes = 1 << 30;
  busy.coreClockMHz = 1800;
  monitor.gpu->telemetry = {silent, busy};
  GpuInfo a, b;
  a.deviceKey = "pnp:A";
  a.memoryBytes = 1;
  b.deviceKey = "pnp:B";
  b.memoryBytes = 8LL << 30;
  monitor.gpu->adapters = {a, b};

  Snapshot s = monitor.pass("before", 2);
  EXPECT_TRUE(s.gpu.available);
  EXPECT_TRUE(monitor.gpuAvailable());
  EXPECT_EQ(s.gpu.name, "Busy");
  EXPECT_EQ(s.gpu.utilizationPct, 37.5);
  EXPECT_EQ(s.gpu.temperatureC, 61);
  EXPECT_EQ(s.gpu.powerWatts, -1);
  EXPECT_EQ(s.gpu.vramUsedBytes, 1 << 30);
  EXPECT_EQ(s.gpu.vramTotalBytes, 8LL << 30);
  EXPECT_EQ(s.gpu.clockMHz, 1800);
  monitor.pass("after", 4);
  EXPECT_EQ(monitor.gpu->adapterQueries, 1);  // the memory size is kept

  // An adapter the enumeration does not know has no memory size, and is asked for again.
  monitor.gpu->telemetry[1].deviceKey = "pnp:C";
  s = monitor.pass("before", 6);
  EXPECT_EQ(s.gpu.vramTotalBytes, -1);
  monitor.pass("after", 8);
  EXPECT_EQ(monitor.gpu->adapterQueries, 3);

  monitor.gpu->telemetry = {silent};
  s = monitor.pass("before", 10);
  EXPECT_FALSE(s.gpu.available);
  EXPECT_FALSE(monitor.gpuAvailable());
  EXPECT_EQ(s.gpu.name, "");
  EXPECT_EQ(s.gpu.utilizationPct, -1);
  EXPECT_EQ(s.gpu.vramTotalBytes, -1);
}

TEST(SystemMonitorPasses, UnreadableSourcesKeepOrClearAsEachRecordSays) {
  FixtureMonitor monitor;
  monitor.pass("before", 2);
  monitor.pass("after", 4);
  fs::remove(monitor.path("before/proc/stat"));
  fs::remove(monitor.path("before/proc/meminfo"));
  fs::remove_all(monitor.path("before/sys/class/power_supply"));
  fs::remove(monitor.path("before/proc/self/mountinfo"));
  const Snapshot s = monitor.pass("before", 6);
  // The processor record stays as the last pass left it.
  EXPECT_EQ(s.cpu.corePct, (std::vector<double>{80, 20}));
  EXPECT_DOUBLE_EQ(s.cpu.totalPct, 50);
  // Memory reads as zeros; the cache and swap figures keep their values.
  EXPECT_EQ(s.memory.totalBytes, 0);
  EXPECT_EQ(s.memory.usedBytes, 0);
  EXPECT_EQ(s.memory.cachedBytes, 1500000 * kKiB);
  // No power supply at all: the no-battery values.
  EXPECT_FALSE(s.battery.present);
  EXPECT_FALSE(s.battery.acLine);
  EXPECT_EQ(s.battery.percent, -1);
  EXPECT_EQ(s.battery.secondsRemaining, -1);
  EXPECT_TRUE(s.disks.empty());
}

TEST(SystemMonitorSettings, IntervalIsAtLeastOneHundredMilliseconds) {
  FixtureMonitor monitor;
  EXPECT_EQ(monitor.sampleInterval(), 1000);
  for (const auto& [set, stored] : std::vector<std::pair<int32_t, int32_t>>{
           {10, 100}, {50, 100}, {-5, 100}, {100, 100}, {101, 101}, {60000, 60000}, {INT32_MIN, 100}}) {
    monitor.setSampleInterval(set);
    EXPECT_EQ(monitor.sampleInterval(), stored) << set;
  }
}

}  // namespace
