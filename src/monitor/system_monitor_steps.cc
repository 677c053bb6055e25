// The disk, network, process and graphics steps of a system monitor pass.
#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_set>

#include "monitor/monitor_text.h"
#include "monitor/system_monitor.h"
#include "platform/sysinfo/sysinfo_text.h"

namespace monitor {
namespace {

double clamp_pct(double value) { return std::clamp(value, 0.0, 100.0); }

// --- disks -----------------------------------------------------------------------------

struct MountedVolume {
  // Also the key of the map that read_disk_stats returns.
  std::string device;       // "major:minor"
  std::string mountPoint;
  std::string source;       // "/dev/..."
};

// mountinfo writes space, tab, newline and backslash as three octal digits after a backslash.
std::string unescape_octal(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // The bound guarantees three characters after the backslash; a shorter or non-octal sequence
    // is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space.
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        // Together with the loop's own step this passes all four characters of the escape.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool is_network_file_system(std::string_view type) {
  static const char* const kNetwork[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "9p",
                                         "ceph", "glusterfs", "fuse.sshfs", "fuse.glusterfs", "fuse.ceph"};
  return std::any_of(std::begin(kNetwork), std::end(kNetwork), [&](const char* name) { return type == name; });
}

// Compares only the start of the name, so "loop7" and "sr0" match, and "zram" needs an entry
// besides "ram".
bool is_unmonitored_device(std::string_view kernel_name) {
  for (std::string_view prefix : {"loop", "sr", "zram", "ram"}) {
    if (kernel_name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// The kernel's name of the device a mount names ("/dev/mapper/root" is a link to "../dm-0").
std::string kernel_device_name(const MonitorSource& source, const std::string& device_path) {
  // read_link takes paths without the leading slash. The caller must pass an absolute path;
  // monitored_volumes accepts only those under "/dev/".
  const std::string target = source.read_link(device_path.substr(1));
  const std::string& path = target.empty() ? device_path : target;
  // With no slash in the path, npos + 1 wraps to 0 and the whole text is the name.
  return path.substr(path.find_last_of('/') + 1);
}

struct DiskStats {
  std::string name;
  int64_t read = 0;
  int64_t written = 0;
  int64_t busy = 0;
};

// /proc/diskstats by "major:minor": bytes read and written, the time spent reading and
// writing in 100-nanosecond units.
std::map<std::string, DiskStats> read_disk_stats(const MonitorSource& source) {
  std::map<std::string, DiskStats> stats;
  const auto text = source.read_file("proc/diskstats");
  if (!text) return stats;
  for (std::string_view line : text_lines(*text)) {
    const auto f = text_fields(line);
    // The highest index read below is 10.
    if (f.size() < 11) continue;
    const auto sectors_read = parse_counter(f[5]), ms_reading = parse_counter(f[6]);
    const auto sectors_written = parse_counter(f[9]), ms_writing = parse_counter(f[10]);
    if (!sectors_read || !ms_reading || !sectors_written || !ms_writing) continue;
    DiskStats entry;
    entry.name = std::string(f[2]);
    // The kernel counts in sectors of 512 bytes whatever the device's real block size, so 8
    // sectors are 4096 bytes.
    entry.read = static_cast<int64_t>(*sectors_read * 512);
    entry.written = static_cast<int64_t>(*sectors_written * 512);
    // One millisecond is 10000 units. Requests that overlap each add their own time, so the sum
    // can grow faster than the clock, and sampleDisks limits the percentage.
    entry.busy = static_cast<int64_t>((*ms_reading + *ms_writing) * 10000);
    stats[std::string(f[0]) + ":" + std::string(f[1])] = std::move(entry);
  }
  return stats;
}

// Mounted block devices, one per device number (its first mount), by mount point.
std::vector<MountedVolume> monitored_volumes(const MonitorSource& source, const std::map<std::string, DiskStats>& stats) {
  std::vector<MountedVolume> volumes;
  const auto text = source.read_file("proc/self/mountinfo");
  if (!text) return volumes;
  std::unordered_set<std::string> devices;
  for (std::string_view line : text_lines(*text)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto f = text_fields(line);
    // The number of optional fields varies from line to line, so type and source are found from
    // the lone dash and not by a fixed index.
    const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 3) continue;
    const std::string_view type = dash[1];
    const std::string device_path = unescape_octal(dash[2]);
    // Mounts such as proc or tmpfs name no path under "/dev/" and drop out here.
    if (device_path.rfind("/dev/", 0) != 0 || is_network_file_system(type)) continue;
    const std::string device(f[2]);
    const auto known = stats.find(device);
    // The kernel's name is needed because a path such as "/dev/mapper/root" would not show that a
    // loop or memory device is behind it.
    const std::string kernel_name = known != stats.end() ? known->second.name : kernel_device_name(source, device_path);
    // The insert fails for a device number already taken, which keeps the first mount and drops
    // later bind mounts of the same device.
    if (is_unmonitored_device(kernel_name) || !devices.insert(device).second) continue;
    volumes.push_back({device, sysinfo::clean_text(unescape_octal(f[4])), device_path});
  }
  // Gives scripts the same order on each pass while the mounts stay the same.
  std::sort(volumes.begin(), volumes.end(),
            [](const MountedVolume& a, const MountedVolume& b) { return a.mountPoint < b.mountPoint; });
  return volumes;
}

// The counters of a mounted device: by its number, else (file systems such as btrfs report
// an anonymous number) by the kernel name of the device it names.
const DiskStats* find_disk_stats(const MonitorSource& source, const std::map<std::string, DiskStats>& stats,
                                 const MountedVolume& volume) {
  // The result points into the caller's map and is valid only as long as that map.
  if (const auto it = stats.find(volume.device); it != stats.end()) return &it->second;
  const std::string name = kernel_device_name(source, volume.source);
  for (const auto& [device, entry] : stats) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// --- network ---------------------------------------------------------------------------

constexpr int64_t kArphrdEther = 1;
constexpr int64_t kArphrdLoopback = 772;

bool is_tunnel_type(int64_t type) {
  // ipip, ip6 in ip6, sit, gre, ip6gre
  return type == 768 || type == 769 || type == 776 || type == 778 || type == 823;
}

bool names_virtual_adapter(std::string description) {
  // The cast to unsigned char is required, since tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  for (char& c : description) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"virtual", "hyper-v", "vmware", "vbox", "docker", "wsl"}) {
    if (description.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string adapter_description(const MonitorSource& source, const std::string& dir, int64_t ifindex) {
  // udev files network interfaces under "n" and their index, such as "n2".
  std::string description = source.udev_property("n" + std::to_string(ifindex), "ID_MODEL_FROM_DATABASE").value_or("");
  if (description.empty()) {
    const std::string driver = source.read_link(dir + "device/driver");
    // Without a model name the driver's has to do: a link ending in "/drivers/e1000e" gives
    // "e1000e", and a missing link gives an empty text.
    description = driver.substr(driver.find_last_of('/') + 1);
  }
  return description.substr(0, 255);
}

std::optional<uint64_t> read_counter(const MonitorSource& source, const std::string& relative) {
  const auto text = source.read_text(relative);
  return text ? parse_counter(*text) : std::nullopt;
}

// --- processes -------------------------------------------------------------------------

struct ProcStat {
  std::string comm;
  uint32_t ppid = 0;
  uint64_t cpuTicks = 0;
  int32_t threads = 0;
};

// Splits at the first opening and the last closing parenthesis, so "42 (my (x) app) S 1 ..."
// yields the name "my (x) app". The fields are counted from behind the name, where index 0 is the
// state.
std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // pid (comm) state ppid ...: the name may itself hold spaces and parentheses.
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  const auto f = text_fields(text.substr(close + 1));
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice num_threads
  if (f.size() < 18) return std::nullopt;
  const auto ppid = parse_counter(f[1]), utime = parse_counter(f[11]), stime = parse_counter(f[12]);
  const auto threads = parse_signed(f[17]);
  if (!ppid || !utime || !stime || !threads) return std::nullopt;
  ProcStat stat;
  stat.comm = std::string(text.substr(open + 1, close - open - 1));
  stat.ppid = static_cast<uint32_t>(*ppid);
  // The process's own time in user and kernel mode; that of children it has waited for stands in
  // separate fields and is left out.
  stat.cpuTicks = *utime + *stime;
  stat.threads = static_cast<int32_t>(std::clamp<int64_t>(*threads, 0, INT32_MAX));
  return stat;
}

// Names in /proc that are not numbers fail to parse and are skipped. The ascending order matters
// later, when it decides between processes with equal processor use.
std::vector<uint32_t> process_ids(const MonitorSource& source) {
  std::vector<uint32_t> pids;
  for (const std::string& name : source.list_dir("proc")) {
    const auto pid = parse_counter(name);
    if (pid && *pid > 0 && *pid <= UINT32_MAX) pids.push_back(static_cast<uint32_t>(*pid));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace

void SystemMonitor::sampleDisks() {
  SamplerState& state = *state_;
  std::vector<DiskSnapshot>& disks = working_.disks;
  disks.clear();
  // Read once, so the volumes of a pass are all measured from the same reading.
  const auto stats = read_disk_stats(*source_);
  for (const MountedVolume& volume : monitored_volumes(*source_, stats)) {
    DiskSnapshot record;
    record.name = volume.mountPoint;
    if (const auto space = source_->volume_space(volume.mountPoint)) {
      record.totalBytes = space->totalBytes;
      record.usedBytes = space->totalBytes - space->availableBytes;
    }
    if (const DiskStats* now = find_disk_stats(*source_, stats, volume)) {
      // A mount point not met before gets an entry of zeros.
      DriveCounters& before = state.driveCounters[record.name];
      const double elapsed = state.elapsedSeconds;
      // A stored read count of 0 stands for "no earlier reading", so a newly mounted volume shows
      // rates from its second pass on, not its whole history as one burst.
      if (before.read > 0 && elapsed > 0 && !first_pass_) {
        // A counter that went backwards gives a rate of 0 and not a negative one.
        record.readBytesPerSec = std::max(static_cast<double>(now->read - before.read) / elapsed, 0.0);
        record.writeBytesPerSec = std::max(static_cast<double>(now->written - before.written) / elapsed, 0.0);
        // Busy for 2500000 units within one second of 10000000 gives 25.
        record.busyPct = clamp_pct(static_cast<double>(now->busy - before.busy) / (elapsed * 10000000.0) * 100.0);
      }
      // Must follow the rates, which need the old values.
      before = {now->read, now->written, now->busy};
    }
    // A volume without counters is still listed, with its space and with rates of 0.
    disks.push_back(std::move(record));
  }
}

void SystemMonitor::sampleNetwork() {
  SamplerState& state = *state_;
  std::vector<NetSnapshot>& adapters = working_.network;
  adapters.clear();
  struct Interface {
    int64_t ifindex;
    int64_t type;
    std::string name;
  };
  std::vector<Interface> interfaces;
  for (const std::string& name : source_->list_dir("sys/class/net")) {
    const std::string dir = "sys/class/net/" + name + "/";
    const auto ifindex = source_->read_text(dir + "ifindex");
    const auto type = source_->read_text(dir + "type");
    const auto index = ifindex ? parse_signed(*ifindex) : std::nullopt;
    const auto kind = type ? parse_signed(*type) : std::nullopt;
    // Also skips an interface whose files cannot be read, for example one removed since the folder
    // was listed.
    if (!index || !kind || *kind == kArphrdLoopback || is_tunnel_type(*kind)) continue;
    interfaces.push_back({*index, *kind, name});
  }
  if (interfaces.empty()) return;
  std::sort(interfaces.begin(), interfaces.end(),
            [](const Interface& a, const Interface& b) { return a.ifindex < b.ifindex; });
  // Fetched once for the whole pass and searched for each interface below.
  const auto addresses = source_->interface_addresses();
  for (const Interface& interface : interfaces) {
    const std::string dir = "sys/class/net/" + interface.name + "/";
    NetSnapshot record;
    record.name = interface.name.substr(0, 255);
    // States other than "up" count as not connected, "unknown" included.
    record.connected = source_->read_text(dir + "operstate").value_or("") == "up";
    // Wired and wireless adapters both report the Ethernet type; software ones live under
    // the virtual device tree or say what they are in their description.
    if (interface.type == kArphrdEther) {
      // The final slash is cut off because the link is the interface's folder entry itself; its
      // target shows where in the device tree the interface lives.
      const bool is_virtual = source_->read_link(dir.substr(0, dir.size() - 1)).find("/devices/virtual/") != std::string::npos;
      record.physical = !is_virtual && !names_virtual_adapter(adapter_description(*source_, dir, interface.ifindex));
    }
    for (const auto& address : addresses) {
      // An adapter with several IPv4 addresses shows the first one listed.
      if (address.interface == interface.name && !address.ipv6) {
        record.ip4 = address.address;
        break;
      }
    }
    const auto rx = read_counter(*source_, dir + "statistics/rx_bytes");
    const auto tx = read_counter(*source_, dir + "statistics/tx_bytes");
    // If either counter is missing, the stored ones stay untouched and serve the next pass.
    if (rx && tx) {
      AdapterCounters& c = state.adapterCounters[record.name];
      const double elapsed = state.elapsedSeconds;
      // As with disks, a stored 0 means there is no baseline yet; the branch below then makes the
      // current counters the start of the totals.
      if (c.rx != 0 && elapsed > 0 && !first_pass_) {
        // A counter that fell was reset: what it had counted is carried into the total.
        if (*rx < c.rx) c.rxCarry += c.rx;
        if (*tx < c.tx) c.txCarry += c.tx;
        // After a reset the rate stays 0 for this pass, since the bytes moved meanwhile are
        // unknown.
        if (*rx >= c.rx) record.rxBytesPerSec = static_cast<double>(*rx - c.rx) / elapsed;
        if (*tx >= c.tx) record.txBytesPerSec = static_cast<double>(*tx - c.tx) / elapsed;
        // With a base of 1000 and a last reading of 5000, a reset counter now at 200 gives 5000 +
        // 200 - 1000 = 4200: the 4000 seen before the reset and 200 since.
        record.rxTotalBytes = static_cast<int64_t>(c.rxCarry + *rx - c.rxBase);
        record.txTotalBytes = static_cast<int64_t>(c.txCarry + *tx - c.txBase);
      } else {
        c.rxBase = *rx;
        c.txBase = *tx;
      }
      // Stored last, as the reset checks above compare against the previous reading.
      c.rx = *rx;
      c.tx = *tx;
    }
    adapters.push_back(std::move(record));
  }
}

void SystemMonitor::sampleProcesses() {
  SamplerState& state = *state_;
  std::vector<ProcessSnapshot>& rows = working_.processes;
  rows.clear();
  if (!processes_enabled_) {
    // Times kept from before the list was disabled would make the first pass after
    // re-enabling measure the whole pause against one pass's budget.
    state.processTimes.clear();
    return;
  }
  // The time all processors together could have spent. One second on 8 processors is 80000000
  // units, so a process that used 10000000 shows 12.5 percent.
  const double budget = state.elapsedSeconds * 10000000.0 * state.processorCount;
  const long ticks_per_second = source_->clock_ticks();
  std::unordered_set<uint32_t> seen;
  for (const uint32_t pid : process_ids(*source_)) {
    const std::string dir = "proc/" + std::to_string(pid) + "/";
    const auto stat_text = source_->read_file(dir + "stat");
    const auto stat = stat_text ? parse_proc_stat(*stat_text) : std::nullopt;
    if (!stat) continue;  // ended since the folder was listed
    ProcessSnapshot row;
    row.pid = pid;
    row.ppid = stat->ppid;
    row.threads = stat->threads;
    // The link is empty for kernel threads and for processes we may not inspect; the name from
    // stat then stands in. The link is preferred because the kernel cuts that name to 15
    // characters.
    const std::string exe = source_->read_link(dir + "exe");
    row.name = sysinfo::clean_text(exe.empty() ? stat->comm : exe.substr(exe.find_last_of('/') + 1));
    const uint64_t t = ticks_to_units(stat->cpuTicks, ticks_per_second);
    // Creates a 0 for a process not met before, which the next test reads as "no earlier reading",
    // so it starts at 0 percent.
    uint64_t& before = state.processTimes[pid];
    if (before != 0 && budget > 0 && !first_pass_) {
      row.cpuPct = clamp_pct(static_cast<double>(t - before) / budget * 100.0);
    }
    before = t;
    if (const auto status = source_->read_file(dir + "status")) {
      // Memory that is the process's own: anonymous pages in memory and in swap.
      const uint64_t kib = keyed_number(*status, "RssAnon").value_or(0) + keyed_number(*status, "VmSwap").value_or(0);
      // Limited before the multiplication, so the product fits int64_t. Missing lines, as for
      // kernel threads, count as 0.
      row.memBytes = static_cast<int64_t>(std::min<uint64_t>(kib, INT64_MAX / 1024) * 1024);
      if (const auto uid = keyed_number(*status, "Uid"); uid && *uid <= UINT32_MAX) {
        row.user = source_->user_name(static_cast<uint32_t>(*uid)).substr(0, 255);
      }
    }
    seen.insert(pid);
    rows.push_back(std::move(row));
  }
  // Without this the map would grow with each process that ever ran, and a process number seen
  // again after a gap would be measured against the old process's time.
  std::erase_if(state.processTimes, [&](const auto& entry) { return !seen.count(entry.first); });
  // A stable sort keeps ascending process numbers among equal shares, so idle processes do not
  // change places between passes.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ProcessSnapshot& a, const ProcessSnapshot& b) { return a.cpuPct > b.cpuPct; });
}

void SystemMonitor::sampleGpu() {
  SamplerState& state = *state_;
  // Starts from the defaults on each pass, so a vanished adapter falls back to unavailable with
  // figures of -1.
  GpuSnapshot gpu;
  const auto telemetry = source_->gpu_telemetry();
  // One figure of 0 or more is enough; adapters that report nothing are passed over in favour of a
  // later one that does.
  const auto reports = [](const GpuTelemetryInfo& t) {
    return t.utilizationPct >= 0 || t.temperatureC >= 0 || t.powerWatts >= 0 || t.usedMemoryBytes >= 0 ||
           t.coreClockMHz >= 0 || t.memoryClockMHz >= 0 || t.fanSpeedPct >= 0 || t.fanRpm >= 0;
  };
  const auto chosen = std::find_if(telemetry.begin(), telemetry.end(), reports);
  if (chosen != telemetry.end()) {
    // The adapter list is fetched only when this key has no stored size, not on each pass. A key
    // the list does not contain is asked for again next time.
    if (!state.adapterMemory.count(chosen->deviceKey)) {
      for (const GpuInfo& adapter : source_->gpus()) state.adapterMemory[adapter.deviceKey] = adapter.memoryBytes;
    }
    gpu.available = true;
    gpu.name = chosen->name;
    gpu.utilizationPct = chosen->utilizationPct;
    gpu.temperatureC = chosen->temperatureC;
    gpu.powerWatts = chosen->powerWatts;
    gpu.vramUsedBytes = chosen->usedMemoryBytes;
    gpu.clockMHz = chosen->coreClockMHz;
    // Looked up with find, because operator[] would add a size of 0 where -1 has to say "not
    // available".
    if (const auto it = state.adapterMemory.find(chosen->deviceKey); it != state.adapterMemory.end()) {
      gpu.vramTotalBytes = it->second;
    }
  }
  working_.gpu = std::move(gpu);
  // Mirrored in an atomic so that gpuAvailable() can answer without the snapshot lock.
  gpu_available_ = working_.gpu.available;
}

}  // namespace monitor
