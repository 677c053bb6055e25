/*
 * Runs the sampling loop and the processor, memory and battery steps. The thread builds its
 * SamplerState first, because the steps dereference it, then alternates between a pass and a wait.
 * A pass fills working_ without a lock and copies it to published_ under snapshot_mutex_, where
 * snapshot() picks it up. Settings cross threads as atomics, while wait_mutex_ and wait_cv_ serve
 * the wait and the stop request. Counters from the previous pass turn running totals into rates,
 * so the first pass only sets the baseline.
 */
#include "monitor/system_monitor.h"

#include <algorithm>
#include <chrono>

#include "common/plim_thread.h"
#include "monitor/monitor_text.h"
#include "platform/sysinfo/sysinfo_text.h"

namespace monitor {
namespace {

// Lets stopSampler find the monitor without creating one. Only the default constructor sets it, so
// a monitor built over a given source is not reached this way.
std::atomic<SystemMonitor*> created_monitor{nullptr};

double clamp_pct(double value) { return std::clamp(value, 0.0, 100.0); }

// Turns a throw on malformed text into an empty result, so one bad field leaves a figure unset
// instead of unwinding the whole pass.
std::optional<double> parse_number(std::string_view text) {
  try {
    return sysinfo::parse_double(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The current clock of the first logical processor: its frequency driver's reading in kHz,
// else the first "cpu MHz" of /proc/cpuinfo.
std::optional<int64_t> current_frequency_mhz(const MonitorSource& source) {
  if (const auto khz = source.read_text("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq")) {
    // A reading of 3400000 kHz gives 3400. Text that does not parse falls through to cpuinfo.
    if (const auto value = parse_counter(*khz)) return static_cast<int64_t>(*value / 1000);
  }
  const auto cpuinfo = source.read_file("proc/cpuinfo");
  if (!cpuinfo) return std::nullopt;
  for (std::string_view line : text_lines(*cpuinfo)) {
    if (line.substr(0, 7) != "cpu MHz") continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto mhz = parse_number(line.substr(colon + 1));
    // Written as a negation so that NaN, which fails both comparisons, is refused too; the upper
    // bound keeps the cast to int64_t in range.
    if (!mhz || !(*mhz >= 0 && *mhz < 1e15)) return std::nullopt;
    return static_cast<int64_t>(*mhz);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<CpuTimes>> read_cpu_times(const MonitorSource& source) {
  const auto stat = source.read_file("proc/stat");
  if (!stat) return std::nullopt;
  const long ticks_per_second = source.clock_ticks();
  std::vector<CpuTimes> times;
  for (std::string_view line : text_lines(*stat)) {
    // "cpu" alone is the sum of all processors; "cpuN" one of them.
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
    const auto fields = text_fields(line);
    // user nice system idle iowait irq softirq steal; older kernels end early.
    uint64_t value[8] = {};
    // Field 0 is the "cpuN" label, hence the offset of one. Guest times after steal are not read,
    // because the kernel already counts them in user and nice.
    for (size_t i = 0; i < 8 && i + 1 < fields.size(); ++i) value[i] = parse_counter(fields[i + 1]).value_or(0);
    // Waiting for input or output counts as idle.
    const uint64_t idle = value[3] + value[4];
    CpuTimes t;
    t.idle = ticks_to_units(idle, ticks_per_second);
    // Idle is added in to keep the CpuTimes rule. With system 10, idle 80, iowait 5, user 20 and
    // the rest 0, idle is 85, kernel 95 and user 20 ticks.
    t.kernel = ticks_to_units(value[2] + value[5] + value[6] + value[7] + idle, ticks_per_second);
    t.user = ticks_to_units(value[0] + value[1], ticks_per_second);
    times.push_back(t);
  }
  return times;
}

SamplerState::SamplerState(const MonitorSource& source) {
  // The logical processors online now, as /proc/stat lists them.
  if (const auto times = read_cpu_times(source); times && !times->empty()) {
    processorCount = static_cast<int32_t>(times->size());
  }
  // Zeros make the first differences cover the whole time since boot, which sample() then
  // discards. The length fixed here also caps how many processors sampleCpu reports.
  previousCpuTimes.assign(static_cast<size_t>(processorCount), CpuTimes{});
  previousPassNs = source.monotonic_ns();
}

SystemMonitor::SystemMonitor(std::shared_ptr<const MonitorSource> source) : source_(std::move(source)) {}

// Delegating first means that source_ and the other members are fully built before the thread
// starts to use them.
SystemMonitor::SystemMonitor() : SystemMonitor(std::make_shared<MonitorSource>()) {
  thread_ = plim::start_thread([this] { run(); });
  // Stored last, so a thread that failed to start leaves no pointer behind.
  created_monitor.store(this);
}

SystemMonitor::~SystemMonitor() {
  {
    // stop_ is atomic, yet it is set under the mutex: otherwise the change and its notification
    // could fall between the sampler's check and its wait, and the join would last until that wait
    // ran out.
    std::lock_guard lock(wait_mutex_);
    stop_ = true;
  }
  wait_cv_.notify_all();
  // The lock is already released here, as the sampler must take it again to leave its wait. There
  // is nothing to join if no thread was started or stopSampler has joined it.
  if (thread_.joinable()) thread_.join();
}

void SystemMonitor::stopSampler() {
  SystemMonitor* monitor = created_monitor.load();
  if (!monitor) return;
  {
    std::lock_guard lock(monitor->wait_mutex_);
    // A caller that finds the flag set returns at once, without waiting for the thread, so two
    // callers never both reach the join.
    if (monitor->stop_) return;
    monitor->stop_ = true;
  }
  monitor->wait_cv_.notify_all();
  if (monitor->thread_.joinable()) monitor->thread_.join();
}

Snapshot SystemMonitor::snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return published_;
}

void SystemMonitor::setSampleInterval(int32_t ms) {
  sample_interval_ = std::max(ms, kMinimumIntervalMs);
  wait_cv_.notify_all();
}

// Takes effect at the next pass. Processor shares of the listed processes appear one pass later
// still, once each has an earlier reading.
void SystemMonitor::setProcessesEnabled(bool enabled) { processes_enabled_ = enabled; }

void SystemMonitor::setCpuMetricMode(int32_t mode) { cpu_metric_mode_ = mode; }

// The first pass runs without a wait, so sizes and states are published early; rates follow an
// interval later.
void SystemMonitor::run() {
  startSampling();
  sampleAndPublish();
  while (waitForNextPass()) sampleAndPublish();
}

void SystemMonitor::startSampling() {
  state_ = std::make_unique<SamplerState>(*source_);
  gpu_available_ = false;
}

// The deadline counts from the end of the last pass: with an interval of 1000 ms and passes of 40
// ms, passes start about 1040 ms apart. Rates stay right because they divide by measured time.
bool SystemMonitor::waitForNextPass() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(wait_mutex_);
  const int32_t interval = sample_interval_;
  Clock::time_point deadline = Clock::now();
  if (interval >= 1) deadline += std::chrono::milliseconds(interval);
  // A change of the interval wakes this wait but does not move its deadline.
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    // Rounding up turns a remainder of 0.4 ms into a 1 ms wait instead of a busy loop of zero
    // waits. Longer intervals are waited out in slices of at most a day.
    const auto slice = std::min<std::chrono::milliseconds>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now), std::chrono::hours(24));
    wait_cv_.wait_for(lock, slice);
  }
  return !stop_;
}

// The lock covers only the copy, so readers are not held up while files are read. working_ is
// copied, not moved, because some figures keep their last value when a later reading fails.
void SystemMonitor::sampleAndPublish() {
  sample();
  std::lock_guard lock(snapshot_mutex_);
  published_ = working_;
}

void SystemMonitor::sample() {
  SamplerState& state = *state_;
  const int64_t now = source_->monotonic_ns();
  // Set before the steps run, since they divide by it.
  state.elapsedSeconds = static_cast<double>(now - state.previousPassNs) / 1e9;
  if (state.elapsedSeconds <= 0) state.elapsedSeconds = 0.001;

  sampleCpu();
  sampleMemory();
  sampleDisks();
  sampleNetwork();
  sampleProcesses();
  sampleGpu();
  sampleBattery();

  working_.timestampMs = now / 1000000;
  working_.sampleIntervalMs = state.elapsedSeconds * 1000;
  working_.uptimeSeconds = std::max(source_->boot_seconds(), 0.0);

  // Nothing measured yet has a previous reading: no rates in the first pass.
  if (first_pass_) {
    // The processor step has just compared against zeros, so its shares describe the time since
    // boot and are reset here.
    CpuSnapshot& cpu = working_.cpu;
    cpu.totalPct = cpu.userPct = cpu.systemPct = 0;
    cpu.idlePct = 100;
    std::fill(cpu.corePct.begin(), cpu.corePct.end(), 0.0);
    for (DiskSnapshot& disk : working_.disks) disk.readBytesPerSec = disk.writeBytesPerSec = disk.busyPct = 0;
    for (NetSnapshot& adapter : working_.network) {
      if (adapter.txBytesPerSec >= 0) adapter.txBytesPerSec = 0;
      if (adapter.rxBytesPerSec >= 0) adapter.rxBytesPerSec = 0;
    }
    // Only the rows go; processTimes keeps its readings as the baseline for the second pass.
    working_.processes.clear();
    // Cleared after the steps, which test it themselves.
    first_pass_ = false;
  }
  // The start of this pass, so the next elapsed time includes the time this one took.
  state.previousPassNs = now;
}

void SystemMonitor::sampleCpu() {
  SamplerState& state = *state_;
  CpuSnapshot& cpu = working_.cpu;
  const auto times = read_cpu_times(*source_);
  // The last figures stay in place, load averages included.
  if (!times) return;
  const size_t n = std::min(times->size(), state.previousCpuTimes.size());
  cpu.corePct.resize(n);
  uint64_t sum_idle = 0, sum_kernel = 0, sum_user = 0;
  for (size_t i = 0; i < n; ++i) {
    const CpuTimes& now = (*times)[i];
    CpuTimes& before = state.previousCpuTimes[i];
    const uint64_t d_idle = now.idle - before.idle;
    const uint64_t d_kernel = now.kernel - before.kernel;
    const uint64_t d_user = now.user - before.user;
    const uint64_t total = d_kernel + d_user;
    // The total already contains idle through kernel. Differences of kernel 900, idle 800 and user
    // 100 give a total of 1000 and a use of 20 percent.
    cpu.corePct[i] = total == 0 ? 0 : clamp_pct(100.0 * static_cast<double>(total - d_idle) / static_cast<double>(total));
    before = now;
    sum_idle += d_idle;
    sum_kernel += d_kernel;
    sum_user += d_user;
  }
  const uint64_t all = sum_kernel + sum_user;
  // When no time was counted the overall shares keep their last values, whereas the single
  // processors above drop to 0.
  if (all != 0) {
    const double t = static_cast<double>(all);
    cpu.totalPct = clamp_pct(100.0 * static_cast<double>(all - sum_idle) / t);
    cpu.userPct = clamp_pct(100.0 * static_cast<double>(sum_user) / t);
    // Idle is taken out of kernel again: with the same differences, system is 10, user 10 and idle
    // 80.
    cpu.systemPct = clamp_pct(100.0 * static_cast<double>(sum_kernel - sum_idle) / t);
    cpu.idlePct = clamp_pct(100.0 * static_cast<double>(sum_idle) / t);
  }
  if (const auto mhz = current_frequency_mhz(*source_)) cpu.frequencyMHz = *mhz;
  // This platform has no processor-utility counter, so the time figures above stand in
  // either metric mode.

  // The kernel's own load averages, smoothed over 1, 5 and 15 minutes whatever our interval.
  cpu.loadAvg0 = cpu.loadAvg1 = cpu.loadAvg2 = -1;
  if (const auto loadavg = source_->read_file("proc/loadavg")) {
    const auto fields = text_fields(*loadavg);
    std::optional<double> load[3];
    for (size_t i = 0; i < 3 && i < fields.size(); ++i) load[i] = parse_number(fields[i]);
    // All three or none, so a script never sees a mix of real averages and -1.
    if (load[0] && load[1] && load[2]) {
      cpu.loadAvg0 = *load[0];
      cpu.loadAvg1 = *load[1];
      cpu.loadAvg2 = *load[2];
    }
  }
  cpu.temperatureC = -1;
}

void SystemMonitor::sampleMemory() {
  MemorySnapshot& memory = working_.memory;
  const auto meminfo = source_->read_file("proc/meminfo");
  const std::string_view text = meminfo ? std::string_view(*meminfo) : std::string_view();
  auto kib = [&](std::string_view key) -> std::optional<int64_t> {
    const auto value = keyed_number(text, key);
    // A larger value would overflow when multiplied by 1024, so it counts as missing.
    if (!value || *value > static_cast<uint64_t>(INT64_MAX / 1024)) return std::nullopt;
    return static_cast<int64_t>(*value) * 1024;
  };
  // A table that cannot be read counts as all zeros.
  const int64_t total = kib("MemTotal").value_or(0);
  const int64_t available = kib("MemAvailable").value_or(0);
  memory.totalBytes = total;
  memory.availableBytes = available;
  // Memory the kernel could reclaim, such as file cache, counts as available and not as used.
  memory.usedBytes = total - available;

  const auto cached = kib("Cached");
  const auto swap_total = kib("SwapTotal");
  const auto swap_free = kib("SwapFree");
  // The cache and swap figures then keep their last values, although the three above are already
  // updated.
  if (!cached || !swap_total || !swap_free) return;
  memory.cachedBytes = *cached;
  // Commit limit over physical memory is the swap; available commit over available
  // memory is the free swap.
  const int64_t commit_total = total + *swap_total;
  // With total 16, available 10, swap 4 and free swap 3 GiB, the sums are 20 and 13, which leaves
  // 4 of swap, 3 of it free and 1 used.
  const int64_t commit_available = available + *swap_free;
  memory.swapTotalBytes = std::max<int64_t>(commit_total - total, 0);
  memory.swapUsedBytes =
      std::max<int64_t>(memory.swapTotalBytes - std::max<int64_t>(commit_available - available, 0), 0);
}

void SystemMonitor::sampleBattery() {
  // Starts from the defaults on each pass, so a battery that was removed leaves no old figures
  // behind.
  BatterySnapshot battery;
  bool found_battery = false;
  for (const std::string& name : source_->list_dir("sys/class/power_supply")) {
    const std::string dir = "sys/class/power_supply/" + name + "/";
    const std::string type = source_->read_text(dir + "type").value_or("");
    if (type == "Mains" || type == "USB") {
      if (source_->read_text(dir + "online").value_or("") == "1") battery.acLine = true;
      continue;
    }
    // The machine's first battery; those of attached devices (mice, keyboards) are not it.
    if (type != "Battery" || found_battery || source_->read_text(dir + "scope").value_or("") == "Device") continue;
    // Set before the presence check, so an empty first slot is not replaced by a later battery.
    // The loop still goes on, as a mains supply may follow.
    found_battery = true;
    const auto present = source_->read_text(dir + "present");
    // A driver without this attribute counts as having its battery present.
    battery.present = !present || *present == "1";
    if (!battery.present) continue;
    const std::string status = source_->read_text(dir + "status").value_or("");
    battery.charging = status == "Charging";
    if (const auto capacity = source_->read_text(dir + "capacity")) {
      if (const auto pct = parse_counter(*capacity); pct && *pct <= 100) battery.percent = static_cast<double>(*pct);
    }
    if (status != "Discharging") continue;
    auto number = [&](const char* attribute) {
      const auto text = source_->read_text(dir + attribute);
      return text ? parse_counter(*text) : std::nullopt;
    };
    if (const auto seconds = number("time_to_empty_now")) {
      battery.secondsRemaining = static_cast<int64_t>(std::min<uint64_t>(*seconds, INT64_MAX));
      continue;
    }
    // What is left over the rate it drains at: µWh over µW, or µAh over µA.
    for (const auto& [left, rate] : {std::pair{"energy_now", "power_now"}, std::pair{"charge_now", "current_now"}}) {
      const auto amount = number(left);
      const auto drain = number(rate);
      if (amount && drain && *drain > 0) {
        // Hours become seconds: 30000000 µWh at 15000000 µW gives 7200. The first pair with both
        // values and a drain above 0 decides.
        battery.secondsRemaining = static_cast<int64_t>(static_cast<double>(*amount) * 3600.0 / static_cast<double>(*drain));
        break;
      }
    }
  }
  working_.battery = battery;
}

}  // namespace monitor
