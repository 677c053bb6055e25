/*
 * Checks the hardware manager, the script module built on it and the collectors' helpers against a
 * made-up machine whose system files lie in a temporary directory. A typical test sets up the
 * machine, changes or removes some of its files, then asks either the manager directly or a
 * script, and compares the records or their JSON text. The machine must stand before the first
 * reading, and file changes count only for calls made after them. CPU usage depends on an earlier
 * sample from the same thread, so tests of it start a thread of their own. The tests of names,
 * vendor codes and addresses need no machine and run through tables of cases.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine_fixture.h"
#include "fixture_machine.h"
#include "modules/hardware/cpu_collector.h"
#include "modules/hardware/hardware_mgr.h"
#include "modules/hardware/hardware_values.h"
#include "modules/hardware/hwinfo_module.h"
#include "modules/hardware/memory_collector.h"
#include "modules/hardware/system_collectors.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hardware_testing::FixtureMachine;

// The module installed in a fresh context, its namespace on globalThis.hw.
struct HwinfoWorld {
  engine_testing::Engine e;
  HwinfoWorld() {
    // The module has to be installed before the import, which looks it up by name.
    install_hwinfo_module(e.context);
    // An import is visible only inside its own module, so the namespace goes on globalThis for the
    // scripts that run() evaluates later.
    EXPECT_EQ(e.run_module("import * as hw from 'hwinfo'; globalThis.hw = hw;"), "ok");
  }
  std::string run(const std::string& code) { return e.run(code); }
};

void write_file(const fs::path& path, const std::string& text) {
  // Creates missing parent directories, as opening a file for writing does not. An existing file
  // is replaced whole, so a shorter text leaves nothing of the old one behind.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// all() of the fixture machine, property by property in the records' order; -1 for the
// figures written as numbers, null for the unknown optional ones.
TEST(HardwareMgrFixture, AllMatchesGoldenInKeyOrder) {
  FixtureMachine machine;
  HwinfoWorld world;
  const std::string golden =
      testing_support::read_file(testing_support::source_path("tests/fixtures/sysinfo/machine.all.json"));
  // Comparing text rather than parsed values makes key order, and the choice between null and -1,
  // part of the check. The newline is added because the golden file ends with one.
  EXPECT_EQ(world.run("JSON.stringify(hw.all(), null, 2) + '\\n'"), golden);
}

TEST(HardwareMgrFixture, WithoutFirmwareTableMemoryIsTheKernelTotal) {
  FixtureMachine machine;
  // Without this table there are no module sizes to add up, so the total falls back to the
  // kernel's figure of 16303412 kB, with a kB counted as 1024 bytes.
  fs::remove(machine.path("sys/firmware/dmi/tables/DMI"));
  const MemoryInfo memory = HardwareMgr::GetInstance()->memory();
  EXPECT_EQ(memory.totalBytes, 16303412LL * 1024);
  EXPECT_EQ(memory.freeBytes, 12000000LL * 1024);
  EXPECT_EQ(memory.availableBytes, 12000000LL * 1024);
  EXPECT_TRUE(memory.modules.empty());
  const MemoryInfo basic = HardwareMgr::GetInstance()->memoryBasic();
  EXPECT_EQ(basic.totalBytes, memory.totalBytes);
  // The basic form leaves both live figures at 0, not at the -1 that a machine without any files
  // gives.
  EXPECT_EQ(basic.freeBytes, 0);
  EXPECT_EQ(basic.availableBytes, 0);
}

TEST(HardwareMgrFixture, BasicFormsSkipLiveReadingsAndVolumes) {
  FixtureMachine machine;
  HwinfoWorld world;
  // The arguments are there to show that they are ignored. Live fields come out empty or 0, while
  // the maximum clock, which is not a live reading, is still filled for both processors.
  EXPECT_EQ(world.run("JSON.stringify(hw.cpusBasic('ignored', 1).map(c => [c.currentClockSpeedMHz, "
                      "c.currentUtilisation, c.threadUtilisation, c.flags, c.maxClockSpeedMHz]))"),
            "[[[],0,[],[],3600],[[],0,[],[],3000]]");
  // Free space is -1 when no volumes were looked up, which keeps unknown apart from a full disk.
  EXPECT_EQ(world.run("JSON.stringify(hw.disksBasic().map(d => [d.volumes, d.freeBytes, d.busType]))"),
            "[[[],-1,\"NVMe\"],[[],-1,\"SATA\"],[[],-1,\"USB\"]]");
  // Neither another this value nor an argument may change the result.
  EXPECT_EQ(world.run("JSON.stringify(hw.cpusBasic()) === JSON.stringify(hw.cpusBasic.call({}, {x: 1}))"), "true");
}

TEST(HardwareMgrFixture, EmptyMachineGivesEmptyListsAndDefaults) {
  testing_support::TempDir empty;
  // Set by hand instead of through FixtureMachine, so that the root is an empty directory with no
  // system files at all.
  sysinfo::SysinfoSource::set_current(std::make_shared<hardware_testing::FixtureSource>(empty.path()));
  HwinfoWorld world;
  EXPECT_EQ(world.run("JSON.stringify([hw.cpus(), hw.gpus(), hw.disks(), hw.networks(), hw.batteries(), "
                      "hw.gpuTelemetry(), hw.memory(), hw.mainboard().vendor, hw.os().name])"),
            "[[],[],[],[],[],[],{\"totalBytes\":-1,\"freeBytes\":-1,\"availableBytes\":-1,\"modules\":[]},\"\",\"\"]");
  EXPECT_EQ(HardwareMgr::GetInstance()->firstIpv4Address(), "");
  // The source refers to a directory that is deleted at the end of this test, so it must not stay
  // current for later ones.
  sysinfo::SysinfoSource::set_current(nullptr);
}

// A malformed number in a system file ends the export with the collector's message, as a
// TypeError (no number) or a RangeError (out of range); the next call starts afresh.
TEST(HardwareMgrFixture, MalformedNumbersThrowByKind) {
  FixtureMachine machine;
  HwinfoWorld world;
  // The text starts with a letter, so stoll finds no number at all. A text such as "12x" would
  // have parsed as 12.
  write_file(machine.path("sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/size"),
             "x12\n");
  EXPECT_EQ(world.run("hw.disks()"), "throws TypeError: invalid stoll argument");
  // The whole export reads the disks too, so a single bad file makes it throw instead of leaving
  // out a part.
  EXPECT_EQ(world.run("hw.all()"), "throws TypeError: invalid stoll argument");
  // Twenty nines are well above the largest 64-bit signed value, about 9.2 times ten to the 18th,
  // which makes this a range error and not a parse error. The DMI table goes too, since the
  // kernel's total is what remains once there are no modules.
  write_file(machine.path("proc/meminfo"), "MemTotal: 99999999999999999999 kB\nMemAvailable: 1 kB\n");
  fs::remove(machine.path("sys/firmware/dmi/tables/DMI"));
  EXPECT_EQ(world.run("hw.memory()"), "throws RangeError: stoll argument out of range");
  // The disk and memory files are still broken at this point; networks() fails on its own file
  // alone.
  write_file(machine.path("sys/class/net/enp3s0/speed"), "fast\n");
  EXPECT_EQ(world.run("hw.networks()"), "throws TypeError: invalid stoll argument");
  write_file(machine.path("proc/cpuinfo"), "processor\t: 1\ncpu MHz\t: n/a\n\n");
  EXPECT_EQ(world.run("hw.cpus()"), "throws TypeError: invalid stod argument");
  // The basic form does not read the current clock, so the same bad cpuinfo still yields its one
  // processor.
  EXPECT_EQ(world.run("hw.cpusBasic().length"), "1");
}

TEST(HwinfoModule, InstallIntoNoContextDoesNothing) { EXPECT_NO_THROW(install_hwinfo_module(nullptr)); }

TEST(HwinfoModule, StatusAndOptionalNumbers) {
  FixtureMachine machine;
  HwinfoWorld world;
  // A fresh thread has no previous sample.
  SystemStatus first;
  // The thread is joined before first is read, so the reference capture is sound and no lock is
  // needed.
  std::thread([&] { first = HardwareMgr::GetInstance()->systemStatus(); }).join();
  world.e.context->global().set("first", hwinfo::systemStatusToValue(world.e.context->ctx, first));
  EXPECT_EQ(world.run("JSON.stringify(first)"),
            "{\"sampledAtMs\":1700000000123,\"cpuUsagePct\":null,\"thermalState\":null,\"lowPowerMode\":null}");
  // The flag is set with a whole number above 1 and still has to come out as true.
  const qjs::Value status = hwinfo::systemStatusToValue(world.e.context->ctx, {5, "serious", 2, 12.5});
  EXPECT_EQ(status["thermalState"].toString(), "serious");
  EXPECT_TRUE(status["lowPowerMode"].toBool());
  GpuInfo gpu;
  gpu.metal.present = true;
  gpu.metal.recommendedWorkingSetBytes = 1024;
  const qjs::Value value = hwinfo::gpuToValue(world.e.context->ctx, gpu);
  world.e.context->global().set("gpu", value);
  // join() writes null and undefined as empty text, so the two leading empty parts are unknown
  // values while memoryBytes shows its 0. The count of 37 keys has to be updated whenever a
  // property is added or dropped.
  EXPECT_EQ(world.run("[gpu.physicalMemoryBytes, gpu.pciBus, gpu.memoryBytes, Object.keys(gpu).length, "
                      "JSON.stringify(gpu.metal)].join('|')"),
            "||0|37|{\"unifiedMemory\":false,\"lowPower\":false,\"removable\":false,\"headless\":false,"
            "\"supportsRaytracing\":false,\"recommendedWorkingSetBytes\":1024,\"maxBufferLengthBytes\":null}");
  GpuTelemetryInfo telemetry;
  telemetry.fanRpm = 900;
  telemetry.available = true;
  world.e.context->global().set("t", hwinfo::gpuTelemetryItemToValue(world.e.context->ctx, telemetry));
  // The first three keys pin the order of the properties. The fan speed that was set comes out as
  // a number, the temperature left alone as null.
  EXPECT_EQ(world.run("Object.keys(t).slice(0, 3).join() + '|' + t.fanRpm + '|' + t.temperatureC"),
            "available,sampledAtMs,deviceKey|900|null");
}

// One code means different things to the four functions: 3 is HDD as a medium but ATA as a bus.
// The fallbacks differ as well, with an empty text for networks and "Unknown" for the others,
// while media code 0 has its own "Unspecified".
TEST(HardwareMgrNames, DerivedTexts) {
  const struct {
    int32_t code;
    const char* media;
    const char* bus;
    const char* memory;
    const char* network;
  } cases[] = {
      {0, "Unspecified", "Unknown", "Unknown", "Ethernet"}, {1, "Unknown", "SCSI", "Unknown", ""},
      {3, "HDD", "ATA", "Unknown", ""},        {4, "SSD", "Unknown", "Unknown", ""},
      {5, "SCM", "Unknown", "Unknown", ""},    {7, "Unknown", "USB", "Unknown", ""},
      {9, "Unknown", "Unknown", "Unknown", "Wi-Fi"}, {11, "Unknown", "SATA", "Unknown", ""},
      {17, "Unknown", "NVMe", "Unknown", ""},  {20, "Unknown", "Unknown", "DDR", ""},
      {21, "Unknown", "Unknown", "DDR2", ""},  {24, "Unknown", "Unknown", "DDR3", ""},
      {26, "Unknown", "Unknown", "DDR4", ""},  {27, "Unknown", "Unknown", "Unknown", ""},
      {34, "Unknown", "Unknown", "DDR5", ""},  {-1, "Unknown", "Unknown", "Unknown", ""},
      {71, "Unknown", "Unknown", "Unknown", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HardwareMgr::mediaTypeName(c.code), c.media) << c.code;
    EXPECT_EQ(HardwareMgr::busTypeName(c.code), c.bus) << c.code;
    EXPECT_EQ(HardwareMgr::memoryTypeName(c.code), c.memory) << c.code;
    EXPECT_EQ(HardwareMgr::networkTypeName(c.code), c.network) << c.code;
  }
  // From 1000000000 the text is in Gbps with at most one decimal, so 1250000000 gives 1.2. Below
  // that it is whole Mbps, cut and not rounded: 999999999 gives 999 and 999999 gives 0. Zero and
  // negative speeds give an empty text.
  const std::pair<int64_t, const char*> speeds[] = {
      {100000000, "100Mbps"}, {1000000000, "1Gbps"},  {2500000000, "2.5Gbps"}, {999999999, "999Mbps"},
      {0, ""},                {-1, ""},               {10000000000, "10Gbps"}, {1250000000, "1.2Gbps"},
      {1000000, "1Mbps"},     {999999, "0Mbps"},
  };
  for (const auto& [bps, text] : speeds) EXPECT_EQ(HardwareMgr::linkSpeedText(bps), text) << bps;
}

// A text that cannot be decoded comes back unchanged, be it a plain name, three digits, a non-hex
// letter or a code with no entry. Digits after a complete code do not matter, as in 80CE000080CE,
// and lower-case hex is accepted.
TEST(HardwareCollectors, JedecVendorDecode) {
  const std::pair<const char*, const char*> cases[] = {
      {"80CE", "Samsung"},
      {"7F98", "Kingston"},
      {"80AD", "SK Hynix"},
      {"7F7F7F7F7F9B", "Crucial"},
      {"859B", "GTE"},
      {"0198", "AMD"},
      {"Samsung", "Samsung"},
      {"80C", "80C"},
      {"8G00", "8G00"},
      {"7F7F7F7F7F7F7F7F7F7F7F7F7F01", "7F7F7F7F7F7F7F7F7F7F7F7F7F01"},
      {"80CE000080CE", "Samsung"},
      {"0000", "0000"},
      {"FF7F7F7F0B", "Nanya"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7fb7", "SSTC"},
      {"A", "A"},
  };
  for (const auto& [code, vendor] : cases) EXPECT_EQ(hwinfo::decode_jedec_vendor(code), vendor) << code;
  // Starts at 1 because each key is compared with the one before it. Strictly less means the table
  // is sorted and also that no key occurs twice.
  for (size_t i = 1; i < hwinfo::jedec_vendor_table.size(); ++i) {
    EXPECT_LT(hwinfo::jedec_vendor_table[i - 1].key, hwinfo::jedec_vendor_table[i].key);
  }
}

// The result depends on the order of the addresses. In the fourth row the later IPv4 address
// replaces the first. In the second row a global IPv6 address after the link-local one leaves no
// IPv6 address, while in the third, with the two swapped, fe80::1 is kept.
TEST(HardwareCollectors, AddressPickRule) {
  const struct {
    std::vector<std::string> addresses;
    const char* ip4;
    const char* ip6;
  } cases[] = {
      {{"192.0.2.10", "fe80::1"}, "192.0.2.10", "fe80::1"},
      {{"192.0.2.10", "fe80::1", "2001:db8::5"}, "192.0.2.10", ""},
      {{"2001:db8::5", "fe80::1"}, "", "fe80::1"},
      {{"192.0.2.10", "198.51.100.1"}, "198.51.100.1", ""},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    // A new record for each row, as pick_address builds on what earlier addresses left in it.
    hwinfo::SysinfoNetworkRecord record;
    for (const auto& address : c.addresses) hwinfo::pick_address(record, address);
    EXPECT_EQ(record.ipv4_address, c.ip4);
    EXPECT_EQ(record.ipv6_address, c.ip6);
  }
}

TEST(HardwareCollectors, BatteryChargeFraction) {
  hwinfo::SysinfoBatteryRecord battery;
  EXPECT_EQ(battery.charge_fraction(), 0.0);
  // The default capacity is 1, not 0, so a record that was never filled has a usable divisor and a
  // fraction of 0.
  EXPECT_EQ(battery.full_charge_capacity, 1u);
}

// The busy share between two samples on one thread: a window of 1 to 5000 ms, over
// /proc/stat states that move forward.
TEST(HardwareCollectors, CpuUsageWindows) {
  FixtureMachine machine;
  auto& source = machine.source();
  uint64_t busy = 1000, idle = 8000;
  // Moves the clock and the counters together. The counters of /proc/stat are running totals, so
  // the increments are added to what was there, with busy time in the first column and idle time
  // in the fourth.
  const auto advance = [&](int64_t ms, uint64_t more_busy, uint64_t more_idle) {
    source.steady_ms += ms;
    busy += more_busy;
    idle += more_idle;
    write_file(machine.path("proc/stat"),
               "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n");
  };
  advance(0, 0, 0);
  std::vector<double> results;
  // The samples share one new thread, because the previous sample is kept per thread and one left
  // by another test would spoil the first result.
  std::thread([&] {
    const auto sample = [&] { results.push_back(hwinfo::sample_cpu_usage(source).cpuUsagePct); };
    sample();  // the first sample on a thread only arms it
    // 25 busy ticks out of 100 new ones give 25 percent.
    advance(1000, 25, 75);
    sample();
    advance(6000, 50, 50);
    sample();  // the previous sample is too old, but replaced
    // 10 of 40 new ticks give 25, which holds only if the sample that came too late became the new
    // base.
    advance(1000, 10, 30);
    sample();
    advance(0, 10, 30);
    sample();  // the same millisecond
    write_file(machine.path("proc/stat"), "intr 1\n");
    source.steady_ms += 1000;
    sample();  // unreadable: the sample is reset
    // After the reset there is nothing to compare with, so this sample only arms the thread again.
    // The next one sees 30 of 40 ticks busy, or 75 percent.
    advance(1000, 10, 10);
    sample();
    advance(1000, 30, 10);
    sample();
  }).join();
  const std::vector<double> expected = {-1, 25, -1, 25, -1, -1, -1, 75};
  EXPECT_EQ(results, expected);
}

TEST(HardwareCollectors, CacheSizesCountEachCacheOnce) {
  FixtureMachine machine;
  const auto caches = hwinfo::collect_cache_sizes(machine.source());
  EXPECT_EQ(caches.l1, 3 * 32 * 1024);
  EXPECT_EQ(caches.l2, 256 * 1024);
  EXPECT_EQ(caches.l3, 8192 * 1024);
  // Without the entries of these two processors 4096 of the 8192 KiB of L3 remain. Levels with no
  // entry left turn into -1 and not 0.
  fs::remove_all(machine.path("sys/devices/system/cpu/cpu0/cache"));
  fs::remove_all(machine.path("sys/devices/system/cpu/cpu1/cache"));
  const auto only_l3 = hwinfo::collect_cache_sizes(machine.source());
  EXPECT_EQ(only_l3.l1, -1);
  EXPECT_EQ(only_l3.l2, -1);
  EXPECT_EQ(only_l3.l3, 4096 * 1024);
}

TEST(HardwareMgrConcurrency, FirstUseFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<HardwareMgr*> seen(8);
  // The vector has its full size before the threads start and each thread writes only its own
  // slot, so no lock is needed. The index is captured by value because the loop goes on changing
  // it.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = HardwareMgr::GetInstance(); });
  for (auto& t : threads) t.join();
  for (auto* mgr : seen) EXPECT_EQ(mgr, seen.front());
}

}  // namespace
