/*
 * Converts between the forms in which an adapter is identified: numbers, slot text, LUID text and
 * instance path. The functions keep no state, and parsers answer unusable input with an empty
 * result instead of an error. Matching across the GPU code compares these texts, so their width,
 * case and separators have to stay in step.
 */
#include "modules/hardware/gpu/gpu_ids.h"

#include <cinttypes>
#include <cctype>
#include <cstdio>

namespace monitor {

GpuInfo new_gpu_record() {
  GpuInfo record;
  record.adapterType = "unknown";
  return record;
}

std::string format_hex_id(uint64_t value, int digits) {
  char text[32];
  // The digit count is a minimum: 0x2A with 4 gives "002A", while 0x12345 with 4 keeps all five
  // digits.
  std::snprintf(text, sizeof text, "%0*" PRIX64, digits, value);
  return text;
}

std::optional<PciLocation> parse_pci_slot(std::string_view slot) {
  const std::string text(slot);
  PciLocation location;
  int consumed = 0;
  // %n records how far the scan got and is not counted in the result, so 4 means all fields;
  // comparing it with the length rejects trailing text, as in "0000:01:00.0x".
  if (std::sscanf(text.c_str(), "%x:%x:%x.%x%n", &location.domain, &location.bus, &location.device,
                  &location.function, &consumed) != 4 ||
      static_cast<size_t>(consumed) != text.size()) {
    return std::nullopt;
  }
  if (location.bus > 255 || location.device > 31 || location.function > 7) return std::nullopt;
  return location;
}

std::string luid_text(const PciLocation& location) {
  // The range limits of parse_pci_slot keep the fields from overlapping: bus 1, device 2, function
  // 3 gives 0x100 | 0x10 | 3 = 0x113.
  const uint32_t low = location.bus << 8 | location.device << 3 | location.function;
  return format_hex_id(location.domain, 8) + ":" + format_hex_id(low, 8);
}

std::optional<PciLocation> location_of_luid(std::string_view luid) {
  const std::string text(luid);
  unsigned high = 0;
  unsigned low = 0;
  if (std::sscanf(text.c_str(), "%8x:%8x", &high, &low) != 2) return std::nullopt;
  // Bus, device and function fill 16 bits, so a larger low part was not made by luid_text.
  if (low > 0xFFFF) return std::nullopt;
  // Undoes luid_text: 0x113 gives bus 1, device 2, function 3.
  return PciLocation{high, low >> 8, (low >> 3) & 0x1F, low & 0x7};
}

void set_pci_location(GpuInfo& record, const PciLocation& location) {
  record.pciBus = static_cast<int32_t>(location.bus);
  record.pciDevice = static_cast<int32_t>(location.device);
  record.pciFunction = static_cast<int32_t>(location.function);
  char text[16];
  std::snprintf(text, sizeof text, "%02X:%02X.%X", location.bus, location.device, location.function);
  record.pciBusId = text;
}

std::string pci_instance_path(uint32_t vendor, uint32_t device, uint32_t subsystem_id, uint32_t revision,
                              std::string_view slot) {
  return "PCI\\VEN_" + format_hex_id(vendor, 4) + "&DEV_" + format_hex_id(device, 4) + "&SUBSYS_" +
         format_hex_id(subsystem_id, 8) + "&REV_" + format_hex_id(revision, 2) + "\\" + std::string(slot);
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Leaves bytes outside a-z alone, whatever the locale, so the length never changes.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // Two empty texts are equal, so callers for whom empty means unknown must test for that first.
  return a.size() == b.size() && to_upper_ascii(a) == to_upper_ascii(b);
}

std::string normalize_device_instance_id(std::string_view path) {
  const std::string text = to_upper_ascii(path);
  size_t start = std::string::npos;
  // Prefixes are tried in this order, not by position in the text.
  for (const char* prefix : {"PCI\\", "USB\\", "ACPI\\"}) {
    start = text.find(prefix);
    if (start != std::string::npos) break;
  }
  if (start == std::string::npos) return {};
  // This first backslash belongs to the prefix; the second ends the hardware id, and a third, if
  // present, cuts the rest: "\\?\PCI\VEN_10DE\4&1F\X" becomes "PCI\VEN_10DE\4&1F".
  const size_t b1 = text.find('\\', start);
  const size_t b2 = text.find('\\', b1 + 1);
  if (b2 == std::string::npos) return {};
  const size_t b3 = text.find('\\', b2 + 1);
  return text.substr(start, (b3 == std::string::npos ? text.size() : b3) - start);
}

std::string extract_hex_id(std::string_view hardware_id, std::string_view tag) {
  const std::string text = to_upper_ascii(hardware_id);
  // The tag is searched in upper-cased text and must be upper case itself.
  const size_t at = text.find(tag);
  if (at == std::string::npos) return {};
  const size_t first = at + tag.size();
  if (first + 4 > text.size()) return {};
  for (size_t i = first; i < first + 4; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return {};
  }
  // Rejects a longer run of digits instead of cutting it to four.
  if (first + 4 < text.size() && text[first + 4] != '&' && text[first + 4] != '\\') return {};
  return text.substr(first, 4);
}

std::string vendor_name(uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x1002:
    case 0x1022: return "AMD";
    case 0x10DE: return "NVIDIA";
    case 0x1414: return "Microsoft";
    case 0x17CB:
    case 0x5143: return "Qualcomm";
    case 0x8086: return "Intel";
    // An empty name lets merge_display_devices fill in the vendor of the matched device.
    default: return {};
  }
}

}  // namespace monitor
