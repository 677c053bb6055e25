/*
 * Gathers usage figures for the running process from getrusage, /proc/self and the monotonic
 * clock. resource_usage combines the two narrower readers with the I/O counters, and a source that
 * cannot be read leaves its figures at 0.
 */
#include "platform/process/process_usage.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/process/proc_file.h"

namespace NodeCompat {

namespace {

uint64_t micros(const timeval& t) {
  // 2 s and 500000 µs give 2500000. Widening comes before the multiplication, so it runs in 64
  // bits.
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_usec);
}

}  // namespace

CpuUsage cpu_usage() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return {};
  return {micros(usage.ru_utime), micros(usage.ru_stime)};
}

uint64_t resident_set_size() {
  const auto statm = platform::read_proc_file("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  // Both values count pages, not bytes; with 4096-byte pages, 500 resident pages give 2048000.
  if (!statm || std::sscanf(statm->c_str(), "%llu %llu", &size, &resident) != 2) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? resident * static_cast<uint64_t>(page) : 0;
}

ResourceUsage resource_usage() {
  ResourceUsage out;
  const CpuUsage cpu = cpu_usage();
  out.userMicros = cpu.user;
  out.systemMicros = cpu.system;
  out.residentBytes = resident_set_size();
  if (const auto io = platform::read_proc_file("/proc/self/io")) {
    out.readOperations = platform::proc_field(*io, "syscr").value_or(0);
    out.writeOperations = platform::proc_field(*io, "syscw").value_or(0);
  }
  return out;
}

int64_t uptime_ms() {
  // Set once, by whichever thread calls first; later calls measure from it.
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace NodeCompat
