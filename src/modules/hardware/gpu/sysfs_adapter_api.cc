#include "modules/hardware/gpu/sysfs_adapter_api.h"

#include <cstdio>

#include "modules/hardware/gpu/gpu_ids.h"
#include "modules/hardware/gpu/gpu_telemetry.h"
#include "modules/hardware/gpu/pci_function.h"

namespace monitor {
namespace {

constexpr uint64_t kHzPerMHz = 1000000;

// The first entry of a folder whose name starts with `prefix`, as a path below it.
std::string first_entry(const sysinfo::SysinfoSource& source, const std::string& dir, const std::string& prefix) {
  for (const std::string& name : source.list_dir(dir)) {
    if (name.compare(0, prefix.size(), prefix) == 0) return dir + "/" + name;
  }
  return {};
}

// A reading the kernel reports as a non-negative number; nothing otherwise.
std::optional<uint64_t> read_unsigned(const sysinfo::SysinfoSource& source, const std::string& path) {
  const auto value = read_int(source, path);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<uint64_t>(*value);
}

}  // namespace

uint64_t top_dpm_level_hz(const std::string& table) {
  uint64_t top = 0;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(start, end - start);
    unsigned level = 0;
    unsigned long long mhz = 0;
    char unit[8] = {};
    if (std::sscanf(line.c_str(), "%u: %llu%7s", &level, &mhz, unit) == 3 &&
        (std::string(unit) == "Mhz" || std::string(unit) == "MHz") && mhz < 100000 && mhz * kHzPerMHz > top) {
      top = mhz * kHzPerMHz;
    }
    start = end + 1;
  }
  return top;
}

void SysfsAdapterApi::query_adapter(const std::string& luid, GpuInfo& record, bool /*detailed*/,
                                    GpuTelemetryInfo* telemetry) const {
  const auto location = location_of_luid(luid);
  if (!location) return;
  const std::string dir = pci_function_dir(*location);
  if (!source_.exists(dir)) return;
  // A DRM card is one PCI function: never a linked adapter.
  record.physicalAdapterCount = 1;
  if (telemetry) {
    read_sensors(dir, *telemetry);
    return;
  }
  set_pci_location(record, *location);
  // The adapter type has no kernel source here: it stays "unknown".
  if (const auto function = read_pci_function(source_, dir.substr(dir.rfind('/') + 1))) {
    record.pnpDeviceId = normalize_device_instance_id(function->instance_path());
  }
}

void SysfsAdapterApi::read_sensors(const std::string& dir, GpuTelemetryInfo& t) const {
  const std::string hwmon = first_entry(source_, dir + "/hwmon", "hwmon");
  const auto sensor = [&](const char* name) {
    return hwmon.empty() ? std::nullopt : read_unsigned(source_, hwmon + "/" + name);
  };
  // The readings in the units the validity rules expect: tenths of a degree, RPM, hertz.
  const auto crit = sensor("temp1_crit");
  const uint64_t max_tenths = crit ? *crit / 100 : 0;
  const auto fan_max = sensor("fan1_max");
  const uint64_t max_rpm = fan_max.value_or(0);

  if (const auto milli = sensor("temp1_input")) {
    const uint64_t raw = *milli / 100;
    if (raw > 2000) {
      t.temperatureC = -1.0;
    } else if (raw == 0) {
      t.temperatureC = max_tenths >= 1 && max_tenths <= 2000 ? 0.0 : -1.0;
    } else {
      t.temperatureC = static_cast<double>(raw) / 10.0;
    }
  }
  if (const auto hz = sensor("freq2_input")) {
    const auto table = source_.read_file(dir + "/pp_dpm_mclk");
    t.memoryClockMHz = hz_to_mhz(*hz, table ? top_dpm_level_hz(*table) : 0);
  }
  if (const auto rpm = sensor("fan1_input")) {
    if (*rpm > 100000) {
      t.fanRpm = -1;
    } else if (*rpm == 0) {
      t.fanRpm = max_rpm >= 1 && max_rpm <= 100000 ? 0 : -1;
    } else {
      t.fanRpm = static_cast<int32_t>(*rpm);
    }
  }
  // The 3D engine's clock: amdgpu's shader clock, else i915's actual GT frequency.
  if (const auto hz = sensor("freq1_input")) {
    const auto table = source_.read_file(dir + "/pp_dpm_sclk");
    t.coreClockMHz = hz_to_mhz(*hz, table ? top_dpm_level_hz(*table) : 0);
  } else {
    const std::string card = first_entry(source_, dir + "/drm", "card");
    const auto act = card.empty() ? std::nullopt : read_unsigned(source_, card + "/gt_act_freq_mhz");
    if (act && *act < 100000) {
      const uint64_t max = read_unsigned(source_, card + "/gt_max_freq_mhz").value_or(0);
      t.coreClockMHz = hz_to_mhz(*act * kHzPerMHz, max < 100000 ? max * kHzPerMHz : 0);
    }
  }
  if (t.temperatureC >= 0 || t.memoryClockMHz >= 0 || t.coreClockMHz >= 0 || t.fanRpm >= 0) t.sensorSource = "d3dkmt";
}

}  // namespace monitor
