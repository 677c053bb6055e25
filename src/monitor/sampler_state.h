#pragma once

// What one pass of the system monitor keeps of the previous one. It belongs to the sampler
// thread alone.
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "monitor/monitor_source.h"

namespace monitor {

// Processor times in 100-nanosecond units; kernel includes idle.
struct CpuTimes {
  uint64_t idle = 0;
  uint64_t kernel = 0;
  uint64_t user = 0;
};

// Received and sent bytes, the carries kept over counter resets and the counters at which
// the totals started.
struct AdapterCounters {
  uint64_t rx = 0;
  uint64_t tx = 0;
  uint64_t rxCarry = 0;
  uint64_t txCarry = 0;
  uint64_t rxBase = 0;
  uint64_t txBase = 0;
};

// Bytes read and written, and the busy time in 100-nanosecond units.
struct DriveCounters {
  int64_t read = 0;
  int64_t written = 0;
  int64_t busy = 0;
};

class SamplerState {
 public:
  explicit SamplerState(const MonitorSource& source);

  int32_t processorCount = 1;
  std::vector<CpuTimes> previousCpuTimes;
  std::unordered_map<std::string, AdapterCounters> adapterCounters;
  std::unordered_map<std::string, DriveCounters> driveCounters;
  std::unordered_map<uint32_t, uint64_t> processTimes;
  int64_t previousPassNs = 0;
  double elapsedSeconds = 0;
  std::unordered_map<std::string, int64_t> adapterMemory;
};

// The per-processor lines ("cpu0", "cpu1", ...) of /proc/stat in their order, as times in
// 100-nanosecond units; nothing when the file cannot be read.
std::optional<std::vector<CpuTimes>> read_cpu_times(const MonitorSource& source);

}  // namespace monitor
