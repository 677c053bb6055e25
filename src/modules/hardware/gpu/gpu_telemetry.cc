/*
 * Produces one live reading per adapter by combining three sources. Engine time that DRM clients
 * report under /proc is compared with the previous collection on the same thread to give
 * utilisation, and sysfs gives dedicated memory in use; both are stored by LUID text. Each adapter
 * then picks up its samples, is passed to the sysfs sensor query, and last to NVML, whose figures
 * replace earlier ones. A figure that no source supplies keeps its start value, and the status is
 * derived once all have run.
 */
#include "modules/hardware/gpu/gpu_telemetry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "modules/hardware/gpu/gpu_collector.h"
#include "modules/hardware/gpu/gpu_ids.h"
#include "modules/hardware/gpu/nvml_api.h"
#include "modules/hardware/gpu/pci_function.h"
#include "modules/hardware/gpu/sysfs_adapter_api.h"

namespace monitor {
namespace {

// A rate needs two collections 100 to 5000 ms apart.
constexpr uint64_t kMinWindowMs = 100;
// Lets one unsigned comparison test both ends of the window: 100 ms gives 0 and 5000 ms gives
// 4900, both accepted, while 50 ms wraps to a huge number and fails.
constexpr uint64_t kWindowSpanMs = 4900;
// 100 GHz; a frequency from here up is treated as a bogus reading.
constexpr uint64_t kMaxFrequencyHz = 100000000000ull;

bool is_number(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  // Nineteen digits always fit in 64 bits, since 9999999999999999999 is below 2^64; a twentieth
  // might overflow, so longer texts are refused.
  if (!is_number(text) || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) value = value * 10 + static_cast<uint64_t>(c - '0');
  return value;
}

std::string_view trim(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

// Every DRM client the caller may read, each once (a client's descriptor can be shared or
// duplicated, within a process and across processes).
std::map<std::pair<std::string, uint64_t>, std::map<std::string, uint64_t>> read_clients(
    const sysinfo::SysinfoSource& source) {
  // Keyed by device and client id together, so equal ids on different devices stay apart.
  std::map<std::pair<std::string, uint64_t>, std::map<std::string, uint64_t>> clients;
  for (const std::string& pid : source.list_dir("proc")) {
    // Process directories are named by number; other entries of /proc are passed over.
    if (!is_number(pid)) continue;
    const std::string base = "proc/" + pid;
    for (const std::string& fd : source.list_dir(base + "/fdinfo")) {
      if (!is_number(fd)) continue;
      // Only descriptors of DRM device nodes carry usage; skip reading every other one.
      if (source.read_link(base + "/fd/" + fd).rfind("/dev/dri/", 0) != 0) continue;
      const auto text = source.read_file(base + "/fdinfo/" + fd);
      // A process can exit or close the descriptor between the listing and this read, so a missing
      // file is skipped.
      if (!text) continue;
      auto usage = parse_drm_fdinfo(*text);
      if (!usage) continue;
      // emplace keeps the first entry for a key, so a client seen through several descriptors is
      // not counted twice.
      clients.emplace(std::make_pair(usage->pdev, usage->client_id), std::move(usage->engine_ns));
    }
  }
  return clients;
}

}  // namespace

std::optional<DrmClientUsage> parse_drm_fdinfo(std::string_view text) {
  DrmClientUsage usage;
  bool have_client = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline and still counts.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (key == "drm-pdev") {
      usage.pdev = std::string(value);
    } else if (key == "drm-client-id") {
      const auto id = parse_unsigned(value);
      // Without a usable id the client cannot be recognised in the next collection, so the whole
      // text is dropped; a bad engine line costs only that line.
      if (!id) return std::nullopt;
      usage.client_id = *id;
      // A separate flag is needed because 0 is accepted as a client id.
      have_client = true;
    } else if (key.rfind("drm-engine-", 0) == 0 && key.rfind("drm-engine-capacity-", 0) != 0) {
      // "<nanoseconds> ns"; anything else (another unit, a malformed number) is not usage.
      const size_t space = value.find(' ');
      if (space == std::string_view::npos || trim(value.substr(space)) != "ns") continue;
      const auto ns = parse_unsigned(value.substr(0, space));
      // Skips the 11 characters of "drm-engine-": "drm-engine-render: 5000 ns" stores 5000 under
      // "render".
      const std::string engine(key.substr(11));
      if (ns && !engine.empty()) usage.engine_ns[engine] = *ns;
    }
  }
  if (usage.pdev.empty() || !have_client) return std::nullopt;
  return usage;
}

FdinfoGpuCounters& FdinfoGpuCounters::for_thread() {
  // Each thread has its own history, so the first sample on a new thread has nothing to compare
  // with and is warming up.
  thread_local FdinfoGpuCounters counters;
  return counters;
}

void add_memory_sample(GpuCounterSample& sample, const std::string& luid, int64_t bytes) {
  if (bytes < 0) return;
  int64_t& sum = sample.memory[luid];
  // Tests the room left before adding, because signed overflow is undefined; a value that does not
  // fit is left out and the sum stays.
  if (sum > std::numeric_limits<int64_t>::max() - bytes) return;
  sum += bytes;
}

GpuCounterSample FdinfoGpuCounters::sample(const sysinfo::SysinfoSource& source) {
  GpuCounterSample sample;
  const int64_t now = source.steady_clock_ms();
  // A clock that stepped back also fails here, since the negative difference becomes a huge
  // unsigned number.
  const bool rate_valid =
      collected_ && static_cast<uint64_t>(now - last_ms_) - kMinWindowMs <= kWindowSpanMs;
  sample.warmingUp = !rate_valid;

  auto clients = read_clients(source);
  if (rate_valid) {
    const double window_ns = static_cast<double>(now - last_ms_) * 1e6;
    for (const auto& [key, engines] : clients) {
      const auto previous = last_clients_.find(key);
      // A client first seen now has no earlier reading to measure from.
      if (previous == last_clients_.end()) continue;
      // Going through the parsed location gives the same text as adapterLuid, whatever case or
      // padding the client's slot text uses.
      const auto location = parse_pci_slot(key.first);
      if (!location) continue;
      auto& adapter = sample.engines[luid_text(*location)];
      for (const auto& [engine, ns] : engines) {
        const auto before = previous->second.find(engine);
        // An engine without an earlier figure, or whose counter went down, has no meaningful
        // difference; the unsigned subtraction would wrap.
        if (before == previous->second.end() || ns < before->second) continue;
        // Adds up the clients per engine: 125,000,000 ns more in a 500 ms window is 25 percent. An
        // unchanged counter adds 0, which makes the engine known and idle. The sum may pass 100
        // and is clamped by collect_gpu_telemetry.
        adapter[engine] += static_cast<double>(ns - before->second) / window_ns * 100.0;
      }
    }
  }

  // Dedicated memory in use, as amdgpu reports it per card.
  for (const std::string& card : source.list_dir("sys/class/drm")) {
    // A bare "card" leaves an empty remainder, which is_number rejects, and so are connector
    // names.
    if (card.rfind("card", 0) != 0 || !is_number(std::string_view(card).substr(4))) continue;
    const std::string device = "sys/class/drm/" + card + "/device";
    const auto location = parse_pci_slot(uevent_value(source, device, "PCI_SLOT_NAME"));
    if (!location) continue;
    if (const auto used = read_int(source, device + "/mem_info_vram_used")) {
      add_memory_sample(sample, luid_text(*location), *used);
    }
  }

  collected_ = true;
  // Stored even when no rate was possible, so every call starts a new window; calls less than 100
  // ms apart keep reporting warming up.
  last_ms_ = now;
  last_clients_ = std::move(clients);
  return sample;
}

int64_t hz_to_mhz(uint64_t frequency_hz, uint64_t max_hz) {
  if (frequency_hz >= kMaxFrequencyHz) return -1;
  // A clock of 0 is believed only beside a plausible maximum, and then gives 0 MHz; otherwise it
  // means unknown, -1.
  if (frequency_hz == 0 && (max_hz == 0 || max_hz >= kMaxFrequencyHz)) return -1;
  // Rounds down: 1,850,500,000 Hz gives 1850.
  return static_cast<int64_t>(frequency_hz / 1000000);
}

bool has_any_figure(const GpuTelemetryInfo& t) {
  return t.utilizationPct >= 0 || t.temperatureC >= 0 || t.powerWatts >= 0 || t.usedMemoryBytes >= 0 ||
         t.coreClockMHz >= 0 || t.memoryClockMHz >= 0 || t.fanSpeedPct >= 0 || t.fanRpm >= 0;
}

std::string telemetry_status(const GpuTelemetryInfo& t, bool warming_up) {
  // One known figure is enough for "ok", even while the utilisation rate is still warming up.
  if (has_any_figure(t)) return "ok";
  return warming_up ? "warming-up" : "unavailable";
}

void query_d3dkmt_sensors(const sysinfo::SysinfoSource& source, const GpuInfo& adapter, GpuTelemetryInfo& t) {
  if (adapter.physicalAdapterCount > 1 || !location_of_luid(adapter.adapterLuid)) return;
  // The query writes into the record it is given; the copy keeps the caller's adapter unchanged,
  // and only the reading is kept.
  GpuInfo copy = adapter;
  SysfsAdapterApi(source).query_adapter(adapter.adapterLuid, copy, false, &t);
}

void apply_nvml_telemetry(const GpuInfo& adapter, GpuTelemetryInfo& t) {
  // Compares with the upper-case, four-digit form that format_hex_id writes.
  if (adapter.vendorId != "10DE") return;
  const NvmlApi& nvml = NvmlApi::for_thread();
  const NvmlDeviceHandle device = nvml.find_device(adapter);
  if (!device) return;
  bool stored = false;
  NvmlApi::Utilization rates{};
  // An entry point can be null, so each is tested before its call; 0 is NVML's success code. A
  // refused or implausible value leaves the earlier figure in place.
  if (nvml.get_utilization_rates && nvml.get_utilization_rates(device, &rates) == 0 && rates.gpu <= 100) {
    t.utilizationPct = rates.gpu;
    t.utilizationSource = "nvml";
    stored = true;
  }
  NvmlApi::Memory memory{};
  // A zero total, one beyond the signed range, or more used than total discards the reading, which
  // also keeps the cast below in range.
  if (nvml.get_memory_info && nvml.get_memory_info(device, &memory) == 0 && memory.total >= 1 &&
      memory.total <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) &&
      memory.used <= memory.total) {
    t.usedMemoryBytes = static_cast<int64_t>(memory.used);
    t.memorySource = "nvml";
    stored = true;
  }
  // Shared by the queries below; each reads it only after its own call succeeded, so a leftover
  // value is not taken for a new one.
  unsigned value = 0;
  if (nvml.get_temperature && nvml.get_temperature(device, NvmlApi::kTemperatureGpu, &value) == 0 && value <= 200) {
    t.temperatureC = value;
    stored = true;
  }
  if (nvml.get_power_usage && nvml.get_power_usage(device, &value) == 0 && value != NvmlApi::kNotAvailable) {
    // NVML reports milliwatts: 215500 becomes 215.5 W.
    t.powerWatts = value / 1000.0;
    stored = true;
  }
  if (nvml.get_clock_info && nvml.get_clock_info(device, NvmlApi::kClockGraphics, &value) == 0 &&
      value != NvmlApi::kNotAvailable) {
    t.coreClockMHz = value;
    stored = true;
  }
  if (nvml.get_clock_info && nvml.get_clock_info(device, NvmlApi::kClockMem, &value) == 0 &&
      value != NvmlApi::kNotAvailable) {
    t.memoryClockMHz = value;
    stored = true;
  }
  if (nvml.get_fan_speed && nvml.get_fan_speed(device, &value) == 0 && value <= 100) {
    t.fanSpeedPct = static_cast<int32_t>(value);
    stored = true;
  }
  // Names NVML only if it supplied something, and appends to a source already noted, so this must
  // run after the other sensor query.
  if (stored) t.sensorSource = t.sensorSource.empty() ? "nvml" : t.sensorSource + "+nvml";
}

