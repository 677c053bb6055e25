#pragma once

// The installed memory modules (SMBIOS memory devices, readable by root only), the JEDEC
// manufacturer table that names their vendors, and the machine's free memory.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sysinfo/sysinfo_source.h"

namespace hwinfo {

struct SysinfoMemoryModuleRecord {
  int32_t index = 0;
  std::string vendor;
  std::string name;  // vendor, one space, part number; empty without a part number
  std::string part_number;
  std::string serial_number;
  int64_t capacity_bytes = 0;
  int64_t frequency_hz = 0;
  int32_t memory_type = 0;  // the SMBIOS memory type
};

struct JedecVendor {
  uint16_t key;  // bank * 256 + the 7-bit manufacturer id
  const char* name;
};

// Sorted by key, searched by bisection.
extern const std::array<JedecVendor, 155> jedec_vendor_table;

// A manufacturer text that is a JEDEC identification code in hexadecimal (continuation
// codes, then the id) becomes the vendor name; any other text is returned unchanged.
std::string decode_jedec_vendor(const std::string& manufacturer);

// The modules in table order; empty when the firmware table cannot be read.
std::vector<SysinfoMemoryModuleRecord> collect_memory_modules(const sysinfo::SysinfoSource& source);

// MemAvailable of /proc/meminfo in bytes; -1 when absent. A malformed number throws.
int64_t free_physical_memory(const sysinfo::SysinfoSource& source);

// MemTotal of /proc/meminfo in bytes; -1 when absent. A malformed number throws.
int64_t kernel_total_memory(const sysinfo::SysinfoSource& source);

int64_t total_module_capacity(const std::vector<SysinfoMemoryModuleRecord>& modules);

}  // namespace hwinfo
