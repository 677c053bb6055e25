/*
 * Builds the adapter list from the DRM cards in sysfs and carries it through merging, vendor
 * details and final numbering. Cards are read in numeric order, records of one device are merged,
 * and only the detailed form then joins the display-class PCI functions. The same light list
 * serves telemetry, which looks its samples up by the LUID text set here. Numbering comes last
 * because ids are list positions.
 */
#include "modules/hardware/gpu/gpu_collector.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>

#include "modules/hardware/gpu/display_devices.h"
#include "modules/hardware/gpu/gpu_ids.h"
#include "modules/hardware/gpu/gpu_merge.h"
#include "modules/hardware/gpu/nvml_api.h"
#include "modules/hardware/gpu/opencl_details.h"
#include "modules/hardware/gpu/pci_function.h"
#include "modules/hardware/gpu/pci_name_table.h"
#include "modules/hardware/gpu/sysfs_adapter_api.h"

namespace monitor {
namespace {

// The DRM cards ("card0", "card1", ...; not their connectors or render nodes) by number.
std::vector<std::string> drm_cards(const sysinfo::SysinfoSource& source) {
  // Sorting on the number puts card2 before card10, which sorting by name would reverse.
  std::vector<std::pair<unsigned long, std::string>> cards;
  for (const std::string& name : source.list_dir("sys/class/drm")) {
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0) continue;
    // Digits only after "card" drops connectors such as "card0-HDMI-A-1"; the length limit leaves
    // at most eight digits, which fit any unsigned long.
    if (name.find_first_not_of("0123456789", 4) != std::string::npos || name.size() > 12) continue;
    cards.emplace_back(std::strtoul(name.c_str() + 4, nullptr, 10), name);
  }
  std::sort(cards.begin(), cards.end());
  std::vector<std::string> names;
  for (auto& card : cards) names.push_back(std::move(card.second));
  return names;
}

// One record per DRM card backed by a PCI function; a card on another bus (a firmware frame
// buffer such as simpledrm) is a software adapter and is left out.
std::optional<GpuInfo> adapter_of_card(const sysinfo::SysinfoSource& source, const std::string& card,
                                       bool detailed) {
  const std::string slot = uevent_value(source, "sys/class/drm/" + card + "/device", "PCI_SLOT_NAME");
  if (slot.empty()) return std::nullopt;
  const auto function = read_pci_function(source, slot);
  if (!function) return std::nullopt;
  PciNameTable& names = PciNameTable::for_thread();
  GpuInfo record = new_gpu_record();
  record.name = names.device(function->vendor, function->device);
  record.vendor = vendor_name(function->vendor);
  record.vendorId = format_hex_id(function->vendor, 4);
  record.deviceId = format_hex_id(function->device, 4);
  // Made from the location alone, so two cards on one PCI function get the same LUID text and
  // device key.
  record.adapterLuid = luid_text(function->location);
  record.deviceKey = "luid:" + record.adapterLuid;
  record.source = "dxgi";
  record.subsystemId = format_hex_id(function->subsystem_id(), 8);
  record.revision = format_hex_id(function->revision, 2);
  // Dedicated video memory is what the driver says the card carries (amdgpu tells it).
  if (const auto vram = read_int(source, function->dir() + "/mem_info_vram_total"); vram && *vram >= 0) {
    record.dedicatedVideoMemoryBytes = *vram;
  }
  // The null argument is the telemetry target: this call fills only the record, while
  // query_d3dkmt_sensors passes a reading to the same method.
  SysfsAdapterApi(source).query_adapter(record.adapterLuid, record, detailed, nullptr);
  if (detailed) record.driverVersion = driver_version(source, function->driver);
  return record;
}

}  // namespace

std::vector<GpuInfo> collect_dxgi_adapters(const sysinfo::SysinfoSource& source, bool detailed) {
  std::vector<GpuInfo> list;
  for (const std::string& card : drm_cards(source)) {
    if (auto record = adapter_of_card(source, card, detailed)) list.push_back(std::move(*record));
  }
  // Has to precede the device merge: two entries for one device would compete for its single PCI
  // function, or raise the same-model count and block a match by ids.
  list = merge_by_device_key(list);
  if (detailed) list = merge_display_devices(std::move(list), collect_display_devices(source));
  return list;
}

void finish_gpu_list(std::vector<GpuInfo>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    GpuInfo& record = list[i];
    // A physical size of 0 counts as known and wins over the dedicated size; when both are -1 the
    // result is 0.
    record.memoryBytes =
        std::max<int64_t>(record.physicalMemoryBytes >= 0 ? record.physicalMemoryBytes : record.dedicatedVideoMemoryBytes,
                          0);
    // Ids go stale if the list is reordered, extended or cut after this.
    record.id = static_cast<int32_t>(i);
  }
}

std::vector<GpuInfo> collect_gpus(const sysinfo::SysinfoSource& source) {
  auto list = collect_dxgi_adapters(source, true);
  add_nvml_details(list);
  add_opencl_details(list);
  finish_gpu_list(list);
  return list;
}

std::vector<GpuInfo> collect_gpus() { return collect_gpus(*sysinfo::SysinfoSource::current()); }

std::vector<GpuTelemetryInfo> collect_gpu_telemetry() {
  return collect_gpu_telemetry(*sysinfo::SysinfoSource::current());
}

std::vector<GpuInfo> merge_by_device_key(const std::vector<GpuInfo>& input) {
  std::vector<GpuInfo> result;
  std::map<std::string, size_t> positions;
  // Taken by value because the copy is changed and then moved into the result.
  for (GpuInfo record : input) {
    const std::string key = record.pnpDeviceId.empty() ? record.deviceKey : "pnp:" + to_upper_ascii(record.pnpDeviceId);
    record.deviceKey = key;
    record.adapterLuids = {record.adapterLuid};
    // Records without a key cannot be told to be the same device, so they all stay separate.
    if (key.empty()) {
      result.push_back(std::move(record));
      continue;
    }
    const auto found = positions.find(key);
    if (found == positions.end()) {
      // Stores an index, since growing the vector would invalidate a pointer or reference kept
      // across iterations.
      positions.emplace(key, result.size());
      result.push_back(std::move(record));
      continue;
    }
    GpuInfo& kept = result[found->second];
    // Saved before the possible replacement below, because the incoming record lists only its own
    // LUID and would wipe out those gathered so far.
    std::vector<std::string> luids = kept.adapterLuids;
    luids.push_back(record.adapterLuid);
    if (kept.pciBus < 0 && record.pciBus >= 0) kept = std::move(record);
    std::sort(luids.begin(), luids.end());
    // unique drops only neighbouring duplicates and so relies on the sort: B, A, A becomes A, B.
    luids.erase(std::unique(luids.begin(), luids.end()), luids.end());
    kept.adapterLuids = std::move(luids);
  }
  return result;
}

}  // namespace monitor
