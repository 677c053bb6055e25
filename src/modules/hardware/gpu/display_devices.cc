/*
 * Turns PCI functions of the display class into adapter records and folds them into a list of
 * adapters gathered elsewhere. Merging runs in two passes: first an adapter takes details from the
 * single device that matches it, then unclaimed devices are appended unless already listed. Both
 * passes trust an instance path over vendor and device ids, and use a PCI location only to settle
 * what the ids leave open.
 */
#include "modules/hardware/gpu/display_devices.h"

#include "modules/hardware/gpu/gpu_ids.h"
#include "modules/hardware/gpu/pci_function.h"
#include "modules/hardware/gpu/pci_name_table.h"

namespace monitor {
namespace {

constexpr uint32_t kDisplayClass = 0x03;

// A negative bus is the start value and means the location is unknown; bus 0 is a real location.
bool has_location(const GpuInfo& record) { return record.pciBus >= 0; }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string display_name(std::string_view name) {
  if (!name.empty() && name.front() == '@') {
    // "@oem1.inf,-5;Some Card" gives "Some Card"; without a semicolon the text comes back whole,
    // with its "@".
    const size_t semicolon = name.find(';');
    if (semicolon != std::string_view::npos) return std::string(name.substr(semicolon + 1));
  }
  return std::string(name);
}

std::vector<GpuInfo> collect_display_devices(const sysinfo::SysinfoSource& source) {
  std::vector<GpuInfo> devices;
  PciNameTable& names = PciNameTable::for_thread();
  for (const std::string& slot : source.list_dir("sys/bus/pci/devices")) {
    const auto function = read_pci_function(source, slot);
    // The top byte of the class code is the base class, so 0x030000 and 0x030200 both shift down
    // to 3 and pass.
    if (!function || function->class_code >> 16 != kDisplayClass) continue;
    GpuInfo record = new_gpu_record();
    record.pnpDeviceId = function->instance_path();
    // Must be built exactly as merge_by_device_key builds its key, or records of one device would
    // carry different keys.
    record.deviceKey = "pnp:" + to_upper_ascii(record.pnpDeviceId);
    record.source = "setupapi";
    record.vendorId = extract_hex_id(record.pnpDeviceId, "VEN_");
    record.deviceId = extract_hex_id(record.pnpDeviceId, "DEV_");
    record.name = display_name(names.device(function->vendor, function->device));
    record.vendor = names.vendor(function->vendor);
    // A function without a bound driver has no driver version to report.
    if (!function->driver.empty()) record.driverVersion = driver_version(source, function->driver);
    if (starts_with(record.pnpDeviceId, "PCI\\")) set_pci_location(record, function->location);
    const std::string upper = to_upper_ascii(record.pnpDeviceId);
    if (starts_with(upper, "ROOT\\") || starts_with(upper, "SWD\\")) continue;
    devices.push_back(std::move(record));
  }
  return devices;
}

bool same_vendor_and_device(const GpuInfo& a, const GpuInfo& b) {
  // Two records with unknown ids would compare equal as empty strings, so an empty id rules out a
  // match.
  return !a.vendorId.empty() && !a.deviceId.empty() && equal_ignoring_case(a.vendorId, b.vendorId) &&
         equal_ignoring_case(a.deviceId, b.deviceId);
}

bool same_pci_location(const GpuInfo& a, const GpuInfo& b) {
  return a.pciBus >= 0 && a.pciDevice >= 0 && a.pciFunction >= 0 && a.pciBus == b.pciBus &&
         a.pciDevice == b.pciDevice && a.pciFunction == b.pciFunction;
}

bool is_already_listed(const std::vector<GpuInfo>& list, const GpuInfo& record) {
  for (const GpuInfo& r : list) {
    const bool both_have_path = !r.pnpDeviceId.empty() && !record.pnpDeviceId.empty();
    // Paths decide alone when both are known: two identical cards share ids but differ in path,
    // and must not fall through to the id test below.
    if (both_have_path) {
      if (equal_ignoring_case(r.pnpDeviceId, record.pnpDeviceId)) return true;
      continue;
    }
    if (same_vendor_and_device(r, record) &&
        (!has_location(r) || !has_location(record) || same_pci_location(r, record))) {
      return true;
    }
  }
  return false;
}

std::vector<GpuInfo> merge_display_devices(std::vector<GpuInfo> adapters, const std::vector<GpuInfo>& devices) {
  std::vector<bool> used(devices.size(), false);
  const size_t adapter_count = adapters.size();
  for (size_t pi = 0; pi < adapter_count; ++pi) {
    GpuInfo& p = adapters[pi];
    if (p.physicalAdapterCount > 1) continue;
    // With neither side located, ids alone identify the device only when no other adapter
    // shares them.
    size_t same_model = 0;
    // The count includes the adapter itself, so 1 means no other adapter has its ids.
    for (size_t i = 0; i < adapter_count; ++i) same_model += same_vendor_and_device(p, adapters[i]) ? 1 : 0;
    size_t matches = 0;
    size_t match = 0;
    for (size_t di = 0; di < devices.size(); ++di) {
      if (used[di]) continue;
      const GpuInfo& d = devices[di];
      bool matched = false;
      // An adapter with a path never falls back to its ids, even when no device has that path.
      if (!p.pnpDeviceId.empty()) {
        matched = equal_ignoring_case(d.pnpDeviceId, p.pnpDeviceId);
      } else if (!p.vendorId.empty() && !p.deviceId.empty() && equal_ignoring_case(p.vendorId, d.vendorId) &&
                 equal_ignoring_case(p.deviceId, d.deviceId)) {
        matched = !has_location(p) || !has_location(d) ? same_model == 1 : same_pci_location(p, d);
      }
      if (matched) {
        ++matches;
        match = di;
      }
    }
    // No match or several leave the adapter unchanged; guessing among several could attach another
    // card's driver details.
    if (matches != 1) continue;
    const GpuInfo& d = devices[match];
    // A claimed device can neither match a later adapter nor be appended below.
    used[match] = true;
    if (!d.driverVersion.empty()) p.driverVersion = d.driverVersion;
    if (!d.driverDate.empty()) p.driverDate = d.driverDate;
    p.pnpDeviceId = d.pnpDeviceId;
    p.source = "dxgi+setupapi";
    if (p.vendor.empty()) p.vendor = d.vendor;
    if (!has_location(p) && has_location(d)) {
      p.pciBus = d.pciBus;
      p.pciDevice = d.pciDevice;
      p.pciFunction = d.pciFunction;
      p.pciBusId = d.pciBusId;
    }
  }
  for (size_t di = 0; di < devices.size(); ++di) {
    // The check runs against the growing list, so a device also counts as a duplicate of one
    // appended just before it.
    if (used[di] || devices[di].name.empty() || is_already_listed(adapters, devices[di])) continue;
    adapters.push_back(devices[di]);
  }
  return adapters;
}

}  // namespace monitor
