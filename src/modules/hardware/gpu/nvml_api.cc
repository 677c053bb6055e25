/*
 * Gives each thread its own connection to NVIDIA's management library and copies the library's
 * figures into the NVIDIA adapter records. The constructor resolves the entry points and
 * initialises the library, and only a complete, initialised set of the required ones makes the
 * object ready. find_device then pairs a record with a library handle by PCI position and device
 * id. add_nvml_details asks that handle for each figure separately, so one that cannot be read
 * leaves its field as it was.
 */
#include "modules/hardware/gpu/nvml_api.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "modules/hardware/gpu/gpu_ids.h"

namespace monitor {
namespace {

// A reported count above this is treated as a failed query, which also bounds the loop in
// find_device.
constexpr unsigned kMaxDevices = 128;
constexpr const char* kNvidia = "10DE";

// The cast is unchecked, so Fn has to match the real C signature of the named function. A missing
// library or symbol gives null, which callers test before calling.
template <typename Fn>
Fn entry(void* library, const char* name) {
  return library ? reinterpret_cast<Fn>(dlsym(library, name)) : nullptr;
}

}  // namespace

NvmlApi& NvmlApi::for_thread() {
  // Built on the thread's first call and destroyed at its exit, so device handles obtained through
  // it must not outlive the thread.
  thread_local NvmlApi api;
  return api;
}

NvmlApi::NvmlApi() {
  // By soname only: the loader's search path, never the working or the program's folder.
  library_ = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!library_) return;
  const auto init = entry<VoidFn>(library_, "nvmlInit_v2");
  shutdown_ = entry<VoidFn>(library_, "nvmlShutdown");
  get_count_ = entry<CountFn>(library_, "nvmlDeviceGetCount_v2");
  get_handle_by_index_ = entry<HandleFn>(library_, "nvmlDeviceGetHandleByIndex_v2");
  get_pci_info_ = entry<PciFn>(library_, "nvmlDeviceGetPciInfo_v3");
  get_utilization_rates = entry<UtilizationFn>(library_, "nvmlDeviceGetUtilizationRates");
  get_memory_info = entry<MemoryFn>(library_, "nvmlDeviceGetMemoryInfo");
  get_temperature = entry<TypedValueFn>(library_, "nvmlDeviceGetTemperature");
  get_power_usage = entry<ValueFn>(library_, "nvmlDeviceGetPowerUsage");
  get_clock_info = entry<TypedValueFn>(library_, "nvmlDeviceGetClockInfo");
  get_max_clock_info = entry<TypedValueFn>(library_, "nvmlDeviceGetMaxClockInfo");
  get_num_gpu_cores = entry<ValueFn>(library_, "nvmlDeviceGetNumGpuCores");
  get_memory_bus_width = entry<ValueFn>(library_, "nvmlDeviceGetMemoryBusWidth");
  get_fan_speed = entry<ValueFn>(library_, "nvmlDeviceGetFanSpeed");
  get_vbios_version = entry<TextFn>(library_, "nvmlDeviceGetVbiosVersion");
  // All five functions are needed before the library is initialised. Without nvmlShutdown, for
  // example, a successful nvmlInit_v2 could not be undone, so it is not called at all. The public
  // pointers are left out of this test and need their own null check at each use.
  if (init && shutdown_ && get_count_ && get_handle_by_index_ && get_pci_info_) ready_ = init() == 0;
}

NvmlApi::~NvmlApi() {
  // Shutdown has to come before dlclose, because shutdown_ points into the library's code. It runs
  // only after an initialisation that returned 0.
  if (ready_) shutdown_();
  if (library_) dlclose(library_);
}

