/*
 * Answers hardware queries by running the hwinfo and monitor collectors on the current
 * SysinfoSource and copying their records into the structures callers receive. The full and the
 * Basic variants of a query share one helper, and the small functions at the end turn numeric
 * codes into display text. No reading is kept here between calls, so each query collects afresh.
 */
#include "modules/hardware/hardware_mgr.h"

#include <cmath>
#include <charconv>

#include "modules/hardware/cpu_collector.h"
#include "modules/hardware/memory_collector.h"
#include "modules/hardware/system_collectors.h"
#include "modules/hardware/gpu/gpu_collector.h"
#include "modules/hardware/gpu/gpu_telemetry.h"
#include "platform/sysinfo/sysinfo_text.h"

namespace {

using sysinfo::SysinfoSource;

// The window over which `cpus` measures utilisation.
constexpr int kLoadWindowMs = 100;

// Returned as a shared pointer so that the source stays alive while it is used: in a local for
// several reads, or as a temporary until the end of the calling expression.
std::shared_ptr<const SysinfoSource> source() { return SysinfoSource::current(); }

// Copies the static data of every processor and, when live is true, adds clocks, utilisation and
// flags. Otherwise those fields keep their defaults and no load is measured.
std::vector<CpuInfo> processors(bool live) {
  const auto src = source();
  const auto records = hwinfo::collect_processors(*src);
  hwinfo::CpuLoad load;
  // Measured once for all processors, so the cost is one window however many there are, and their
  // percentages cover the same period. With no records the measurement is skipped.
  if (live && !records.empty()) load = hwinfo::measure_cpu_load(*src, kLoadWindowMs);
  std::vector<CpuInfo> cpus;
  cpus.reserve(records.size());
  for (const auto& record : records) {
    CpuInfo cpu;
    cpu.id = record.index;
    cpu.modelName = record.name;
    cpu.vendor = record.manufacturer;
    cpu.l1CacheBytes = record.l1_cache_bytes;
    cpu.l2CacheBytes = record.l2_cache_bytes;
    cpu.l3CacheBytes = record.l3_cache_bytes;
    cpu.numPhysicalCores = record.cores;
    cpu.numLogicalCores = record.logical_processors;
    cpu.maxClockSpeedMHz = record.max_clock_mhz;
    cpu.regularClockSpeedMHz = record.regular_clock_mhz;
    if (live) {
      cpu.currentClockSpeedMHz = record.clock_speeds_mhz(*src);
      cpu.currentUtilisation = record.utilisation_pct(load);
      cpu.threadUtilisation = record.thread_utilisation(load);
      cpu.flags = record.flags;
    }
    cpus.push_back(std::move(cpu));
  }
  return cpus;
}

}  // namespace

OsInfo HardwareMgr::osInfo() {
  const auto record = hwinfo::read_os(*source());
  OsInfo os;
  os.name = record.caption;
  // The field names differ between the two sides: version receives the build number, while the
  // record's version goes to kernel.
  os.version = record.build_number;
  os.kernel = record.version;
  os.is32bit = record.is32bit;
  os.is64bit = record.is64bit;
  os.isBigEndian = record.isBigEndian;
  os.isLittleEndian = record.isLittleEndian;
  return os;
}

std::string HardwareMgr::osName() { return osInfo().name; }

std::vector<CpuInfo> HardwareMgr::cpus() { return processors(true); }

std::vector<CpuInfo> HardwareMgr::cpusBasic() { return processors(false); }

std::vector<GpuInfo> HardwareMgr::gpus() { return monitor::collect_gpus(*source()); }

std::vector<GpuTelemetryInfo> HardwareMgr::gpuTelemetry() {
  auto readings = monitor::collect_gpu_telemetry(*source());
  // Derived from the figures themselves. A reading of 0, such as an idle engine, counts as known,
  // so the adapter is still available.
  for (GpuTelemetryInfo& t : readings) t.available = monitor::has_any_figure(t);
  return readings;
}

