#pragma once

// Compute units, maximum clock and OpenCL version for adapters that exactly one OpenCL GPU
// device stands for. The runtime is loaded by its soname for one call and unloaded after it.
// A device names its adapter through its PCI bus information (cl_khr_pci_bus_info), turned
// into the adapter's LUID text.
#include <cstdint>
#include <string>
#include <vector>

#include "modules/hardware/hardware_records.h"

namespace monitor {

struct OpenClDevice;  // the runtime's opaque device
using ClGetDeviceInfoFn = int32_t (*)(OpenClDevice*, uint32_t, size_t, void*, size_t*);

struct OpenClGpu {
  OpenClDevice* device = nullptr;
  uint32_t vendorId = 0;
  std::string luid;
};

void add_opencl_details(std::vector<GpuInfo>& list);

// A device parameter as text up to its first NUL; empty when it cannot be read or its size is
// 0 or above 1 MiB.
std::string opencl_info_text(ClGetDeviceInfoFn get_info, OpenClDevice* device, uint32_t param);

}  // namespace monitor
