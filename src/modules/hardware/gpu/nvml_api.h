#pragma once

// The NVIDIA management library, loaded by its soname on a thread's first NVIDIA adapter and
// initialised once; shut down and unloaded when the thread ends. A failed load or
// initialisation is not retried on that thread.
#include <vector>

#include "modules/hardware/hardware_records.h"

namespace monitor {

struct NvmlDevice;  // the library's opaque device
using NvmlDeviceHandle = NvmlDevice*;

class NvmlApi {
 public:
  // The library's structures, laid out as it defines them.
  struct PciInfo {
    char busIdLegacy[16];
    unsigned domain;
    unsigned bus;
    unsigned device;
    unsigned pciDeviceId;  // device id << 16 | vendor id
    unsigned pciSubSystemId;
    char busId[32];
  };
  struct Memory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
  };
  struct Utilization {
    unsigned gpu;
    unsigned memory;
  };

  using VoidFn = int (*)();
  using CountFn = int (*)(unsigned*);
  using HandleFn = int (*)(unsigned, NvmlDeviceHandle*);
  using PciFn = int (*)(NvmlDeviceHandle, PciInfo*);
  using UtilizationFn = int (*)(NvmlDeviceHandle, Utilization*);
  using MemoryFn = int (*)(NvmlDeviceHandle, Memory*);
  using TypedValueFn = int (*)(NvmlDeviceHandle, int, unsigned*);
  using ValueFn = int (*)(NvmlDeviceHandle, unsigned*);
  using TextFn = int (*)(NvmlDeviceHandle, char*, unsigned);

  static NvmlApi& for_thread();
  ~NvmlApi();
  NvmlApi(const NvmlApi&) = delete;
  NvmlApi& operator=(const NvmlApi&) = delete;

  bool ready() const { return ready_; }
  // The one device at the record's PCI location with its device id; none otherwise.
  NvmlDeviceHandle find_device(const GpuInfo& record) const;

  // Optional entry points; null when the library lacks them.
  UtilizationFn get_utilization_rates = nullptr;
  MemoryFn get_memory_info = nullptr;
  TypedValueFn get_temperature = nullptr;
  ValueFn get_power_usage = nullptr;
  TypedValueFn get_clock_info = nullptr;
  TypedValueFn get_max_clock_info = nullptr;
  ValueFn get_num_gpu_cores = nullptr;
  ValueFn get_memory_bus_width = nullptr;
  ValueFn get_fan_speed = nullptr;
  TextFn get_vbios_version = nullptr;

  static constexpr int kClockGraphics = 0;
  static constexpr int kClockMem = 2;
  static constexpr int kTemperatureGpu = 0;
  static constexpr unsigned kNotAvailable = 0xFFFFFFFFu;

 private:
  NvmlApi();
  void* library_ = nullptr;
  bool ready_ = false;
  VoidFn shutdown_ = nullptr;
  CountFn get_count_ = nullptr;
  HandleFn get_handle_by_index_ = nullptr;
  PciFn get_pci_info_ = nullptr;
};

// NVML's size, cores, maximum clock, bus width and VBIOS for the NVIDIA records.
void add_nvml_details(std::vector<GpuInfo>& list);

}  // namespace monitor