// Walks every device the library lists and keeps the one whose vendor, device id, bus, device and
// function agree with the record. A null result covers both no match and an ambiguous one.
NvmlDeviceHandle NvmlApi::find_device(const GpuInfo& record) const {
  // A negative bus means the record has no PCI location to compare, and a record for several
  // linked adapters has no single handle that could stand for it.
  if (!ready_ || record.vendorId != kNvidia || record.pciBus < 0 || record.physicalAdapterCount > 1) return nullptr;
  unsigned count = 0;
  if (get_count_(&count) != 0 || count == 0 || count > kMaxDevices) return nullptr;
  NvmlDeviceHandle found = nullptr;
  int matches = 0;
  for (unsigned index = 0; index < count; ++index) {
    NvmlDeviceHandle device = nullptr;
    PciInfo pci;
    std::memset(&pci, 0, sizeof pci);
    // One device that cannot be queried is skipped, so the others can still match.
    if (get_handle_by_index_(index, &device) != 0 || get_pci_info_(device, &pci) != 0) continue;
    // The extra zeroed byte ends the text even if the library fills all 32 characters, which
    // sscanf relies on.
    char bus_id[sizeof pci.busId + 1] = {};
    std::memcpy(bus_id, pci.busId, sizeof pci.busId);
    unsigned domain = 0, bus = 0, dev = 0, function = 0;
    // All four numbers are hexadecimal: "00000000:41:00.0" gives domain 0, bus 65, device 0 and
    // function 0. Text that yields fewer than four is skipped.
    if (std::sscanf(bus_id, "%x:%x:%x.%x", &domain, &bus, &dev, &function) != 4) continue;
    // The combined id holds the vendor in its low half: 0x268410DE splits into vendor 0x10DE and
    // device 0x2684.
    if ((pci.pciDeviceId & 0xFFFF) != 0x10DE) continue;
    if (format_hex_id(pci.pciDeviceId >> 16, 4) != record.deviceId) continue;
    if (static_cast<int64_t>(bus) == record.pciBus && static_cast<int64_t>(dev) == record.pciDevice &&
        static_cast<int64_t>(function) == record.pciFunction) {
      ++matches;
      found = device;
    }
  }
  // Two devices that agree on every compared field cannot be told apart, so neither is returned.
  return matches == 1 ? found : nullptr;
}

void add_nvml_details(std::vector<GpuInfo>& list) {
  constexpr auto kInt32Max = static_cast<unsigned long long>(std::numeric_limits<int32_t>::max());
  constexpr auto kInt64Max = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
  for (GpuInfo& record : list) {
    if (record.vendorId != kNvidia) continue;
    // Fetched only after the vendor test, so a list without NVIDIA records never loads the library
    // here.
    const NvmlApi& nvml = NvmlApi::for_thread();
    const NvmlDeviceHandle device = nvml.find_device(record);
    if (!device) continue;
    NvmlApi::Memory memory{};
    // The upper bound keeps the unsigned total from turning negative in the signed field. A total
    // of 0 counts as unknown and keeps the earlier size and source.
    if (nvml.get_memory_info && nvml.get_memory_info(device, &memory) == 0 && memory.total >= 1 &&
        memory.total <= kInt64Max) {
      record.physicalMemoryBytes = static_cast<int64_t>(memory.total);
      record.physicalMemorySource = "nvml";
    }
    // Shared by the three queries below; each reads it only after its own call returned 0.
    unsigned value = 0;
    if (nvml.get_num_gpu_cores && nvml.get_num_gpu_cores(device, &value) == 0 && value >= 1 && value <= kInt32Max) {
      record.numCores = static_cast<int32_t>(value);
      record.coreCountSource = "nvml";
    }
    // The library can succeed and still report kNotAvailable, which would otherwise be stored as a
    // clock of 4294967295 MHz.
    if (nvml.get_max_clock_info && nvml.get_max_clock_info(device, NvmlApi::kClockGraphics, &value) == 0 &&
        value != NvmlApi::kNotAvailable) {
      record.frequencyMHz = value;
      record.frequencySource = "nvml-max-graphics-clock";
    }
    if (nvml.get_memory_bus_width && nvml.get_memory_bus_width(device, &value) == 0 && value >= 1 &&
        value <= kInt32Max) {
      record.memoryBusWidthBits = static_cast<int32_t>(value);
    }
    // The library is told of 128 bytes while the array has 129, so the last byte stays zero and
    // ends the text.
    char vbios[129] = {};
    if (nvml.get_vbios_version && nvml.get_vbios_version(device, vbios, 128) == 0) record.vbiosVersion = vbios;
  }
}

}  // namespace monitor
