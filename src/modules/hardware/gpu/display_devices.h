#pragma once

// The display-class devices (every PCI function of class 0x03, with or without a DRM card)
// as adapter records, and their merge into the adapter list: each adapter takes the
// driver details of the one device it matches; devices that match none are appended unless
// they duplicate a listed adapter.
#include <string>
#include <string_view>
#include <vector>

#include "modules/hardware/hardware_records.h"
#include "platform/sysinfo/sysinfo_source.h"

namespace monitor {

std::vector<GpuInfo> collect_display_devices(const sysinfo::SysinfoSource& source);

std::vector<GpuInfo> merge_display_devices(std::vector<GpuInfo> adapters, const std::vector<GpuInfo>& devices);

bool same_vendor_and_device(const GpuInfo& a, const GpuInfo& b);
bool same_pci_location(const GpuInfo& a, const GpuInfo& b);
bool is_already_listed(const std::vector<GpuInfo>& list, const GpuInfo& record);

// A name given as an indirect resource ("@file,-id;Text") becomes its text.
std::string display_name(std::string_view name);

}  // namespace monitor
