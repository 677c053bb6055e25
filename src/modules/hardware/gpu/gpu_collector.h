#pragma once

// The machine's graphics adapters and their live readings.
//
// Every DRM card backed by a PCI function is one adapter; display-class PCI functions
// without a card join it in detailed mode, and the NVIDIA management library and the
// OpenCL runtime (both loaded at run time when present) add vendor details. Adapters carry
// a LUID text made from their PCI location ("%08X:%08X": domain, then
// bus << 8 | device << 3 | function) and a device key ("luid:" or "pnp:" plus the upper-
// cased instance path) by which adapters, readings and OpenCL devices are matched.
//
// Nothing here fails for missing hardware or libraries: fields keep their start values.
// Calls may run on any thread; the cached state (counter history, NVML) is per thread.
#include <vector>

#include "modules/hardware/hardware_records.h"
#include "platform/sysinfo/sysinfo_source.h"

namespace monitor {

// The detailed adapter list with `memoryBytes` and `id` set.
std::vector<GpuInfo> collect_gpus(const sysinfo::SysinfoSource& source);
std::vector<GpuInfo> collect_gpus();  // over sysinfo::SysinfoSource::current()

// The working list merged by device key, without `memoryBytes` and `id`. Light mode (detailed
// false) leaves out driver versions, display-only devices and vendor details.
std::vector<GpuInfo> collect_dxgi_adapters(const sysinfo::SysinfoSource& source, bool detailed);

// One reading per adapter of the light list, in its order. Utilisation is a rate between
// two collections on the calling thread 100 to 5000 ms apart; until then the reading of an
// adapter with no other figure says "warming-up".
std::vector<GpuTelemetryInfo> collect_gpu_telemetry(const sysinfo::SysinfoSource& source);
std::vector<GpuTelemetryInfo> collect_gpu_telemetry();  // over sysinfo::SysinfoSource::current()

}  // namespace monitor
