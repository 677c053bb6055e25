#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace NodeCompat {

// One logical processor as the kernel reports it.
struct CpuInfo {
  std::string model;
  int64_t speed = 0;  // MHz, whole
  uint64_t user = 0;  // milliseconds
  uint64_t nice = 0;
  uint64_t sys = 0;
  uint64_t idle = 0;
  uint64_t irq = 0;
};

// The processor brand text from CPUID, trimmed; "Generic CPU" when there is none.
std::string cpu_model_name();

// One entry per "cpuN" line of /proc/stat (times converted from clock ticks to
// milliseconds), each with the model name and speed of the "processor : N" block of
// /proc/cpuinfo; a model the block lacks is cpu_model_name(), a speed it lacks is 0.
std::vector<CpuInfo> parse_cpu_infos(std::string_view stat, std::string_view cpuinfo, long ticks_per_second);

// parse_cpu_infos over the live files. When /proc/stat cannot be read: one entry per
// available processor, with zero times.
std::vector<CpuInfo> collect_cpu_infos();

}  // namespace NodeCompat
