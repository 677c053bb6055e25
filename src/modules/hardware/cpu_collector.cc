/*
 * Turns the text of proc and sys files, read through a SysinfoSource, into processor records,
 * cache totals and load figures. collect_processors groups the cpuinfo blocks by package and keeps
 * each package's logical processor numbers, which the record's methods later use as keys into live
 * data. Package load takes two steps: measure_cpu_load subtracts two tick readings taken a pause
 * apart, and its result is passed to the record's utilisation methods. sample_cpu_usage does not
 * pause; it compares with the sample its own thread left last time, so the first call only sets a
 * baseline.
 */
#include "modules/hardware/cpu_collector.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

#include "platform/sysinfo/sysinfo_text.h"

namespace hwinfo {
namespace {

using sysinfo::SysinfoSource;

// One "processor" block of /proc/cpuinfo.
struct CpuinfoBlock {
  std::map<std::string, std::string> fields;
  // The pointer leads into this block's map, so it is good only while the block lives and the
  // field stays in place.
  const std::string* get(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
  }
};

std::vector<CpuinfoBlock> parse_cpuinfo(std::string_view text) {
  std::vector<CpuinfoBlock> blocks;
  CpuinfoBlock current;
  size_t start = 0;
  // With <=, text that ends in a newline yields one last empty line, which closes the open block.
  // Text without that newline leaves the loop with the block still open, and the push after the
  // loop saves it.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      // A line without a colon ends a block; the test keeps several blank lines in a row from
      // producing empty blocks.
      if (!current.fields.empty()) blocks.push_back(std::move(current));
      current = {};
    } else {
      // Splits at the first colon, so later ones stay in the value. A key repeated within a block
      // keeps its last value.
      current.fields[sysinfo::clean_text(line.substr(0, colon))] = sysinfo::clean_text(line.substr(colon + 1));
    }
    start = end + 1;
  }
  if (!current.fields.empty()) blocks.push_back(std::move(current));
  return blocks;
}

// An integer field that, unlike a counter, is simply unknown when malformed.
std::optional<int64_t> lenient_int(const std::string* text) {
  if (!text) return std::nullopt;
  try {
    return sysinfo::parse_int64(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int64_t> lenient_int(const std::optional<std::string>& text) {
  return text ? lenient_int(&*text) : std::nullopt;
}

// A count that does not fit into 32 bits is reported as unknown (-1), not truncated to a plausible
// wrong number.
int32_t int32_or_unknown(std::optional<int64_t> n) {
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) return -1;
  return static_cast<int32_t>(*n);
}

std::string cpu_dir(int cpu) { return "sys/devices/system/cpu/cpu" + std::to_string(cpu); }

// "32K", "1024K", "8M" (or plain bytes) as bytes; 0 when unreadable.
int64_t cache_size_bytes(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  size_t digits = 0;
  while (digits < text->size() && (*text)[digits] >= '0' && (*text)[digits] <= '9') ++digits;
  if (digits == 0 || digits > 12) return 0;
  int64_t value = std::stoll(text->substr(0, digits));
  const std::string unit = text->substr(digits);
  // "32K" gives 32 << 10 = 32768. The unit must match exactly, so "32k" and "32KB" both come out
  // as 0.
  if (unit == "K") return value << 10;
  if (unit == "M") return value << 20;
  if (unit == "G") return value << 30;
  return unit.empty() ? value : 0;
}

// The processor numbers of /proc/stat's "cpuN" lines with their busy and total ticks.
std::map<int, CpuLoad::Delta> read_cpu_ticks(const SysinfoSource& source) {
  std::map<int, CpuLoad::Delta> ticks;
  const auto stat = source.read_file("proc/stat");
  if (!stat) return ticks;
  size_t start = 0;
  while (start < stat->size()) {
    size_t end = stat->find('\n', start);
    if (end == std::string::npos) end = stat->size();
    const std::string line = stat->substr(start, end - start);
    start = end + 1;
    // Passes "cpu0" and "cpu12" but not the machine-wide "cpu " line, whose fourth character is a
    // space.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    std::vector<uint64_t> fields;
    size_t pos = 3;
    int cpu = 0;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') cpu = cpu * 10 + (line[pos++] - '0');
    while (pos < line.size()) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      uint64_t value = 0;
      bool any = false;
      while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
        value = value * 10 + static_cast<uint64_t>(line[pos++] - '0');
        any = true;
      }
      // No digit here means the end of the line or a foreign character; the fields read so far are
      // kept.
      if (!any) break;
      fields.push_back(value);
    }
    // Without the fourth column there is no idle time, so the processor is left out.
    if (fields.size() < 4) continue;
    // user nice system idle iowait irq softirq steal; idle time includes iowait.
    uint64_t total = 0;
    // Stops at eight columns because the guest times that follow are already contained in user and
    // nice; adding them would count them twice.
    for (size_t i = 0; i < std::min<size_t>(fields.size(), 8); ++i) total += fields[i];
    const uint64_t idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);
    // For "cpu0 100 0 50 800 50 0 0 0" the total is 1000 and idle is 800 + 50, so busy is 150.
    ticks[cpu] = {total - idle, total};
  }
  return ticks;
}

