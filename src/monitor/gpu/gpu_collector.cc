/*
 * Answers every graphics adapter and telemetry query with an empty list; the overloads without a
 * source pass on the current system-information source to those taking one.
 */
#include "monitor/gpu/gpu_collector.h"

namespace monitor {

std::vector<GpuInfo> collect_dxgi_adapters(const sysinfo::SysinfoSource&, bool) { return {}; }

std::vector<GpuInfo> collect_gpus(const sysinfo::SysinfoSource&) { return {}; }

std::vector<GpuInfo> collect_gpus() { return collect_gpus(*sysinfo::SysinfoSource::current()); }

std::vector<GpuTelemetryInfo> collect_gpu_telemetry(const sysinfo::SysinfoSource&) { return {}; }

std::vector<GpuTelemetryInfo> collect_gpu_telemetry() {
  return collect_gpu_telemetry(*sysinfo::SysinfoSource::current());
}

}  // namespace monitor
