#pragma once

// A system monitor over the two machine states of tests/fixtures/sysinfo/monitor (copied to
// a fresh folder so that a test may change them), driven pass by pass without its thread,
// with a clock that moves only when told to.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitor/system_monitor.h"
#include "support/temp_dir.h"

namespace monitor_testing {

// The graphics answers the test sets, shared by every state of one machine.
struct GpuWorld {
  std::vector<GpuTelemetryInfo> telemetry;
  std::vector<GpuInfo> adapters;
  int adapterQueries = 0;
};

class FixtureMonitorSource : public monitor::MonitorSource {
 public:
  FixtureMonitorSource(const std::filesystem::path& root, int64_t now_ns, std::shared_ptr<GpuWorld> gpu)
      : MonitorSource(root.string()), now_ns_(now_ns), gpu_(std::move(gpu)) {}

  int64_t monotonic_ns() const override { return now_ns_; }
  double boot_seconds() const override { return 12345.5; }
  long clock_ticks() const override { return 100; }
  std::optional<monitor::VolumeSpace> volume_space(const std::string& mount_point) const override;
  std::vector<sysinfo::InterfaceAddress> interface_addresses() const override;
  std::string user_name(uint32_t uid) const override;
  std::vector<GpuTelemetryInfo> gpu_telemetry() const override { return gpu_->telemetry; }
  std::vector<GpuInfo> gpus() const override {
    ++gpu_->adapterQueries;
    return gpu_->adapters;
  }

 private:
  int64_t now_ns_;
  std::shared_ptr<GpuWorld> gpu_;
};

class FixtureMonitor : public monitor::SystemMonitor {
 public:
  // The sampler state is made at second 1 of the fixture clock.
  FixtureMonitor();

  // One pass over the state "before" or "after" at `seconds` on the clock, then published.
  monitor::Snapshot pass(const std::string& state, double seconds);
  std::filesystem::path path(const std::string& relative) const { return dir_.path() / relative; }

  std::shared_ptr<GpuWorld> gpu = std::make_shared<GpuWorld>();

 private:
  testing_support::TempDir dir_;
};

}  // namespace monitor_testing
