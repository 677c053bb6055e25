#pragma once

// The identity texts of graphics adapters: hexadecimal ids, PCI locations, the LUID text
// made from a location, device instance paths and the vendor table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "modules/hardware/hardware_records.h"

namespace monitor {

// A PCI function's place, as the kernel names it in its slot ("0000:01:00.0").
struct PciLocation {
  uint32_t domain = 0;
  uint32_t bus = 0;
  uint32_t device = 0;
  uint32_t function = 0;
};

// A record with the start values of the collectors: every number unknown, type "unknown".
GpuInfo new_gpu_record();

// "%0*X": upper-case hexadecimal, zero-padded to `digits`.
std::string format_hex_id(uint64_t value, int digits);

// The slot text "dddd:bb:dd.f" (hexadecimal); nothing unless all four fields parse and bus,
// device and function lie within 255, 31 and 7.
std::optional<PciLocation> parse_pci_slot(std::string_view slot);

// Linux gives adapters no LUID; one made from the PCI location keeps adapters, counters and
// OpenCL devices matchable: high part the domain, low part bus << 8 | device << 3 | function,
// written "%08X:%08X".
std::string luid_text(const PciLocation& location);
// The location back from a LUID text; nothing unless it scans as "%8x:%8x".
std::optional<PciLocation> location_of_luid(std::string_view luid);

// Stores bus, device, function and `pciBusId` ("%02X:%02X.%X") together.
void set_pci_location(GpuInfo& record, const PciLocation& location);

// The instance path the device manager would give the function:
// PCI\VEN_vvvv&DEV_dddd&SUBSYS_ssssvvvv&REV_rr\<slot>.
std::string pci_instance_path(uint32_t vendor, uint32_t device, uint32_t subsystem_id, uint32_t revision,
                              std::string_view slot);

// A device path cut to bus, hardware id and instance, upper-cased; empty when it names no
// PCI, USB or ACPI device or has no instance part.
std::string normalize_device_instance_id(std::string_view path);

// The four hexadecimal digits after `tag` ("VEN_" or "DEV_") in a hardware id, upper-cased;
// empty unless exactly four digits follow, ended by the text's end, "&" or "\".
std::string extract_hex_id(std::string_view hardware_id, std::string_view tag);

// The vendor table by PCI vendor id; empty for a vendor outside it.
std::string vendor_name(uint32_t vendor_id);

std::string to_upper_ascii(std::string_view text);
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace monitor
