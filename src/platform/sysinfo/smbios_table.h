#pragma once

// The memory devices (structure type 17) of a raw SMBIOS structure table, as the kernel
// exposes it in /sys/firmware/dmi/tables/DMI (readable by root only).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sysinfo {

struct SmbiosMemoryDevice {
  // Strings the structure names; absent when its string number is 0 or out of range.
  std::optional<std::string> manufacturer;
  std::optional<std::string> serial_number;
  std::optional<std::string> part_number;
  int64_t size_bytes = 0;
  // Configured memory speed in MT/s; absent when the structure lacks it or marks it unknown.
  std::optional<int32_t> configured_speed;
  int32_t memory_type = 0;  // the SMBIOS memory type byte
};

// The installed memory devices (those with a non-zero size) in table order. Structures
// that are cut short end the walk; nothing is read outside `table`.
std::vector<SmbiosMemoryDevice> parse_memory_devices(std::string_view table);

}  // namespace sysinfo