// The baseline of sample_cpu_usage. Busy and total are in 100-nanosecond units, and steady_ms
// comes from the steady clock, so setting the wall clock does not disturb the sample's age.
struct CpuTimesSample {
  bool valid = false;
  uint64_t busy = 0;
  uint64_t total = 0;
  int64_t steady_ms = 0;
};

// One per thread: no lock is needed, and two threads that poll do not shorten each other's
// interval.
thread_local CpuTimesSample previous_sample;

}  // namespace

CacheSizes collect_cache_sizes(const SysinfoSource& source) {
  // Processors that share a cache each list it. If cpu0 and cpu1 both show a level 2 cache shared
  // by "0-1", the second insert fails and the size is added once.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  int64_t l1 = 0, l2 = 0, l3 = 0;
  for (const std::string& entry : source.list_dir("sys/devices/system/cpu")) {
    // Accepts "cpu0" or "cpu12" and passes over neighbours such as "cpufreq" and "cpuidle".
    if (entry.size() < 4 || entry.compare(0, 3, "cpu") != 0 ||
        !std::all_of(entry.begin() + 3, entry.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::string cache = "sys/devices/system/cpu/" + entry + "/cache";
    for (const std::string& index : source.list_dir(cache)) {
      if (index.compare(0, 5, "index") != 0) continue;
      const std::string dir = cache + "/" + index + "/";
      const std::string level = source.read_text(dir + "level").value_or("");
      const std::string type = source.read_text(dir + "type").value_or("");
      // Without a sharing list the entry's own name stands in, so the cache counts as private to
      // that processor.
      const std::string shared = source.read_text(dir + "shared_cpu_list").value_or(entry);
      if (!seen.insert({level, type, shared}).second) continue;
      const int64_t size = cache_size_bytes(source.read_text(dir + "size"));
      // Data and instruction caches differ in type and are both added: two cores with 32K of each
      // give 131072 bytes.
      if (level == "1") l1 += size;
      if (level == "2") l2 += size;
      if (level == "3") l3 = std::max(l3, size);
    }
  }
  return {l1 > 0 ? l1 : -1, l2 > 0 ? l2 : -1, l3 > 0 ? l3 : -1};
}

std::vector<SysinfoCpuRecord> collect_processors(const SysinfoSource& source) {
  std::vector<SysinfoCpuRecord> records;
  const auto cpuinfo = source.read_file("proc/cpuinfo");
  if (!cpuinfo) return records;
  // Packages by physical id; a kernel that names none has one package.
  std::map<int64_t, std::vector<const CpuinfoBlock*>> packages;
  // The package lists hold pointers into this vector, so it must stay alive and unchanged until
  // the records are built.
  const auto blocks = parse_cpuinfo(*cpuinfo);
  for (const CpuinfoBlock& block : blocks) {
    // A block that names no processor, such as a trailing hardware description, belongs to no
    // package.
    if (!block.get("processor")) continue;
    packages[lenient_int(block.get("physical id")).value_or(0)].push_back(&block);
  }
  if (packages.empty()) return records;
  const CacheSizes caches = collect_cache_sizes(source);
  for (const auto& [id, members] : packages) {
    SysinfoCpuRecord record;
    // The position in the result, not the physical id: packages 0 and 2 get index 0 and 1.
    record.index = static_cast<int32_t>(records.size());
    const CpuinfoBlock& first = *members.front();
    if (const auto* name = first.get("model name")) record.name = *name;
    if (const auto* vendor = first.get("vendor_id")) record.manufacturer = *vendor;
    // Core and sibling counts are per package and repeated in each of its blocks, so the first
    // block is enough.
    record.cores = int32_or_unknown(lenient_int(first.get("cpu cores")));
    record.logical_processors = int32_or_unknown(lenient_int(first.get("siblings")));
    for (const CpuinfoBlock* block : members) {
      // The bounds make the narrowing to int exact; a processor with a missing or absurd number is
      // left out of the list.
      if (auto n = lenient_int(block->get("processor")); n && *n >= 0 && *n <= 1 << 20) {
        record.cpus.push_back(static_cast<int>(*n));
      }
    }
    std::sort(record.cpus.begin(), record.cpus.end());
    // The highest clock the package reaches, else the clock the kernel last saw.
    std::optional<int64_t> max_mhz;
    if (!record.cpus.empty()) {
      // Only the package's lowest-numbered processor is asked. The file is in kHz, so 3600000
      // becomes 3600 MHz.
      if (auto khz = lenient_int(source.read_text(cpu_dir(record.cpus.front()) + "/cpufreq/cpuinfo_max_freq"));
          khz && *khz > 0) {
        max_mhz = *khz / 1000;
      }
    }
    if (!max_mhz) {
      if (const auto* mhz = first.get("cpu MHz")) {
        // A malformed clock only leaves the field at -1; the rest of the record is still returned.
        try {
          max_mhz = static_cast<int64_t>(sysinfo::parse_double(*mhz));
        } catch (const std::exception&) {
        }
      }
    }
    if (max_mhz && *max_mhz >= 0 && *max_mhz <= std::numeric_limits<uint32_t>::max()) {
      record.max_clock_mhz = record.regular_clock_mhz = *max_mhz;
    }
    record.l1_cache_bytes = caches.l1;
    record.l2_cache_bytes = caches.l2;
    record.l3_cache_bytes = caches.l3;
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<int64_t> SysinfoCpuRecord::clock_speeds_mhz(const SysinfoSource& source) const {
  // Points into `blocks` below, which is not changed once these pointers are taken.
  std::map<int, const CpuinfoBlock*> by_cpu;
  const auto cpuinfo = source.read_file("proc/cpuinfo");
  const auto blocks = parse_cpuinfo(cpuinfo.value_or(""));
  for (const CpuinfoBlock& block : blocks) {
    if (auto n = lenient_int(block.get("processor"))) by_cpu[static_cast<int>(*n)] = &block;
  }
  std::vector<int64_t> clocks;
  clocks.reserve(cpus.size());
  for (int cpu : cpus) {
    // The fallback applies only when this file cannot be read; text that is present but malformed
    // throws and does not fall through to cpuinfo.
    if (const auto khz = source.read_text(cpu_dir(cpu) + "/cpufreq/scaling_cur_freq")) {
      clocks.push_back(sysinfo::parse_int64(*khz) / 1000);
      continue;
    }
    const auto it = by_cpu.find(cpu);
    const std::string* mhz = it == by_cpu.end() ? nullptr : it->second->get("cpu MHz");
    clocks.push_back(mhz ? static_cast<int64_t>(sysinfo::parse_double(*mhz)) : -1);
  }
  return clocks;
}

// Adds up the ticks before dividing, so each processor weighs by its measured time: 30 of 100 and
// 10 of 100 give 20 percent. Processors without a reading are left out of both sums.
double SysinfoCpuRecord::utilisation_pct(const CpuLoad& load) const {
  uint64_t busy = 0, total = 0;
  for (int cpu : cpus) {
    const auto it = load.by_cpu.find(cpu);
    if (it == load.by_cpu.end()) continue;
    busy += it->second.busy;
    total += it->second.total;
  }
  if (total == 0) return -1.0;
  return 100.0 * static_cast<double>(busy) / static_cast<double>(total);
}

std::vector<double> SysinfoCpuRecord::thread_utilisation(const CpuLoad& load) const {
  std::vector<double> fractions(cpus.size(), -1.0);
  for (size_t i = 0; i < cpus.size(); ++i) {
    const auto it = load.by_cpu.find(cpus[i]);
    if (it != load.by_cpu.end() && it->second.total > 0) {
      fractions[i] = static_cast<double>(it->second.busy) / static_cast<double>(it->second.total);
    }
  }
  return fractions;
}

CpuLoad measure_cpu_load(const SysinfoSource& source, int window_ms) {
  const auto before = read_cpu_ticks(source);
  source.pause_ms(window_ms);
  const auto after = read_cpu_ticks(source);
  CpuLoad load;
  // Only processors present in both readings get an entry; one that vanished during the pause is
  // not visited at all.
  for (const auto& [cpu, now] : after) {
    const auto it = before.find(cpu);
    // A processor that went offline and back can restart its counters: no reading then.
    if (it == before.end() || now.total < it->second.total || now.busy < it->second.busy) continue;
    const CpuLoad::Delta delta{now.busy - it->second.busy, now.total - it->second.total};
    // The iowait counter can go down. If busy rises by 10 while iowait drops by 5, the total rises
    // by only 5, and the share would exceed 100 percent.
    if (delta.busy > delta.total) continue;
    load.by_cpu[cpu] = delta;
  }
  return load;
}

SystemStatus sample_cpu_usage(const SysinfoSource& source) {
  SystemStatus status;
  status.sampledAtMs = source.wall_clock_ms();
  CpuTimesSample& previous = previous_sample;
  // The machine's line: user nice system idle iowait irq softirq steal, in clock ticks.
  const auto stat = source.read_file("proc/stat");
  std::vector<uint64_t> fields;
  // The machine's line must open the file; the space after "cpu" tells it from "cpu0".
  if (stat && stat->compare(0, 4, "cpu ") == 0) {
    // find returns npos, the largest size_t, when there is no newline, so min then picks the end
    // of the text.
    const size_t end = std::min(stat->find('\n'), stat->size());
    size_t pos = 4;
    while (pos < end) {
      while (pos < end && (*stat)[pos] == ' ') ++pos;
      uint64_t value = 0;
      bool any = false;
      while (pos < end && (*stat)[pos] >= '0' && (*stat)[pos] <= '9') {
        // Stops before the multiplication could wrap. Clearing `any` makes the outer loop drop
        // this number and everything after it.
        if (value > std::numeric_limits<uint64_t>::max() / 10 - 10) {
          any = false;
          break;
        }
        value = value * 10 + static_cast<uint64_t>((*stat)[pos++] - '0');
        any = true;
      }
      if (!any) break;
      fields.push_back(value);
    }
  }
  if (fields.size() < 4) {
    // An unreadable sample also discards the baseline, so the next good one starts afresh and does
    // not span the gap.
    previous = {};
    return status;
  }
  uint64_t total_ticks = 0;
  for (size_t i = 0; i < std::min<size_t>(fields.size(), 8); ++i) total_ticks += fields[i];
  const uint64_t idle_ticks = fields[3] + (fields.size() > 4 ? fields[4] : 0);
  // 100-nanosecond units, as the figures of the processor times are kept elsewhere.
  const auto to_100ns = [&](uint64_t ticks) {
    // Computed in long double because the product could pass 64 bits. At 100 ticks per second one
    // tick is 100000 units.
    return static_cast<uint64_t>(static_cast<long double>(ticks) * 10000000.0L / source.clock_ticks());
  };
  const uint64_t total = to_100ns(total_ticks);
  const uint64_t idle = to_100ns(idle_ticks);
  if (total < idle) {
    previous = {};
    return status;
  }
  const uint64_t busy = total - idle;
  const int64_t now_ms = source.steady_clock_ms();
  if (total == 0 || busy > total) {
    previous = {};
    return status;
  }
  if (!previous.valid) {
    previous = {true, busy, total, now_ms};
    return status;
  }
  // A copy is needed, since `previous` refers to the stored sample that the next line overwrites.
  // Storing before the checks below means that a rejected interval still leaves a fresh baseline.
  const CpuTimesSample last = previous;
  previous = {true, busy, total, now_ms};
  const int64_t elapsed = now_ms - last.steady_ms;
  // A sample 6000 ms old gives no figure now, but the following call can measure from this one.
  // Counters that ran backwards are treated the same way.
  if (elapsed < 1 || elapsed > 5000 || total < last.total || busy < last.busy) return status;
  const uint64_t delta_total = total - last.total;
  const uint64_t delta_busy = busy - last.busy;
  if (delta_total == 0 || delta_busy > delta_total) return status;
  // A total that grew by 4000000 units with 1000000 of them busy gives 25 percent.
  status.cpuUsagePct = 100.0 * static_cast<double>(delta_busy) / static_cast<double>(delta_total);
  return status;
}

}  // namespace hwinfo
