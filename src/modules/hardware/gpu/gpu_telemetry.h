#pragma once

// Live readings of the adapters. Engine utilisation comes from the DRM usage that the kernel
// publishes per client in /proc/<pid>/fdinfo (only the caller's own processes without root),
// dedicated memory in use from amdgpu, temperature, fan and clocks from the adapter's hwmon
// and GT files, and NVML overlays its readings on NVIDIA adapters.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/hardware/hardware_records.h"
#include "platform/sysinfo/sysinfo_source.h"

namespace monitor {

// One DRM client as one of its descriptors' fdinfo describes it.
struct DrmClientUsage {
  std::string pdev;        // the PCI slot of its device
  uint64_t client_id = 0;  // shared by every descriptor of the client
  std::map<std::string, uint64_t> engine_ns;  // busy time per engine since the client opened
};

// Nothing unless the text names the device and the client.
std::optional<DrmClientUsage> parse_drm_fdinfo(std::string_view text);

struct GpuCounterSample {
  // LUID text -> engine name -> summed utilisation in percent (unclamped).
  std::map<std::string, std::map<std::string, double>> engines;
  // LUID text -> dedicated bytes in use.
  std::map<std::string, int64_t> memory;
  bool warmingUp = false;
};

// The calling thread's counter history: the clients' busy times at its last collection.
class FdinfoGpuCounters {
 public:
  static FdinfoGpuCounters& for_thread();
  GpuCounterSample sample(const sysinfo::SysinfoSource& source);

 private:
  using ClientKey = std::pair<std::string, uint64_t>;
  bool collected_ = false;
  int64_t last_ms_ = 0;
  std::map<ClientKey, std::map<std::string, uint64_t>> last_clients_;
};

// Adds one non-negative memory figure to its adapter, skipping one that would overflow.
void add_memory_sample(GpuCounterSample& sample, const std::string& luid, int64_t bytes);

// MHz of a frequency in hertz, -1 when it is not a plausible reading.
int64_t hz_to_mhz(uint64_t frequency_hz, uint64_t max_hz);

// Whether any figure of a reading is known (0 or more; NaN is unknown).
bool has_any_figure(const GpuTelemetryInfo& t);

// The status rule of one reading: "ok" when any figure is known, else "warming-up" or
// "unavailable".
std::string telemetry_status(const GpuTelemetryInfo& t, bool warming_up);

void query_d3dkmt_sensors(const sysinfo::SysinfoSource& source, const GpuInfo& adapter, GpuTelemetryInfo& t);
void apply_nvml_telemetry(const GpuInfo& adapter, GpuTelemetryInfo& t);

}  // namespace monitor
