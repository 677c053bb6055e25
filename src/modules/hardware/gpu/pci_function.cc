/*
 * Reads a PCI function's identity from sysfs into a PciFunction. read_pci_function turns the slot
 * into a folder and gathers ids through read_hex and the driver through uevent_value. The number
 * readers report absent, empty and malformed files alike as nothing, leaving each caller to decide
 * whether a value is essential or may default.
 */
#include "modules/hardware/gpu/pci_function.h"

#include <cstdio>

#include "platform/sysinfo/sysinfo_text.h"

namespace monitor {

std::string PciFunction::instance_path() const {
  return pci_instance_path(vendor, device, subsystem_id(), revision, slot);
}

// The whole text must be hexadecimal after an optional prefix: "0x10de" skips 2 characters, reads
// 4 digits and gives 4318.
std::optional<uint64_t> read_hex(const sysinfo::SysinfoSource& source, const std::string& path) {
  const auto text = source.read_text(path);
  if (!text || text->empty()) return std::nullopt;
  size_t skip = text->compare(0, 2, "0x") == 0 || text->compare(0, 2, "0X") == 0 ? 2 : 0;
  uint64_t value = 0;
  size_t digits = 0;
  // Sixteen digits fill 64 bits exactly, so stopping there keeps the shift from losing high bits.
  for (size_t i = skip; i < text->size() && digits < 16; ++i, ++digits) {
    const char c = (*text)[i];
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(v);
  }
  // Refuses a bare "0x", which has no digits, and a number of 17 or more digits, whose rest was
  // not consumed.
  if (digits == 0 || skip + digits != text->size()) return std::nullopt;
  return value;
}

std::optional<int64_t> read_int(const sysinfo::SysinfoSource& source, const std::string& path) {
  const auto text = source.read_text(path);
  if (!text || text->empty()) return std::nullopt;
  try {
    return sysinfo::parse_int64(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string uevent_value(const sysinfo::SysinfoSource& source, const std::string& device_dir, const std::string& key) {
  const auto data = source.read_file(device_dir + "/uevent");
  if (!data) return {};
  // With the "=" included, key "DRIVER" cannot match a line such as "DRIVER_X=1". Comparing only
  // at line starts likewise rules out "MY_DRIVER=1".
  const std::string prefix = key + "=";
  size_t start = 0;
  while (start < data->size()) {
    size_t end = data->find('\n', start);
    // The last line may lack a newline; it then ends with the data, and start moves past the end
    // to stop the loop.
    if (end == std::string::npos) end = data->size();
    if (data->compare(start, prefix.size(), prefix) == 0) {
      return sysinfo::clean_text(std::string_view(*data).substr(start + prefix.size(), end - start - prefix.size()));
    }
    start = end + 1;
  }
  return {};
}

std::string pci_function_dir(const PciLocation& location) {
  char slot[32];
  // Every part is lowercase hexadecimal, padded to 4, 2, 2 and 1 digits: bus 65 on domain 0 gives
  // "0000:41:00.0".
  std::snprintf(slot, sizeof slot, "%04x:%02x:%02x.%x", location.domain, location.bus, location.device,
                location.function);
  return std::string("sys/bus/pci/devices/") + slot;
}

std::optional<PciFunction> read_pci_function(const sysinfo::SysinfoSource& source, const std::string& slot) {
  const auto location = parse_pci_slot(slot);
  if (!location) return std::nullopt;
  PciFunction function;
  // The slot has to be set before dir() is called, because the folder is built from it.
  function.slot = slot;
  function.location = *location;
  const std::string dir = function.dir();
  const auto vendor = read_hex(source, dir + "/vendor");
  const auto device = read_hex(source, dir + "/device");
  // Vendor and device identify the function, so it is given up when either is missing or exceeds
  // 16 bits.
  if (!vendor || !device || *vendor > 0xFFFF || *device > 0xFFFF) return std::nullopt;
  function.vendor = static_cast<uint32_t>(*vendor);
  function.device = static_cast<uint32_t>(*device);
  // The remaining numbers are optional: an unreadable one becomes 0, and the mask cuts it to its
  // field's width. subsystem_id() relies on the 16-bit limit to pack both halves without overlap.
  function.subsystem_vendor = static_cast<uint32_t>(read_hex(source, dir + "/subsystem_vendor").value_or(0) & 0xFFFF);
  function.subsystem_device = static_cast<uint32_t>(read_hex(source, dir + "/subsystem_device").value_or(0) & 0xFFFF);
  function.revision = static_cast<uint32_t>(read_hex(source, dir + "/revision").value_or(0) & 0xFF);
  function.class_code = static_cast<uint32_t>(read_hex(source, dir + "/class").value_or(0) & 0xFFFFFF);
  function.driver = uevent_value(source, dir, "DRIVER");
  return function;
}

std::string driver_version(const sysinfo::SysinfoSource& source, const std::string& driver) {
  // The name comes from sysfs, but it still only ever names one folder below sys/module.
  if (!driver.empty() && driver.find('/') == std::string::npos && driver != "." && driver != "..") {
    auto version = source.read_text("sys/module/" + driver + "/version");
    if (version && !version->empty()) return *version;
  }
  // Reached for an empty driver name too, and for a module whose version file is missing or empty.
  return source.uname().release;
}

}  // namespace monitor
