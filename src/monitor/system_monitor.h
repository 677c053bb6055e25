#pragma once

// The system monitor: a sampler thread measures the whole machine at a fixed interval
// (processors, memory, disks, network adapters, processes while enabled, the first graphics
// adapter with telemetry, battery, uptime) and keeps the latest complete measurement ready
// for scripts. Rates are the change since the previous pass over the time between the two.
//
// The monitor is created by the first call of the system_monitor module and lives until
// the process ends; its thread outlives every script context and is stopped and joined
// once, at program end (stop_system_monitor).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/singleton.h"
#include "monitor/monitor_source.h"
#include "monitor/sampler_state.h"
#include "monitor/snapshot.h"

namespace monitor {

class SystemMonitor : public Singleton<SystemMonitor> {
  friend class Singleton<SystemMonitor>;

 public:
  static constexpr int32_t kDefaultIntervalMs = 1000;
  static constexpr int32_t kMinimumIntervalMs = 100;

  // A copy of the last complete pass (the initial record before the first one).
  Snapshot snapshot() const;
  // Below 100 ms stores 100. A wait in progress keeps its deadline.
  void setSampleInterval(int32_t ms);
  void setProcessesEnabled(bool enabled);
  // 0 measures processor use by the utility counter, 1 by processor times.
  void setCpuMetricMode(int32_t mode);

  int32_t sampleInterval() const { return sample_interval_; }
  bool processesEnabled() const { return processes_enabled_; }
  int32_t cpuMetricMode() const { return cpu_metric_mode_; }
  bool gpuAvailable() const { return gpu_available_; }

  // Ends the sampler of the process's monitor, if one was ever created, and waits for it
  // (a pass in progress finishes first). Called once at program end, never on a context's
  // teardown: the monitor serves every later context of the process.
  static void stopSampler();

 protected:
  // The process's monitor over the live machine, its sampler started. Throws
  // std::system_error when the thread cannot be created.
  SystemMonitor();
  // A monitor over `source` whose sampler thread is not started (tests drive the passes).
  explicit SystemMonitor(std::shared_ptr<const MonitorSource> source);
  ~SystemMonitor();

  // The sampler thread's body.
  void run();
  // What the thread does first: a fresh sampler state and no graphics adapter yet.
  void startSampling();
  // One pass, then its publication.
  void sampleAndPublish();
  void sample();
  void sampleCpu();
  void sampleMemory();
  void sampleDisks();
  void sampleNetwork();
  void sampleProcesses();
  void sampleGpu();
  void sampleBattery();

  std::shared_ptr<const MonitorSource> source_;

 private:
  // Waits for the interval, or less when the sampler is stopped; false once stopped.
  bool waitForNextPass();

  Snapshot working_;
  bool first_pass_ = true;
  std::unique_ptr<SamplerState> state_;
  mutable std::mutex snapshot_mutex_;
  Snapshot published_;
  std::atomic<int32_t> sample_interval_{kDefaultIntervalMs};
  std::atomic<bool> processes_enabled_{false};
  std::atomic<int32_t> cpu_metric_mode_{0};
  std::atomic<bool> gpu_available_{false};
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace monitor
