/*
 * Answers the monitor's live questions through the C library: clocks, file-system space and
 * account names. The two graphics queries instead pass this object to the collectors as their
 * source. Nothing is cached, so each call asks anew, and a failed lookup gives an empty optional
 * or string.
 */
#include "monitor/monitor_source.h"

#include <pwd.h>
#include <cerrno>
#include <sys/statvfs.h>
#include <time.h>

#include <vector>

#include "modules/hardware/gpu/gpu_collector.h"

namespace monitor {
namespace {

int64_t clock_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int64_t MonitorSource::monotonic_ns() const { return clock_ns(CLOCK_MONOTONIC); }

double MonitorSource::boot_seconds() const { return static_cast<double>(clock_ns(CLOCK_BOOTTIME)) / 1e9; }

std::optional<VolumeSpace> MonitorSource::volume_space(const std::string& mount_point) const {
  struct statvfs st{};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  // Both block counts are in units of f_frsize, not f_bsize.
  const auto unit = static_cast<int64_t>(st.f_frsize);
  return VolumeSpace{static_cast<int64_t>(st.f_blocks) * unit, static_cast<int64_t>(st.f_bavail) * unit};
}

std::string MonitorSource::user_name(uint32_t uid) const {
  std::vector<char> buffer(1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small; it doubles from 1024 bytes up to 1 MiB, after which
    // the name comes back empty.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return (error == 0 && found && found->pw_name) ? std::string(found->pw_name) : std::string();
  }
}

std::vector<GpuTelemetryInfo> MonitorSource::gpu_telemetry() const { return collect_gpu_telemetry(*this); }

std::vector<GpuInfo> MonitorSource::gpus() const { return collect_gpus(*this); }

}  // namespace monitor
