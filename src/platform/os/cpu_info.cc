/*
 * Builds one record per processor by joining two kernel texts on the processor number: times from
 * /proc/stat, model and speed from /proc/cpuinfo. collect_cpu_infos reads the files and the tick
 * rate, and parse_cpu_infos works on the texts it is given. The CPUID brand text stands in for a
 * missing model.
 */
#include "platform/os/cpu_info.h"

#include <cpuid.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "platform/os/os_info.h"
#include "platform/process/proc_file.h"

namespace NodeCompat {

namespace {

struct CpuText {
  std::string model;
  int64_t speed = 0;
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "processor : N" blocks of /proc/cpuinfo by N.
std::map<long, CpuText> cpuinfo_blocks(std::string_view cpuinfo) {
  std::map<long, CpuText> blocks;
  // Stays -1 until a "processor" line is seen, so model and speed lines ahead of it are dropped.
  long current = -1;
  for (const std::string_view line : platform::split_lines(cpuinfo)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon));
    const std::string value(trim(line.substr(colon + 1)));
    if (key == "processor") {
      current = std::strtol(value.c_str(), nullptr, 10);
      blocks[current];
    } else if (current >= 0 && key == "model name") {
      blocks[current].model = value;
    } else if (current >= 0 && key == "cpu MHz") {
      // The fraction is cut, not rounded: "2893.937" gives 2893.
      blocks[current].speed = static_cast<int64_t>(std::strtod(value.c_str(), nullptr));
    }
  }
  return blocks;
}

}  // namespace

std::string cpu_model_name() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0x80000000u, eax, ebx, ecx, edx);
  // Leaf 0x80000000 gives the highest extended leaf in eax. The brand text takes up 0x80000002 to
  // 0x80000004, so a lower maximum means there is none.
  if (eax < 0x80000004u) return "Generic CPU";
  // Three leaves of 16 bytes fill 48; the last byte stays zero, so strlen stops inside the array.
  char brand[49] = {};
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    unsigned regs[4];
    __cpuid(0x80000002u + leaf, regs[0], regs[1], regs[2], regs[3]);
    std::memcpy(brand + leaf * 16, regs, sizeof regs);
  }
  const std::string_view text = trim(std::string_view(brand, std::strlen(brand)));
  return text.empty() ? "Generic CPU" : std::string(text);
}

std::vector<CpuInfo> parse_cpu_infos(std::string_view stat, std::string_view cpuinfo, long ticks_per_second) {
  std::vector<CpuInfo> out;
  if (ticks_per_second <= 0) ticks_per_second = 100;
  const auto blocks = cpuinfo_blocks(cpuinfo);
  std::string fallback_model;
  for (const std::string_view text : platform::split_lines(stat)) {
    const std::string line(text);
    // "cpuN user nice system idle iowait irq ..."; the "cpu " line is the sum of all.
    long index = 0;
    unsigned long long user = 0, nice = 0, sys = 0, idle = 0, iowait = 0, irq = 0;
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    // The index and the first four times are required. iowait and irq stay 0 when an line ends
    // early, and iowait is read only to reach irq behind it.
    if (std::sscanf(line.c_str() + 3, "%ld %llu %llu %llu %llu %llu %llu", &index, &user, &nice, &sys, &idle, &iowait,
                    &irq) < 5) {
      continue;
    }
    const auto ms = [&](unsigned long long ticks) {
      // Multiplying first keeps the part below a second: 7 ticks at 100 per second give 7000 / 100
      // = 70 ms, while 7 / 100 would already be 0.
      return static_cast<uint64_t>(ticks * 1000u / static_cast<unsigned long long>(ticks_per_second));
    };
    CpuInfo info;
    if (const auto found = blocks.find(index); found != blocks.end()) {
      info.model = found->second.model;
      info.speed = found->second.speed;
    }
    if (info.model.empty()) {
      // cpu_model_name never returns an empty text, so CPUID is queried at most once per call
      // here.
      if (fallback_model.empty()) fallback_model = cpu_model_name();
      info.model = fallback_model;
    }
    info.user = ms(user);
    info.nice = ms(nice);
    info.sys = ms(sys);
    info.idle = ms(idle);
    info.irq = ms(irq);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<CpuInfo> collect_cpu_infos() {
  const auto stat = platform::read_proc_file("/proc/stat");
  const auto cpuinfo = platform::read_proc_file("/proc/cpuinfo");
  std::vector<CpuInfo> out;
  if (stat) out = parse_cpu_infos(*stat, cpuinfo.value_or(""), ::sysconf(_SC_CLK_TCK));
  // Also taken when /proc/stat was read but held no usable "cpuN" line.
  if (out.empty()) {
    const std::string model = cpu_model_name();
    out.assign(available_parallelism(), CpuInfo{model});
  }
  return out;
}

}  // namespace NodeCompat
