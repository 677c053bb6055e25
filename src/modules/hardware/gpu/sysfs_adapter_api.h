#pragma once

// The kernel's view of one adapter, opened by its LUID text: the PCI function folder the LUID
// was made from. In enumeration mode it gives the physical adapter count, the PCI location and
// the instance path; in sensor mode the hwmon and GT frequency readings of the adapter.
#include <string>

#include "modules/hardware/hardware_records.h"
#include "platform/sysinfo/sysinfo_source.h"

namespace monitor {

class SysfsAdapterApi {
 public:
  explicit SysfsAdapterApi(const sysinfo::SysinfoSource& source) : source_(source) {}

  // Fills the enumeration fields of `record` (no telemetry record) or the sensor fields of
  // `telemetry`; changes nothing when the LUID names no PCI function.
  void query_adapter(const std::string& luid, GpuInfo& record, bool detailed, GpuTelemetryInfo* telemetry) const;

 private:
  void read_sensors(const std::string& dir, GpuTelemetryInfo& t) const;
  const sysinfo::SysinfoSource& source_;
};

// The highest level of an amdgpu clock table ("0: 500Mhz\n1: 2100Mhz *") in hertz; 0 when
// none reads.
uint64_t top_dpm_level_hz(const std::string& table);

}  // namespace monitor
