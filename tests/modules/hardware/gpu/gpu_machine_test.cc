// The graphics collectors over the fixture machine (golden adapter lists and readings), and
// over the live machine against lspci and the installed OpenCL loader.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <set>

#include "gpu_machine.h"
#include "modules/hardware/hardware_mgr.h"
#include "modules/hardware/gpu/gpu_collector.h"
#include "support/subprocess.h"

namespace monitor {
namespace {

using gpu_testing::GpuMachine;
using gpu_testing::on_fresh_thread;

struct ExpectedGpu {
  const char* name;
  const char* vendor;
  const char* vendorId;
  const char* deviceId;
  const char* source;
  const char* deviceKey;
  const char* adapterLuid;
  const char* pciBusId;
  const char* driverVersion;
  int64_t memoryBytes;
};

TEST(GpuMachine, DetailedListMergesCardsAndDisplayFunctions) {
  // The installed OpenCL loader without a driver lists no platform: no OpenCL fields.
  void* loader = dlopen("libOpenCL.so.1", RTLD_NOW);
  EXPECT_NE(loader, nullptr) << "ocl-icd-libopencl1 is not installed";
  if (loader) dlclose(loader);
  GpuMachine machine;
  const auto gpus = on_fresh_thread([&] { return collect_gpus(machine.source()); });
  // DRM cards on PCI in card order, then the display functions no card stands for; the
  // virtio card (on the virtio bus) and the simpledrm card are not PCI adapters.
  const std::vector<ExpectedGpu> expected = {
      {"TigerLake-LP GT2 [Iris Xe Graphics]", "Intel", "8086", "9A49", "dxgi+setupapi",
       "pnp:PCI\\VEN_8086&DEV_9A49&SUBSYS_0A381028&REV_01\\0000:00:02.0", "00000000:00000010", "00:02.0",
       "6.1.0-fixture-amd64", 0},
      {"Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]", "AMD", "1002", "73BF", "dxgi+setupapi",
       "pnp:PCI\\VEN_1002&DEV_73BF&SUBSYS_0E3A1002&REV_C1\\0000:03:00.0", "00000000:00000300", "03:00.0",
       "6.1.0-fixture-amd64", 17163091968},
      {"GA104 [GeForce RTX 3070]", "NVIDIA", "10DE", "2484", "dxgi+setupapi",
       "pnp:PCI\\VEN_10DE&DEV_2484&SUBSYS_404C1458&REV_A1\\0000:01:00.0", "00000000:00000100", "01:00.0",
       "535.54.03", 0},
      {"Virtio 1.0 GPU", "Red Hat, Inc.", "1AF4", "1050", "setupapi",
       "pnp:PCI\\VEN_1AF4&DEV_1050&SUBSYS_11001AF4&REV_01\\0000:00:04.0", "", "00:04.0", "6.1.0-fixture-amd64", 0},
      {"TU104GL [Tesla T4]", "NVIDIA Corporation", "10DE", "1EB8", "setupapi",
       "pnp:PCI\\VEN_10DE&DEV_1EB8&SUBSYS_12A210DE&REV_A1\\0000:05:00.0", "", "05:00.0", "", 0},
  };
  ASSERT_EQ(gpus.size(), expected.size());
  for (size_t i = 0; i < gpus.size(); ++i) {
    const GpuInfo& g = gpus[i];
    const ExpectedGpu& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(g.id, static_cast<int32_t>(i));
    EXPECT_EQ(g.name, e.name);
    EXPECT_EQ(g.vendor, e.vendor);
    EXPECT_EQ(g.vendorId, e.vendorId);
    EXPECT_EQ(g.deviceId, e.deviceId);
    EXPECT_EQ(g.source, e.source);
    EXPECT_EQ(g.deviceKey, e.deviceKey);
    EXPECT_EQ(g.pnpDeviceId, std::string(e.deviceKey).substr(4));
    EXPECT_EQ(g.adapterLuid, e.adapterLuid);
    EXPECT_EQ(g.adapterLuids, *e.adapterLuid ? std::vector<std::string>{e.adapterLuid} : std::vector<std::string>{});
    EXPECT_EQ(g.pciBusId, e.pciBusId);
    EXPECT_EQ(g.driverVersion, e.driverVersion);
    EXPECT_EQ(g.memoryBytes, e.memoryBytes);
    EXPECT_EQ(g.physicalAdapterCount, *e.adapterLuid ? 1 : -1);
    EXPECT_EQ(g.adapterType, "unknown");
    EXPECT_EQ(g.driverDate, "");
    EXPECT_EQ(g.computeUnits, -1);
    EXPECT_EQ(g.frequencyMHz, 0);
  }
  EXPECT_EQ(gpus[1].subsystemId, "0E3A1002");
  EXPECT_EQ(gpus[1].revision, "C1");
  EXPECT_EQ(gpus[1].dedicatedVideoMemoryBytes, 17163091968);
  EXPECT_EQ(gpus[1].pciBus, 3);
}

TEST(GpuMachine, LightListLeavesDriverAndDisplayFunctionsOut) {
  GpuMachine machine;
  const auto light = on_fresh_thread([&] { return collect_dxgi_adapters(machine.source(), false); });
  ASSERT_EQ(light.size(), 3u);
  for (const GpuInfo& g : light) {
    EXPECT_EQ(g.source, "dxgi");
    EXPECT_EQ(g.driverVersion, "");
    EXPECT_EQ(g.memoryBytes, 0);
  }
}

TEST(GpuMachine, TelemetryRatesNeedTwoCollectionsInTheWindow) {
  GpuMachine machine;
  auto& source = machine.source();
  const auto readings = on_fresh_thread([&] {
    std::vector<std::vector<GpuTelemetryInfo>> rounds;
    rounds.push_back(collect_gpu_telemetry(source));
    // One second later: client 7 (two descriptors) ran gfx for 250 ms; i915's client ran its
    // render engine for 1.5 s of the second (three engines' worth) and video for 100 ms.
    source.steady_ms += 1000;
    const std::string amd =
        "drm-pdev:\t0000:03:00.0\ndrm-client-id:\t7\ndrm-engine-gfx:\t1250000000 ns\ndrm-engine-compute:\t0 ns\n";
    machine.write("proc/1234/fdinfo/5", amd);
    machine.write("proc/1234/fdinfo/6", amd);
    machine.write("proc/1300/fdinfo/3",
                  "drm-pdev:\t0000:00:02.0\ndrm-client-id:\t3\ndrm-engine-render:\t2000000000 ns\n"
                  "drm-engine-video:\t200000000 ns\n");
    rounds.push_back(collect_gpu_telemetry(source));
    source.steady_ms += 6000;
    rounds.push_back(collect_gpu_telemetry(source));
    return rounds;
  });
  ASSERT_EQ(readings.size(), 3u);
  for (const auto& round : readings) ASSERT_EQ(round.size(), 3u);

  const GpuTelemetryInfo& intel = readings[0][0];
  EXPECT_EQ(intel.deviceKey, "pnp:PCI\\VEN_8086&DEV_9A49&SUBSYS_0A381028&REV_01\\0000:00:02.0");
  EXPECT_EQ(intel.name, "TigerLake-LP GT2 [Iris Xe Graphics]");
  EXPECT_EQ(intel.sampledAtMs, 1700000000123);
  EXPECT_EQ(intel.utilizationPct, -1);
  EXPECT_EQ(intel.coreClockMHz, 1100);
  EXPECT_EQ(intel.sensorSource, "d3dkmt");
  EXPECT_EQ(intel.status, "ok");

  const GpuTelemetryInfo& amd = readings[0][1];
  EXPECT_EQ(amd.adapterLuid, "00000000:00000300");
  EXPECT_EQ(amd.usedMemoryBytes, 1073741824);
  EXPECT_EQ(amd.memorySource, "pdh-adapter-dedicated");
  EXPECT_EQ(amd.temperatureC, 45.0);
  EXPECT_EQ(amd.fanRpm, 1200);
  EXPECT_EQ(amd.coreClockMHz, 2000);
  EXPECT_EQ(amd.memoryClockMHz, 1000);
  EXPECT_EQ(amd.powerWatts, -1);  // hwmon power is not a source
  EXPECT_EQ(amd.sensorSource, "d3dkmt");
  EXPECT_EQ(amd.status, "ok");

  const GpuTelemetryInfo& nvidia = readings[0][2];
  EXPECT_EQ(nvidia.sensorSource, "");
  EXPECT_EQ(nvidia.status, "warming-up");

  // The second collection, one second on, measures; a duplicated descriptor counts once.
  EXPECT_DOUBLE_EQ(readings[1][1].utilizationPct, 25.0);
  EXPECT_EQ(readings[1][1].utilizationSource, "pdh-busiest-engine");
  EXPECT_DOUBLE_EQ(readings[1][0].utilizationPct, 100.0);
  EXPECT_EQ(readings[1][2].utilizationPct, -1);
  EXPECT_EQ(readings[1][2].status, "unavailable");

  // Six seconds on, the window is gone: warming up again.
  EXPECT_EQ(readings[2][1].utilizationPct, -1);
  EXPECT_EQ(readings[2][2].status, "warming-up");
}

TEST(GpuMachine, SensorValidityRules) {
  GpuMachine machine;
  const std::string hwmon = "sys/bus/pci/devices/0000:03:00.0/hwmon/hwmon3/";
  struct Case {
    const char* temp;
    const char* crit;
    const char* fan;
    const char* fan_max;
    double temperature;
    int32_t rpm;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"0", "100000", "0", "3300", 0.0, 0},    // idle with known maxima: real zeros
           {"0", "0", "0", "0", -1.0, -1},          // zero without a maximum: no reading
           {"250000", "100000", "100001", "3300", -1.0, -1},  // beyond the plausible limits
           {"45678", "100000", "900", "3300", 45.6, 900},     // tenths of a degree
       }) {
    machine.write(hwmon + "temp1_input", c.temp);
    machine.write(hwmon + "temp1_crit", c.crit);
    machine.write(hwmon + "fan1_input", c.fan);
    machine.write(hwmon + "fan1_max", c.fan_max);
    const auto readings = on_fresh_thread([&] { return collect_gpu_telemetry(machine.source()); });
    ASSERT_EQ(readings.size(), 3u);
    EXPECT_DOUBLE_EQ(readings[1].temperatureC, c.temperature) << c.temp;
    EXPECT_EQ(readings[1].fanRpm, c.rpm) << c.fan;
  }
}

