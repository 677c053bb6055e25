#pragma once

#include <cstdint>

// CPU, memory and I/O figures of the running process.
namespace NodeCompat {

struct CpuUsage {
  uint64_t user = 0;    // microseconds in user mode
  uint64_t system = 0;  // microseconds in kernel mode
};

struct ResourceUsage {
  uint64_t userMicros = 0;
  uint64_t systemMicros = 0;
  uint64_t residentBytes = 0;    // the current resident set, not its peak
  uint64_t readOperations = 0;   // read system calls since the process started
  uint64_t writeOperations = 0;  // write system calls since the process started
};

// Zeros when the times cannot be read.
CpuUsage cpu_usage();

// The resident set in bytes; 0 when it cannot be read.
uint64_t resident_set_size();

// Each figure that cannot be read is 0.
ResourceUsage resource_usage();

// Milliseconds on the monotonic clock since the first call of this function (which
// answers 0).
int64_t uptime_ms();

}  // namespace NodeCompat
