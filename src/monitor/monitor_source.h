#pragma once

// What the system monitor reads the machine from: the files of the system-information
// source (/proc, /sys, udev's database, all below one root so that a fixture tree can stand
// for a machine) and the few live answers that are not files: the clocks, the space of a
// mounted file system, account names and the graphics adapters.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/hardware/hardware_records.h"
#include "platform/sysinfo/sysinfo_source.h"

namespace monitor {

struct VolumeSpace {
  int64_t totalBytes = 0;
  int64_t availableBytes = 0;  // free to an ordinary user
};

class MonitorSource : public sysinfo::SysinfoSource {
 public:
  explicit MonitorSource(std::string root = "/") : SysinfoSource(std::move(root)) {}

  // Nanoseconds of a clock that only moves forward (not calendar time).
  virtual int64_t monotonic_ns() const;
  // Seconds since the system started, suspended time included.
  virtual double boot_seconds() const;
  virtual std::optional<VolumeSpace> volume_space(const std::string& mount_point) const;
  // The account name of a user id; empty when the id has none.
  virtual std::string user_name(uint32_t uid) const;
  // Telemetry of every graphics adapter, and the adapters themselves.
  virtual std::vector<GpuTelemetryInfo> gpu_telemetry() const;
  virtual std::vector<GpuInfo> gpus() const;
};

}  // namespace monitor
