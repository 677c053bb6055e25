// A raw SMBIOS structure table as the firmware hands it over: the memory devices are read
// without touching a byte outside the table, and each one found names strings of the
// table and a size the encodings allow.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/sysinfo/smbios_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view table(reinterpret_cast<const char*>(data), size);
  for (const auto& device : sysinfo::parse_memory_devices(table)) {
    if (device.size_bytes <= 0 || device.size_bytes > (int64_t{0x7FFFFFFF} << 20)) std::abort();
    for (const auto* text : {&device.manufacturer, &device.serial_number, &device.part_number}) {
      if (*text && (text->value().empty() || text->value().size() > size)) std::abort();
    }
  }
  return 0;
}
