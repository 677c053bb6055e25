#pragma once

// The processor inventory (one record per package of /proc/cpuinfo), its live clocks and
// utilisation, and the whole-machine busy share of the system status.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "modules/hardware/hardware_records.h"
#include "platform/sysinfo/sysinfo_source.h"

namespace hwinfo {

// Busy and total time of each logical processor over one short window.
struct CpuLoad {
  struct Delta {
    uint64_t busy = 0;
    uint64_t total = 0;
  };
  std::map<int, Delta> by_cpu;
};

struct SysinfoCpuRecord {
  int32_t index = 0;
  std::string name;
  std::string manufacturer;
  int32_t cores = -1;
  int32_t logical_processors = -1;
  int64_t max_clock_mhz = -1;
  int64_t regular_clock_mhz = -1;
  int64_t l1_cache_bytes = -1;
  int64_t l2_cache_bytes = -1;
  int64_t l3_cache_bytes = -1;
  std::vector<std::string> flags;
  std::vector<int> cpus;  // the package's logical processor numbers, ascending

  // The present clock of each of the package's logical processors, in order: scaling_cur_freq,
  // else the "cpu MHz" of /proc/cpuinfo, else -1. A malformed number throws (stoll/stod texts).
  std::vector<int64_t> clock_speeds_mhz(const sysinfo::SysinfoSource& source) const;
  // The package's busy share in percent over the window; -1 without readings.
  double utilisation_pct(const CpuLoad& load) const;
  // One busy fraction (0 to 1) per logical processor of the package, -1 where none.
  std::vector<double> thread_utilisation(const CpuLoad& load) const;
};

struct CacheSizes {
  int64_t l1 = -1;
  int64_t l2 = -1;
  int64_t l3 = -1;
};

// The machine's caches, each counted once (cpu*/cache/index*, by level, type and
// shared_cpu_list): level 1 and 2 summed, level 3 the largest; a figure not above 0 is -1.
CacheSizes collect_cache_sizes(const sysinfo::SysinfoSource& source);

// One record per physical package, in package order, with the machine-wide cache figures.
std::vector<SysinfoCpuRecord> collect_processors(const sysinfo::SysinfoSource& source);

// Per-CPU times from two /proc/stat readings `window_ms` apart.
CpuLoad measure_cpu_load(const sysinfo::SysinfoSource& source, int window_ms);

// The system status: sampling time, and the busy share since this thread's previous
// sample when that is 1 to 5000 ms old (else -1; the first sample on a thread is -1).
SystemStatus sample_cpu_usage(const sysinfo::SysinfoSource& source);

}  // namespace hwinfo
