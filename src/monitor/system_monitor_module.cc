/*
 * Exposes the monitor to scripts as the native module "system_monitor". A call to "snapshot" takes
 * a copy of the latest record and hands it to snapshotToValue, which builds one nested object
 * through a converter per part. The other functions forward to the shared monitor, which the first
 * of these calls creates, so installing the module alone starts no sampling. The converters hold
 * no state and pass -1 through unchanged as "not available".
 */
#include "monitor/system_monitor_module.h"

#include "modules/hardware/hardware_values.h"
#include "monitor/system_monitor.h"

namespace monitor {
namespace {

using hwinfo::listToValue;
using hwinfo::ObjectWriter;

// Script numbers are doubles, which hold whole numbers exactly up to 2^53, about 9 PB when
// counting bytes. The marker -1 survives unchanged.
double num(int64_t n) { return static_cast<double>(n); }

// The quoted keys are what scripts read, so renaming one breaks scripts even though the C++ still
// compiles. The per-processor shares become a nested array in the order of /proc/stat.
qjs::Value cpuSnapshotToValue(JSContext* ctx, const CpuSnapshot& c) {
  return ObjectWriter(ctx)
      .number("totalPct", c.totalPct)
      .number("userPct", c.userPct)
      .number("systemPct", c.systemPct)
      .number("idlePct", c.idlePct)
      .number("iowaitPct", c.iowaitPct)
      .number("temperatureC", c.temperatureC)
      .number("frequencyMHz", num(c.frequencyMHz))
      .number("loadAvg0", c.loadAvg0)
      .number("loadAvg1", c.loadAvg1)
      .number("loadAvg2", c.loadAvg2)
      .value("corePct", listToValue(ctx, c.corePct, [](JSContext* x, double pct) { return qjs::Value(x, JS_NewFloat64(x, pct)); }))
      .done();
}

qjs::Value memorySnapshotToValue(JSContext* ctx, const MemorySnapshot& m) {
  return ObjectWriter(ctx)
      .number("totalBytes", num(m.totalBytes))
      .number("usedBytes", num(m.usedBytes))
      .number("availableBytes", num(m.availableBytes))
      .number("cachedBytes", num(m.cachedBytes))
      .number("swapTotalBytes", num(m.swapTotalBytes))
      .number("swapUsedBytes", num(m.swapUsedBytes))
      .done();
}

// One object per mounted volume, in the order the disk step sorted them; no volumes give an empty
// list.
qjs::Value diskSnapshotsToValue(JSContext* ctx, const std::vector<DiskSnapshot>& disks) {
  return listToValue(ctx, disks, [](JSContext* x, const DiskSnapshot& d) {
    return ObjectWriter(x)
        .text("name", d.name)
        .number("totalBytes", num(d.totalBytes))
        .number("usedBytes", num(d.usedBytes))
        .number("readBytesPerSec", d.readBytesPerSec)
        .number("writeBytesPerSec", d.writeBytesPerSec)
        .number("busyPct", d.busyPct)
        .done();
  });
}

// An adapter without an IPv4 address carries an empty "ip4" text, so the key is there in either
// case.
qjs::Value netSnapshotsToValue(JSContext* ctx, const std::vector<NetSnapshot>& adapters) {
  return listToValue(ctx, adapters, [](JSContext* x, const NetSnapshot& n) {
    return ObjectWriter(x)
        .text("name", n.name)
        .text("ip4", n.ip4)
        .boolean("connected", n.connected)
        .boolean("physical", n.physical)
        .number("txBytesPerSec", n.txBytesPerSec)
        .number("rxBytesPerSec", n.rxBytesPerSec)
        .number("txTotalBytes", num(n.txTotalBytes))
        .number("rxTotalBytes", num(n.rxTotalBytes))
        .done();
  });
}

// Keeps the order of the rows, busiest process first. The one-character state becomes a text of
// length 1, since scripts have no character type.
qjs::Value processSnapshotsToValue(JSContext* ctx, const std::vector<ProcessSnapshot>& rows) {
  return listToValue(ctx, rows, [](JSContext* x, const ProcessSnapshot& p) {
    return ObjectWriter(x)
        .number("pid", p.pid)
        .number("ppid", p.ppid)
        .text("name", p.name)
        .text("cmd", p.cmd)
        .text("user", p.user)
        .number("cpuPct", p.cpuPct)
        .number("memBytes", num(p.memBytes))
        .int32("threads", p.threads)
        .text("state", std::string(1, p.state))
        .done();
  });
}

// The object is built even without a graphics adapter: "available" is then false, the name empty
// and the figures -1.
qjs::Value gpuSnapshotToValue(JSContext* ctx, const GpuSnapshot& g) {
  return ObjectWriter(ctx)
      .boolean("available", g.available)
      .text("name", g.name)
      .number("utilizationPct", g.utilizationPct)
      .number("temperatureC", g.temperatureC)
      .number("vramTotalBytes", num(g.vramTotalBytes))
      .number("vramUsedBytes", num(g.vramUsedBytes))
      .number("clockMHz", num(g.clockMHz))
      .number("powerWatts", g.powerWatts)
      .done();
}

// "secondsRemaining" and "percent" are -1 when unknown, so scripts must test for that before
// showing them.
qjs::Value batterySnapshotToValue(JSContext* ctx, const BatterySnapshot& b) {
  return ObjectWriter(ctx)
      .boolean("present", b.present)
      .number("percent", b.percent)
      .boolean("charging", b.charging)
      .boolean("acLine", b.acLine)
      .number("secondsRemaining", num(b.secondsRemaining))
      .done();
}

}  // namespace

// Two keys differ from the record's members: memory appears as "mem" and network as "net".
qjs::Value snapshotToValue(JSContext* ctx, const Snapshot& s) {
  return ObjectWriter(ctx)
      .value("cpu", cpuSnapshotToValue(ctx, s.cpu))
      .value("mem", memorySnapshotToValue(ctx, s.memory))
      .value("disks", diskSnapshotsToValue(ctx, s.disks))
      .value("net", netSnapshotsToValue(ctx, s.network))
      .value("processes", processSnapshotsToValue(ctx, s.processes))
      .value("gpu", gpuSnapshotToValue(ctx, s.gpu))
      .value("battery", batterySnapshotToValue(ctx, s.battery))
      .number("uptimeSeconds", s.uptimeSeconds)
      .number("timestampMs", num(s.timestampMs))
      .number("sampleIntervalMs", s.sampleIntervalMs)
      .done();
}

}  // namespace monitor