// Reads the module list first, since the total depends on it. The free figures are read only on
// request, and otherwise keep their defaults.
MemoryInfo HardwareMgr::collectMemory(bool with_free) {
  const auto src = source();
  const auto modules = hwinfo::collect_memory_modules(*src);
  MemoryInfo info;
  // Without the firmware's module list (it needs root), the kernel's total stands in.
  info.totalBytes = modules.empty() ? hwinfo::kernel_total_memory(*src) : hwinfo::total_module_capacity(modules);
  if (with_free) {
    info.freeBytes = hwinfo::free_physical_memory(*src);
    info.availableBytes = hwinfo::free_physical_memory(*src);
  }
  info.modules.reserve(modules.size());
  for (const auto& record : modules) {
    // Filled by position, so the order here must follow the member order of the module structure.
    // Exchanging two members of the same type there would still compile but swap their values.
    info.modules.push_back({record.index, record.vendor, record.name, record.part_number, record.serial_number,
                            record.capacity_bytes, record.frequency_hz, memoryTypeName(record.memory_type)});
  }
  return info;
}

MemoryInfo HardwareMgr::memory() { return collectMemory(true); }

MemoryInfo HardwareMgr::memoryBasic() { return collectMemory(false); }

std::vector<DiskInfo> HardwareMgr::disks() { return makeDiskInfos(hwinfo::collect_disks(*source())); }

std::vector<DiskInfo> HardwareMgr::disksBasic() { return makeDiskInfos(hwinfo::collect_disks_basic(*source())); }

// Shared by disks and disksBasic, which differ only in the collector that supplies the records.
// The initialiser is positional and depends on the member order of DiskInfo.
std::vector<DiskInfo> HardwareMgr::makeDiskInfos(const std::vector<hwinfo::SysinfoDiskRecord>& records) {
  std::vector<DiskInfo> disks;
  disks.reserve(records.size());
  for (const auto& record : records) {
    disks.push_back({record.vendor, record.model, record.serial_number, record.size_bytes, record.free_bytes,
                     record.volumes, record.index, mediaTypeName(record.media_type), busTypeName(record.bus_type)});
  }
  return disks;
}

std::vector<NetworkInfo> HardwareMgr::networks() {
  const auto records = hwinfo::collect_network_adapters(*source());
  std::vector<NetworkInfo> networks;
  networks.reserve(records.size());
  for (const auto& record : records) {
    // Also filled by position. Speed and adapter type become text here, and either may be empty.
    networks.push_back({record.interface_index, record.description, record.mac_address, record.ipv4_address,
                        record.ipv6_address, linkSpeedText(record.speed), networkTypeName(record.adapter_type_id)});
  }
  return networks;
}

// Collects all adapters and returns the first non-empty address in the collector's order, without
// weighing the kind of adapter or its speed. Empty text means that none has one.
std::string HardwareMgr::firstIpv4Address() {
  for (const NetworkInfo& network : networks()) {
    if (!network.ip4.empty()) return network.ip4;
  }
  return {};
}

MainboardInfo HardwareMgr::mainboard() {
  const auto src = source();
  const auto board = hwinfo::read_mainboard(*src);
  MainboardInfo info;
  info.vendor = board.manufacturer;
  info.name = board.product;
  info.version = board.version;
  info.serialNumber = board.serial_number;
  // The board's own data comes from read_mainboard, while model, manufacturer and family describe
  // the whole computer and are read separately.
  info.model = hwinfo::read_computer_system(*src, "product_name");
  info.manufacturer = hwinfo::read_computer_system(*src, "sys_vendor");
  info.systemFamily = hwinfo::read_computer_system(*src, "product_family");
  return info;
}