// The hardware manager hands the collectors' lists on and marks readings with any figure.
TEST(GpuMachine, HardwareManagerServesTheLists) {
  GpuMachine machine;
  sysinfo::SysinfoSource::set_current(std::shared_ptr<sysinfo::SysinfoSource>(&machine.source(), [](auto*) {}));
  const auto [gpus, readings] = on_fresh_thread([] {
    return std::make_pair(HardwareMgr::GetInstance()->gpus(), HardwareMgr::GetInstance()->gpuTelemetry());
  });
  sysinfo::SysinfoSource::set_current(nullptr);
  ASSERT_EQ(gpus.size(), 5u);
  EXPECT_EQ(gpus[4].id, 4);
  ASSERT_EQ(readings.size(), 3u);
  EXPECT_TRUE(readings[1].available);
  EXPECT_FALSE(readings[2].available);
}

TEST(GpuMachine, NoAdaptersGiveEmptyLists) {
  testing_support::TempDir empty;
  hardware_testing::FixtureSource source(empty.path());
  EXPECT_TRUE(collect_gpus(source).empty());
  EXPECT_TRUE(collect_gpu_telemetry(source).empty());
}

// lspci lists the same display-class functions as the live inventory (none on a machine
// without graphics), and the installed OpenCL loader without a driver adds nothing.
TEST(GpuLiveMachine, AgreesWithLspci) {
  const auto lspci = testing_support::run_process({"/usr/bin/lspci", "-D", "-n"});
  ASSERT_EQ(lspci.exit_code, 0) << lspci.err;
  std::set<std::string> expected;
  size_t start = 0;
  const std::string& out = lspci.out;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    char slot[32];
    char klass[8];
    if (std::sscanf(line.c_str(), "%31s %7[0-9a-f]", slot, klass) == 2 && klass[0] == '0' && klass[1] == '3') {
      std::string text = std::string(slot).substr(5);  // drop the domain
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      expected.insert(text);
    }
  }
  std::set<std::string> listed;
  for (const GpuInfo& g : on_fresh_thread([] { return collect_gpus(sysinfo::SysinfoSource()); })) {
    listed.insert(g.pciBusId);
    EXPECT_EQ(g.computeUnits, -1);
  }
  EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace monitor