void install_system_monitor_module(std::shared_ptr<qjs::Context> context) {
  using monitor::SystemMonitor;
  if (!context) return;
  qjs::Context::Module& module = context->addModule("system_monitor");
  // The module lives in its context, so the export reaches the context through its call
  // rather than holding a reference that would keep the context alive.
  module.function("snapshot", [](qjs::Context& c, qjs::rest<qjs::Value>) {
    // The conversion works on this private copy after the monitor's lock is released, so building
    // a long process list cannot delay the sampler. On the call that creates the monitor the first
    // pass may not be finished, and the copy then holds the defaults with a timestamp of 0.
    const monitor::Snapshot copy = SystemMonitor::GetInstance()->snapshot();
    return monitor::snapshotToValue(c.ctx, copy);
  });
  // The setters convert their argument first and only then create the monitor.
  module.function("setSampleInterval", [](qjs::Context& c, int32_t ms) {
    // The lower limit is applied inside the monitor: 20 is stored as 100, and sampleInterval()
    // reports the stored value.
    SystemMonitor::GetInstance()->setSampleInterval(ms);
    return qjs::Value(c.ctx, JS_NULL);
  });
  module.function("setProcessesEnabled", [](qjs::Context& c, bool enabled) {
    // The list stays empty until the next pass has run, so a snapshot taken right after enabling
    // may still have no rows.
    SystemMonitor::GetInstance()->setProcessesEnabled(enabled);
    return qjs::Value(c.ctx, JS_NULL);
  });
  module.function("setCpuMetricMode", [](qjs::Context& c, int32_t mode) {
    // Values other than 1 fall back to 0, so "cpuMetricMode" can only return 0 or 1 to a script.
    SystemMonitor::GetInstance()->setCpuMetricMode(mode == 1 ? 1 : 0);
    return qjs::Value(c.ctx, JS_NULL);
  });
  module.function("cpuMetricMode", [](qjs::rest<qjs::Value>) { return SystemMonitor::GetInstance()->cpuMetricMode(); });
  // Reading a setting creates the monitor as well. This answer stays false until a pass has found
  // an adapter that reports telemetry.
  module.function("gpuAvailable", [](qjs::rest<qjs::Value>) { return SystemMonitor::GetInstance()->gpuAvailable(); });
}
