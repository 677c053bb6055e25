/*
 * Default-initialised structs without methods, which carry hardware facts from collection to
 * conversion. HardwareInfo nests the inventory records in one value, while telemetry and system
 * status travel on their own. The defaults carry meaning: a field nobody fills keeps its -1, 0,
 * false or empty text, and the converter decides whether the script sees that value or null. A new
 * field therefore needs a fitting default here and its own line in hardware_values.cc, since
 * nothing ties the two together at compile time.
 */
#pragma once

// The hardware inventory's records: plain values built by HardwareMgr from the collectors'
// raw records and turned into script objects by hardware_values.h. An unknown text is
// empty; an "optional number" is negative (or NaN) when unknown.
#include <cstdint>
#include <string>
#include <vector>

struct BatteryInfo {
  int32_t id = 0;
  std::string vendor;
  std::string model;
  std::string serialNumber;
  std::string technology;
  uint32_t energyFull = 0;
  uint32_t energyNow = 0;
  double capacity = 0;
  // The two flags are independent, so both can be false at once.
  bool charging = false;
  bool discharging = false;
};

struct DiskInfo {
  std::string vendor;
  std::string model;
  std::string serialNumber;
  // Written with number() and not optional(), so an unset size reaches the script as -1 and not as
  // null. The same holds for freeBytes.
  int64_t sizeBytes = -1;
  int64_t freeBytes = -1;
  std::vector<std::string> volumes;
  int32_t id = 0;
  std::string mediaType;
  std::string busType;
};

struct CpuInfo {
  int32_t id = 0;
  std::string modelName;
  std::string vendor;
  int64_t l1CacheBytes = -1;
  int64_t l2CacheBytes = -1;
  int64_t l3CacheBytes = -1;
  int32_t numPhysicalCores = -1;
  int32_t numLogicalCores = -1;
  int64_t maxClockSpeedMHz = -1;
  int64_t regularClockSpeedMHz = -1;
  std::vector<int64_t> currentClockSpeedMHz;
  double currentUtilisation = 0;
  std::vector<double> threadUtilisation;
  std::vector<std::string> flags;
};

struct GpuMetalInfo {
  // Gates the whole struct: while it is false, metalToValue yields null and ignores the other
  // fields.
  bool present = false;
  bool unifiedMemory = false;
  bool lowPower = false;
  bool removable = false;
  bool headless = false;
  bool supportsRaytracing = false;
  int64_t recommendedWorkingSetBytes = -1;  // optional
  int64_t maxBufferLengthBytes = -1;        // optional
};

struct GpuInfo {
  std::string vendor;
  std::string name;
  std::string driverVersion;
  // A plain number with a default of 0: unlike the optional numbers further down, it does not
  // become null in the script object.
  int64_t memoryBytes = 0;
  int64_t frequencyMHz = 0;
  int32_t numCores = 0;
  int32_t id = 0;
  std::string vendorId;
  std::string deviceId;
  std::string deviceKey;
  std::string adapterLuid;
  std::string pnpDeviceId;
  std::string adapterType;
  std::string adapterTypeSource;
  std::string source;
  std::string driverDate;
  std::string subsystemId;
  std::string revision;
  std::string pciBusId;
  std::string vbiosVersion;
  std::string coreCountSource;
  std::string frequencySource;
  std::string physicalMemorySource;
  // Optional numbers.
  int64_t physicalMemoryBytes = -1;
  int64_t dedicatedVideoMemoryBytes = -1;
  int64_t dedicatedSystemMemoryBytes = -1;
  int64_t sharedSystemMemoryBytes = -1;
  // PCI bus, device and function numbers start at 0, so 0 has to stay a real value and unknown
  // must be negative.
  int32_t pciBus = -1;
  int32_t pciDevice = -1;
  int32_t pciFunction = -1;
  int32_t memoryBusWidthBits = -1;
  int32_t physicalAdapterCount = -1;
  int32_t computeUnits = -1;
  std::string computeUnitSource;
  std::string openclVersion;
  std::vector<std::string> adapterLuids;
  GpuMetalInfo metal;
};

struct GpuTelemetryInfo {
  std::string deviceKey;
  std::string adapterLuid;
  std::string name;
  std::string utilizationSource;
  std::string memorySource;
  std::string sensorSource;
  std::string status;
  int64_t sampledAtMs = 0;
  bool available = false;
  // Optional numbers.
  double utilizationPct = -1;
  // Any negative reading counts as unknown: -5 turns into null just as the default -1 does.
  double temperatureC = -1;
  double powerWatts = -1;
  int64_t usedMemoryBytes = -1;
  int64_t coreClockMHz = -1;
  int64_t memoryClockMHz = -1;
  int32_t fanSpeedPct = -1;
  int32_t fanRpm = -1;
};

struct MemoryModuleInfo {
  int32_t id = 0;
  std::string vendor;
  std::string name;
  std::string model;
  std::string serialNumber;
  int64_t totalBytes = 0;
  int64_t frequencyHz = 0;
  std::string memoryType;
};

struct MemoryInfo {
  int64_t totalBytes = 0;
  int64_t freeBytes = 0;
  int64_t availableBytes = 0;
  std::vector<MemoryModuleInfo> modules;
};

struct NetworkInfo {
  // Held and written as text, so scripts get a string here where disk and CPU records carry a
  // numeric id.
  std::string interfaceIndex;
  std::string description;
  std::string mac;
  std::string ip4;
  std::string ip6;
  std::string speed;
  std::string networkType;
};

struct MainboardInfo {
  std::string vendor;
  std::string name;
  std::string version;
  std::string serialNumber;
  std::string model;
  std::string manufacturer;
  std::string systemFamily;
};

struct OsInfo {
  std::string name;
  std::string version;
  std::string kernel;
  bool is32bit = false;
  bool is64bit = false;
  bool isBigEndian = false;
  bool isLittleEndian = true;
};

struct SystemStatus {
  int64_t sampledAtMs = 0;
  // Empty becomes null in the script object, unlike the texts of the other records, which stay
  // empty strings.
  std::string thermalState;
  // Three states in one integer: negative is unknown, 0 is off and anything above is on.
  // systemStatusToValue turns them into null, false and true.
  int32_t lowPowerMode = -1;
  double cpuUsagePct = -1;  // optional
};

struct HardwareInfo {
  OsInfo os;
  std::vector<CpuInfo> cpus;
  std::vector<GpuInfo> gpus;
  MemoryInfo memory;
  std::vector<DiskInfo> disks;
  std::vector<NetworkInfo> networks;
  MainboardInfo mainboard;
  std::vector<BatteryInfo> batteries;
};
