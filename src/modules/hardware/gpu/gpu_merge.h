#pragma once

// The steps of the adapter list that work on records alone.
#include <vector>

#include "modules/hardware/hardware_records.h"

namespace monitor {

// Records with one device key ("pnp:" plus the upper-cased instance path when known) become
// one, listing every LUID of the device in ascending order; the first keeps its place and
// gives way only to a later one that brings a PCI location it lacks.
std::vector<GpuInfo> merge_by_device_key(const std::vector<GpuInfo>& list);

// Sets `memoryBytes` (the physical size when known, else the dedicated video memory, never
// negative) and `id` (the position).
void finish_gpu_list(std::vector<GpuInfo>& list);

}  // namespace monitor