std::vector<BatteryInfo> HardwareMgr::batteries() {
  auto records = hwinfo::collect_batteries(*source());
  std::vector<BatteryInfo> batteries;
  batteries.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    BatteryInfo battery;
    // The id is just the position in this result, so it can change when a battery is added or
    // removed.
    battery.id = static_cast<int32_t>(i);
    battery.vendor = sysinfo::unknown_placeholder();
    battery.model = records[i].battery_name();
    battery.serialNumber = sysinfo::unknown_placeholder();
    battery.technology = sysinfo::unknown_placeholder();
    battery.energyFull = 1;
    battery.energyNow = 0;
    battery.capacity = records[i].charge_fraction();
    batteries.push_back(std::move(battery));
  }
  return batteries;
}

SystemStatus HardwareMgr::systemStatus() { return hwinfo::sample_cpu_usage(*source()); }

// Runs the full variants one after another, including the processor load measurement. Each part
// fetches the source for itself, so the parts are taken at slightly different moments.
HardwareInfo HardwareMgr::all() {
  HardwareInfo info;
  info.os = osInfo();
  info.cpus = cpus();
  info.gpus = gpus();
  info.memory = memory();
  info.disks = disks();
  info.networks = networks();
  info.mainboard = mainboard();
  info.batteries = batteries();
  return info;
}

std::string HardwareMgr::mediaTypeName(int32_t media_type) {
  switch (media_type) {
    // A disk that reports no particular type stays distinct from a code this table does not list,
    // which gives "Unknown".
    case 0: return "Unspecified";
    case 3: return "HDD";
    case 4: return "SSD";
    case 5: return "SCM";
    default: return "Unknown";
  }
}

std::string HardwareMgr::busTypeName(int32_t bus_type) {
  switch (bus_type) {
    case 1: return "SCSI";
    case 2: return "ATAPI";
    case 3: return "ATA";
    case 7: return "USB";
    case 8: return "RAID";
    case 11: return "SATA";
    case 17: return "NVMe";
    default: return "Unknown";
  }
}

// Takes the SMBIOS memory type code. Codes without a case, among them LPDDR4 (30) and LPDDR5 (35),
// give "Unknown".
std::string HardwareMgr::memoryTypeName(int32_t smbios_type) {
  switch (smbios_type) {
    case 20: return "DDR";
    case 21: return "DDR2";
    case 24: return "DDR3";
    case 26: return "DDR4";
    case 34: return "DDR5";
    default: return "Unknown";
  }
}

// Uses decimal units and switches to Gbps at 1000000000 bits per second. A zero or negative speed
// is treated as unknown and gives empty text.
std::string HardwareMgr::linkSpeedText(int64_t bits_per_second) {
  if (bits_per_second <= 0) return {};
  const double g = static_cast<double>(bits_per_second) / 1000000000.0;
  if (g >= 1) {
    // Whole numbers are written without a fraction: 1000000000 gives "1Gbps", while 2500000000
    // goes on to "2.5Gbps".
    if (g == std::trunc(g)) return std::to_string(static_cast<int64_t>(g)) + "Gbps";
    // to_chars rounds as printf's "%.1f" does, without the C locale's decimal point.
    char text[32];
    // The largest int64_t speed needs 12 characters here, "9223372036.9", so the buffer cannot run
    // out and the result's error code needs no test. The text has no NUL, hence the construction
    // from two pointers.
    const auto end = std::to_chars(text, text + sizeof text - 4, g, std::chars_format::fixed, 1).ptr;
    return std::string(text, end) + "Gbps";
  }
  // Integer division drops the rest: 100000000 gives "100Mbps", 999999999 gives "999Mbps" and
  // anything below 1000000 gives "0Mbps".
  return std::to_string(bits_per_second / 1000000) + "Mbps";
}

// Other types give empty text, not the "Unknown" that the disk and memory tables use.
std::string HardwareMgr::networkTypeName(int32_t adapter_type) {
  if (adapter_type == 0) return "Ethernet";
  if (adapter_type == 9) return "Wi-Fi";
  return {};
}
