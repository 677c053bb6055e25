/*
 * Walks a raw SMBIOS table structure by structure and collects the memory devices that report a
 * size. Each step checks the header and finds the end of the string set before decoding, so the
 * helpers get views cut to one structure. The helpers do no bounds checks on fixed offsets; the
 * length tests in the walk have to cover them.
 */
#include "platform/sysinfo/smbios_table.h"

namespace sysinfo {
namespace {

constexpr uint8_t kMemoryDevice = 17;
constexpr uint8_t kEndOfTable = 127;

// Needs width at most 4 and offset + width inside `bytes`. The cast through uint8_t keeps bytes
// from 0x80 up from being sign-extended; 00 40 gives 0x4000.
uint32_t read_le(std::string_view bytes, size_t offset, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  return value;
}

// String number `index` (from 1) of the string set that follows a structure.
std::optional<std::string> structure_string(std::string_view strings, uint8_t index) {
  if (index == 0) return std::nullopt;
  size_t start = 0;
  for (uint8_t n = 1; start < strings.size(); ++n) {
    const size_t end = strings.find('\0', start);
    // An empty string ends the set, so a number past the last string gives nothing.
    if (end == std::string_view::npos || end == start) return std::nullopt;
    if (n == index) return std::string(strings.substr(start, end - start));
    start = end + 1;
  }
  return std::nullopt;
}

int64_t device_size(std::string_view s) {
  const uint32_t size = read_le(s, 0x0C, 2);
  if (size == 0 || size == 0xFFFF) return 0;
  // 0x7FFF points to the 32-bit megabyte field at 0x1C: 0x8000 there is 32 GiB.
  if (size == 0x7FFF && s.size() >= 0x20) return static_cast<int64_t>(read_le(s, 0x1C, 4) & 0x7FFFFFFF) << 20;
  // Bit 15 set: the size is in kilobytes, else in megabytes.
  if (size & 0x8000) return static_cast<int64_t>(size & 0x7FFF) << 10;
  return static_cast<int64_t>(size) << 20;
}

}  // namespace

std::vector<SmbiosMemoryDevice> parse_memory_devices(std::string_view table) {
  std::vector<SmbiosMemoryDevice> devices;
  size_t offset = 0;
  while (offset + 4 <= table.size()) {
    const auto type = static_cast<uint8_t>(table[offset]);
    const auto length = static_cast<uint8_t>(table[offset + 1]);
    // A length below 4 would not even cover the header.
    if (length < 4 || offset + length > table.size()) break;
    // The string set runs from the end of the formatted area to a double NUL.
    const size_t strings_start = offset + length;
    // The explicit length 2 is needed, as a plain literal would end at its first NUL.
    const size_t strings_end = table.find(std::string_view("\0\0", 2), strings_start);
    if (strings_end == std::string_view::npos) break;
    const std::string_view formatted = table.substr(offset, length);
    // A structure without strings still ends in two NULs right after its formatted area.
    const std::string_view strings = table.substr(strings_start, strings_end - strings_start + 1);
    if (type == kMemoryDevice && length >= 0x15) {
      SmbiosMemoryDevice device;
      device.size_bytes = device_size(formatted);
      device.memory_type = static_cast<uint8_t>(formatted[0x12]);
      // Length 0x1B makes 0x1A the last readable index.
      if (length >= 0x1B) {
        device.manufacturer = structure_string(strings, static_cast<uint8_t>(formatted[0x17]));
        device.serial_number = structure_string(strings, static_cast<uint8_t>(formatted[0x18]));
        device.part_number = structure_string(strings, static_cast<uint8_t>(formatted[0x1A]));
      }
      if (length >= 0x22) {
        const uint32_t speed = read_le(formatted, 0x20, 2);
        if (speed != 0 && speed != 0xFFFF) device.configured_speed = static_cast<int32_t>(speed);
      }
      if (device.size_bytes > 0) devices.push_back(std::move(device));
    }
    if (type == kEndOfTable) break;
    offset = strings_end + 2;
  }
  return devices;
}

}  // namespace sysinfo