std::vector<GpuTelemetryInfo> collect_gpu_telemetry(const sysinfo::SysinfoSource& source) {
  const std::vector<GpuInfo> adapters = collect_dxgi_adapters(source, false);
  // Taken once for all adapters: sampling inside the loop would restart the window each time and
  // leave later adapters without a rate.
  const GpuCounterSample sample = FdinfoGpuCounters::for_thread().sample(source);
  const int64_t now = source.wall_clock_ms();
  std::vector<GpuTelemetryInfo> readings;
  readings.reserve(adapters.size());
  for (const GpuInfo& a : adapters) {
    GpuTelemetryInfo t;
    t.deviceKey = a.deviceKey;
    t.adapterLuid = a.adapterLuid;
    t.name = a.name;
    t.sampledAtMs = now;
    if (const auto engines = sample.engines.find(a.adapterLuid); engines != sample.engines.end()) {
      double busiest = -1;
      // The busiest engine stands for the adapter, not the sum: 40 percent on one and 25 on
      // another reads 40. Starting at -1 keeps an adapter without engine figures unknown instead
      // of idle.
      for (const auto& [engine, pct] : engines->second) busiest = std::max(busiest, std::clamp(pct, 0.0, 100.0));
      if (busiest >= 0) {
        t.utilizationPct = busiest;
        t.utilizationSource = "pdh-busiest-engine";
      }
    }
    if (const auto memory = sample.memory.find(a.adapterLuid); memory != sample.memory.end()) {
      t.usedMemoryBytes = memory->second;
      t.memorySource = "pdh-adapter-dedicated";
    }
    query_d3dkmt_sensors(source, a, t);
    apply_nvml_telemetry(a, t);
    // Has to follow all the sources, as it looks at which figures they filled in.
    t.status = telemetry_status(t, sample.warmingUp);
    readings.push_back(std::move(t));
  }
  return readings;
}

}  // namespace monitor
