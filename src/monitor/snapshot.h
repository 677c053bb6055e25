/*
 * Holds what one measurement pass produces: the processor, memory, disk, network, process,
 * graphics and battery steps fill one member of Snapshot apiece, and the finished record is copied
 * to readers and turned into a script object. The defaults are what a reader sees until a first
 * pass is published, so a fresh record shows an idle processor and empty lists.
 */
#pragma once

// One whole-system measurement of the system monitor: plain values, copied whole. A figure
// of -1 is "not available" and stays -1 all the way to scripts.
#include <cstdint>
#include <string>
#include <vector>

namespace monitor {

struct CpuSnapshot {
  double totalPct = 0;
  double userPct = 0;
  double systemPct = 0;
  double idlePct = 100;
  double iowaitPct = 0;
  std::vector<double> corePct;
  double temperatureC = -1;
  int64_t frequencyMHz = 0;
  double loadAvg0 = -1;
  double loadAvg1 = -1;
  double loadAvg2 = -1;
};

struct MemorySnapshot {
  int64_t totalBytes = 0;
  int64_t usedBytes = 0;
  int64_t availableBytes = 0;
  int64_t cachedBytes = 0;
  int64_t swapTotalBytes = 0;
  int64_t swapUsedBytes = 0;
};

struct DiskSnapshot {
  std::string name;  // the mount point
  int64_t totalBytes = 0;
  // Total minus the space still available; both stay 0 when the volume's space cannot be read.
  int64_t usedBytes = 0;
  double readBytesPerSec = 0;
  double writeBytesPerSec = 0;
  double busyPct = 0;
};

struct NetSnapshot {
  std::string name;
  std::string ip4;
  bool connected = false;
  bool physical = false;
  double txBytesPerSec = 0;
  double rxBytesPerSec = 0;
  // Counted from the sampler's own starting reading of the adapter, not from system start.
  int64_t txTotalBytes = 0;
  int64_t rxTotalBytes = 0;
};

struct ProcessSnapshot {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  std::string name;
  std::string cmd;
  std::string user;
  // Share of all processors together: one of eight kept fully busy gives 12.5.
  double cpuPct = 0;
  int64_t memBytes = 0;
  int32_t threads = 0;
  char state = 'R';
};

struct GpuSnapshot {
  bool available = false;
  std::string name;
  double utilizationPct = -1;
  double temperatureC = -1;
  int64_t vramTotalBytes = -1;
  int64_t vramUsedBytes = -1;
  int64_t clockMHz = -1;
  double powerWatts = -1;
};

struct BatterySnapshot {
  bool present = false;
  double percent = -1;
  bool charging = false;
  bool acLine = false;
  // Estimated only while the battery is discharging.
  int64_t secondsRemaining = -1;
};

struct Snapshot {
  CpuSnapshot cpu;
  MemorySnapshot memory;
  std::vector<DiskSnapshot> disks;
  std::vector<NetSnapshot> network;
  std::vector<ProcessSnapshot> processes;
  GpuSnapshot gpu;
  BatterySnapshot battery;
  double uptimeSeconds = 0;
  int64_t timestampMs = 0;
  double sampleIntervalMs = 0;
};

}  // namespace monitor
