#pragma once

// One PCI function as sysfs shows it under sys/bus/pci/devices/<slot>, and the small number
// readers the graphics collectors share.
#include <cstdint>
#include <optional>
#include <string>

#include "modules/hardware/gpu/gpu_ids.h"
#include "platform/sysinfo/sysinfo_source.h"

namespace monitor {

struct PciFunction {
  std::string slot;  // "0000:01:00.0"
  PciLocation location;
  uint32_t vendor = 0;
  uint32_t device = 0;
  uint32_t subsystem_vendor = 0;
  uint32_t subsystem_device = 0;
  uint32_t revision = 0;
  uint32_t class_code = 0;  // 0x030000 for a VGA controller
  std::string driver;       // bound kernel driver, empty when none

  // The folder of the function, relative to the source's root.
  std::string dir() const { return "sys/bus/pci/devices/" + slot; }
  // DXGI's packing of the subsystem: device id high, vendor id low.
  uint32_t subsystem_id() const { return subsystem_device << 16 | subsystem_vendor; }
  std::string instance_path() const;
};

// Nothing when the slot does not parse or the function's vendor or device id cannot be read.
std::optional<PciFunction> read_pci_function(const sysinfo::SysinfoSource& source, const std::string& slot);

// The sysfs folder of the function at a location, as the kernel spells its slot.
std::string pci_function_dir(const PciLocation& location);

// A value of a device's "uevent" file ("KEY=value" lines); empty when absent.
std::string uevent_value(const sysinfo::SysinfoSource& source, const std::string& device_dir, const std::string& key);

// A sysfs number: hexadecimal with or without "0x" (read_hex) or decimal (read_int).
std::optional<uint64_t> read_hex(const sysinfo::SysinfoSource& source, const std::string& path);
std::optional<int64_t> read_int(const sysinfo::SysinfoSource& source, const std::string& path);

// The version of a kernel driver: its module's version file, else the running kernel's release.
std::string driver_version(const sysinfo::SysinfoSource& source, const std::string& driver);

}  // namespace monitor
