#pragma once

// The one entry point for hardware information: every operation runs the collectors it
// needs at the moment of the call, on the caller's thread, and returns fresh records.
// Nothing is cached and the instance holds no state.
#include <string>
#include <vector>

#include "common/singleton.h"
#include "modules/hardware/disk_collector.h"
#include "modules/hardware/hardware_records.h"

class HardwareMgr : public Singleton<HardwareMgr> {
 public:
  OsInfo osInfo();
  std::string osName();
  std::vector<CpuInfo> cpus();
  std::vector<CpuInfo> cpusBasic();
  std::vector<GpuInfo> gpus();
  std::vector<GpuTelemetryInfo> gpuTelemetry();
  MemoryInfo memory();
  MemoryInfo memoryBasic();
  std::vector<DiskInfo> disks();
  std::vector<DiskInfo> disksBasic();
  std::vector<NetworkInfo> networks();
  std::string firstIpv4Address();
  MainboardInfo mainboard();
  std::vector<BatteryInfo> batteries();
  SystemStatus systemStatus();
  HardwareInfo all();

  static std::vector<DiskInfo> makeDiskInfos(const std::vector<hwinfo::SysinfoDiskRecord>& records);

  // The texts HardwareMgr derives from the collectors' numbers.
  static std::string mediaTypeName(int32_t media_type);
  static std::string busTypeName(int32_t bus_type);
  static std::string memoryTypeName(int32_t smbios_type);
  static std::string linkSpeedText(int64_t bits_per_second);
  static std::string networkTypeName(int32_t adapter_type);

 private:
  friend class Singleton<HardwareMgr>;
  HardwareMgr() = default;
  MemoryInfo collectMemory(bool with_free);
};
