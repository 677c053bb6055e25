// NVML and OpenCL details over the fixture machine, with the stub libraries of this folder
// found through LD_LIBRARY_PATH under the sonames the collectors load.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "gpu_machine.h"
#include "modules/hardware/gpu/gpu_collector.h"
#include "vendor_stubs.h"

namespace monitor {
namespace {

using gpu_testing::GpuMachine;
using gpu_testing::on_fresh_thread;

// The shift binds tighter than the or, so this is 0x248410DE, with 0x2484 in the upper half and
// 0x10DE in the lower.
constexpr unsigned kRtx3070 = 0x2484u << 16 | 0x10DE;
constexpr unsigned kTeslaT4 = 0x1EB8u << 16 | 0x10DE;

// Cards made here differ only in bus id, PCI id and core count; every other figure is the same for
// all of them. A test that needs to tell two cards apart must therefore look at one of those
// three. The struct starts zeroed and snprintf cuts an overlong text to the field, so both strings
// stay terminated.
NvmlStubDevice nvml_device(const char* bus_id, unsigned pci_device_id, unsigned cores) {
  NvmlStubDevice d{};
  std::snprintf(d.busId, sizeof d.busId, "%s", bus_id);
  d.pciDeviceId = pci_device_id;
  // 8 GiB in total with 2 GiB used, which the stub's memory query turns into 6 GiB free.
  d.memoryTotal = 8589934592ull;
  d.memoryUsed = 2147483648ull;
  d.cores = cores;
  d.maxGraphicsClock = 0;  // a real answer of 0: OpenCL's clock still replaces it
  d.busWidth = 256;
  d.temperature = 61;
  // Zero is a reading here, not a missing one: the telemetry has to give 0.0 watts for it.
  d.powerMilliwatts = 0;
  d.graphicsClock = 1500;
  d.memoryClock = 7000;
  d.fanPct = 40;
  d.utilizationGpu = 37;
  std::snprintf(d.vbios, sizeof d.vbios, "94.04.3A.00.01");
  return d;
}

// The values are positional and must follow the field order of OpenClStubDevice: domain 0 before
// the bus, function 0 after the device, then 46 compute units and a clock of 1725. The struct
// keeps only pointers to the texts, so extensions must outlive the stub's use of it, as a literal
// does.
OpenClStubDevice cl_device(unsigned platform, uint32_t vendor, uint32_t bus, uint32_t device,
                           const char* extensions = "cl_khr_fp64 cl_khr_pci_bus_info") {
  return {platform, extensions, "OpenCL 3.0 Fixture", vendor, 0, bus, device, 0, 46, 1725};
}

// Holds both stub libraries open for the length of a test. Opening a soname that is already loaded
// gives the same library, so settings made through these handles are the ones the collectors meet,
// and the open handles keep that state alive between collections.
class VendorStubs : public ::testing::Test {
 protected:
  void SetUp() override {
    nvml_ = dlopen("libnvidia-ml.so.1", RTLD_NOW);
    opencl_ = dlopen("libOpenCL.so.1", RTLD_NOW);
    // A fatal failure here skips the test body, so the helpers below do not run with a null
    // handle. TearDown still runs, which is why it checks each handle before closing it.
    ASSERT_TRUE(nvml_ && opencl_) << "the stub libraries are not on LD_LIBRARY_PATH";
  }
  void TearDown() override {
    if (nvml_) dlclose(nvml_);
    if (opencl_) dlclose(opencl_);
  }
  // The reported count is separate from the list, so a test can claim 129 devices while giving
  // one. The state points into the caller's vector only during the call, as the stub copies the
  // entries.
  void set_nvml(const std::vector<NvmlStubDevice>& devices, unsigned reported) {
    const NvmlStubState state{devices.data(), static_cast<unsigned>(devices.size()), reported};
    reinterpret_cast<NvmlStubConfigureFn>(dlsym(nvml_, "nvml_stub_configure"))(&state);
  }
  void set_opencl(const std::vector<OpenClStubDevice>& devices, unsigned platforms, unsigned reported) {
    const OpenClStubState state{devices.data(), static_cast<unsigned>(devices.size()), platforms, reported};
    reinterpret_cast<OpenClStubConfigureFn>(dlsym(opencl_, "opencl_stub_configure"))(&state);
  }
  int nvml_count(const char* name) { return reinterpret_cast<NvmlStubCountFn>(dlsym(nvml_, name))(); }

  GpuMachine machine_;
  void* nvml_ = nullptr;
  void* opencl_ = nullptr;
};

// Devices are listed in an order that differs from the adapters', so only the PCI location can
// pair them. One NVML entry has a bus id that cannot be parsed and must not disturb the others.
TEST_F(VendorStubs, DetailsAndReadingsByPciLocation) {
  set_nvml({nvml_device("00000000:01:00.0", kRtx3070, 5888), nvml_device("00000000:05:00.0", kTeslaT4, 2560),
            nvml_device("not a bus id", kRtx3070, 1)},
           3);
  set_opencl({cl_device(0, 0x10DE, 1, 0), cl_device(1, 0x1002, 3, 0),
              cl_device(1, 0x8086, 0, 2, "cl_khr_fp64"),  // no bus information: not tied to an adapter
              cl_device(0, 0x10DE, 5, 0)},                // the display-only Tesla has no LUID to match
             2, 2);
  // Both sources on one adapter: hwmon's temperature gives way to NVML's.
  machine_.write("sys/bus/pci/devices/0000:01:00.0/hwmon/hwmon5/temp1_input", "55000");

  struct Round {
    std::vector<GpuInfo> gpus;
    std::vector<GpuTelemetryInfo> readings;
  };
  // All three collections run in one lambda on one thread. The single init and single shutdown
  // expected below show that they share one library session, which is closed by the time the
  // counters are read.
  const Round round = on_fresh_thread([&] {
    Round r;
    r.gpus = collect_gpus(machine_.source());
    collect_gpus(machine_.source());
    r.readings = collect_gpu_telemetry(machine_.source());
    return r;
  });
  EXPECT_EQ(nvml_count("nvml_stub_inits"), 1);
  EXPECT_EQ(nvml_count("nvml_stub_shutdowns"), 1);

  ASSERT_EQ(round.gpus.size(), 5u);
  const GpuInfo& rtx = round.gpus[2];
  EXPECT_EQ(rtx.physicalMemoryBytes, 8589934592);
  EXPECT_EQ(rtx.physicalMemorySource, "nvml");
  EXPECT_EQ(rtx.memoryBytes, 8589934592);
  EXPECT_EQ(rtx.numCores, 5888);
  EXPECT_EQ(rtx.coreCountSource, "nvml");
  EXPECT_EQ(rtx.memoryBusWidthBits, 256);
  EXPECT_EQ(rtx.vbiosVersion, "94.04.3A.00.01");
  EXPECT_EQ(rtx.frequencyMHz, 1725);
  EXPECT_EQ(rtx.frequencySource, "opencl-max-clock");
  EXPECT_EQ(rtx.computeUnits, 46);
  EXPECT_EQ(rtx.computeUnitSource, "opencl");
  EXPECT_EQ(rtx.openclVersion, "OpenCL 3.0 Fixture");

  const GpuInfo& amd = round.gpus[1];
  EXPECT_EQ(amd.computeUnits, 46);
  EXPECT_EQ(amd.frequencySource, "opencl-max-clock");
  EXPECT_EQ(amd.numCores, 0);
  // The device at bus 0, device 2 does not list the PCI extension, so no adapter receives its 46
  // units and the figure stays at the unknown value of -1.
  EXPECT_EQ(round.gpus[0].computeUnits, -1);

  const GpuInfo& tesla = round.gpus[4];
  EXPECT_EQ(tesla.numCores, 2560);
  // With no OpenCL device matched, nothing replaces NVML's 0, and the source still names NVML. The
  // RTX above had the same 0 and ended at 1725.
  EXPECT_EQ(tesla.frequencyMHz, 0);
  EXPECT_EQ(tesla.frequencySource, "nvml-max-graphics-clock");
  EXPECT_EQ(tesla.computeUnits, -1);

  // Telemetry has three entries against five adapters, so an index into one list does not carry
  // over to the other.
  ASSERT_EQ(round.readings.size(), 3u);
  const GpuTelemetryInfo& t = round.readings[2];
  EXPECT_EQ(t.utilizationPct, 37);
  EXPECT_EQ(t.utilizationSource, "nvml");
  EXPECT_EQ(t.usedMemoryBytes, 2147483648);
  EXPECT_EQ(t.memorySource, "nvml");
  // The hwmon file holds 55000 millidegrees, or 55 degrees, so 61 can only have come from NVML.
  EXPECT_EQ(t.temperatureC, 61);
  EXPECT_EQ(t.powerWatts, 0.0);
  EXPECT_EQ(t.coreClockMHz, 1500);
  EXPECT_EQ(t.memoryClockMHz, 7000);
  EXPECT_EQ(t.fanSpeedPct, 40);
  EXPECT_EQ(t.sensorSource, "d3dkmt+nvml");
  EXPECT_EQ(t.status, "ok");
}

// Both cards have the same PCI device id, which leaves the bus id as the only thing to tell them
// apart. NVML lists slot 02 first, so pairing by position would give 2222 cores to slot 01.
TEST_F(VendorStubs, TwoCardsOfOneModelEachFindTheirOwn) {
  namespace fs = std::filesystem;
  const std::string slot = "0000:02:00.0";
  const std::string dir = "sys/bus/pci/devices/" + slot + "/";
  // The files go first: the link made after the loop lives in drm/card5, and creating a symlink
  // does not create its parent directory.
  for (const auto& [file, text] : std::initializer_list<std::pair<const char*, const char*>>{
           {"vendor", "0x10de"}, {"device", "0x2484"}, {"class", "0x030000"}, {"revision", "0xa1"},
           {"uevent", "DRIVER=nvidia\nPCI_SLOT_NAME=0000:02:00.0\n"}, {"drm/card5/dev", "226:5"}}) {
    machine_.write(dir + file, text);
  }
  // A relative target is resolved from the directory holding the link: two steps up from drm/card5
  // is the slot's own directory, and two up from sys/class/drm is sys.
  fs::create_directory_symlink("../..", machine_.path(dir + "drm/card5/device"));
  fs::create_directory_symlink("../../bus/pci/devices/" + slot + "/drm/card5",
                               machine_.path("sys/class/drm/card5"));
  set_nvml({nvml_device("00000000:02:00.0", kRtx3070, 2222), nvml_device("00000000:01:00.0", kRtx3070, 1111)}, 2);
  set_opencl({}, 0, 0);
  const auto gpus = on_fresh_thread([&] { return collect_gpus(machine_.source()); });
  ASSERT_GE(gpus.size(), 4u);
  EXPECT_EQ(gpus[2].pciBusId, "01:00.0");
  EXPECT_EQ(gpus[2].numCores, 1111);
  EXPECT_EQ(gpus[3].pciBusId, "02:00.0");
  EXPECT_EQ(gpus[3].numCores, 2222);
}

// Each case holds a device that would match the adapter at 01:00.0, so empty results show that the
// counts or the ambiguity stopped it. In the second case two platforms offer the same location and
// neither is chosen.
TEST_F(VendorStubs, CountsBeyondTheBoundsAndAmbiguousDevicesGiveNothing) {
  struct Case {
    const char* what;
    unsigned nvml_reported;
    std::vector<OpenClStubDevice> cl;
    unsigned cl_reported;
  };
  const std::vector<Case> cases = {
      {"129 NVML devices, 65 platforms", 129, {cl_device(0, 0x10DE, 1, 0)}, 65},
      {"no NVML devices, one GPU on two platforms", 0, {cl_device(0, 0x10DE, 1, 0), cl_device(1, 0x10DE, 1, 0)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_nvml({nvml_device("00000000:01:00.0", kRtx3070, 5888)}, c.nvml_reported);
    set_opencl(c.cl, 2, c.cl_reported);
    // Calls on one thread can share a library session, so a new thread lets each case start from
    // its own settings.
    const auto gpus = on_fresh_thread([&] { return collect_gpus(machine_.source()); });
    ASSERT_EQ(gpus.size(), 5u);
    // Unknown is 0 for the core count and the clock, but -1 for memory and compute units.
    EXPECT_EQ(gpus[2].numCores, 0);
    EXPECT_EQ(gpus[2].physicalMemoryBytes, -1);
    EXPECT_EQ(gpus[2].computeUnits, -1);
    EXPECT_EQ(gpus[2].frequencyMHz, 0);
  }
}

}  // namespace
}  // namespace monitor
