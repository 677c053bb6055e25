#include "monitor/system_monitor_module.h"

#include "monitor/system_monitor.h"

namespace monitor {
namespace {

// Sets the properties of one new object in call order, so that enumeration shows it.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(JSContext* ctx) : ctx_(ctx), object_(qjs::Value::checked(ctx, JS_NewObject(ctx))) {}

  ObjectBuilder& set(const char* name, qjs::Value value) {
    if (JS_DefinePropertyValueStr(ctx_, object_.get(), name, value.release(), JS_PROP_C_W_E) < 0) {
      throw qjs::exception(ctx_);
    }
    return *this;
  }
  ObjectBuilder& number(const char* name, double n) { return set(name, qjs::Value(ctx_, JS_NewFloat64(ctx_, n))); }
  ObjectBuilder& integer(const char* name, int32_t n) { return set(name, qjs::Value(ctx_, JS_NewInt32(ctx_, n))); }
  ObjectBuilder& boolean(const char* name, bool b) { return set(name, qjs::Value(ctx_, JS_NewBool(ctx_, b))); }
  ObjectBuilder& text(const char* name, const std::string& t) {
    return set(name, qjs::Value::checked(ctx_, JS_NewStringLen(ctx_, t.data(), t.size())));
  }
  qjs::Value done() { return std::move(object_); }

 private:
  JSContext* ctx_;
  qjs::Value object_;
};

template <typename Item, typename Convert>
qjs::Value arrayOf(JSContext* ctx, const std::vector<Item>& items, Convert convert) {
  qjs::Value array = qjs::Value::checked(ctx, JS_NewArray(ctx));
  uint32_t index = 0;
  for (const Item& item : items) {
    if (JS_SetPropertyUint32(ctx, array.get(), index++, convert(ctx, item).release()) < 0) throw qjs::exception(ctx);
  }
  return array;
}

double num(int64_t n) { return static_cast<double>(n); }

qjs::Value cpuSnapshotToValue(JSContext* ctx, const CpuSnapshot& c) {
  return ObjectBuilder(ctx)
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
      .set("corePct", arrayOf(ctx, c.corePct, [](JSContext* x, double pct) { return qjs::Value(x, JS_NewFloat64(x, pct)); }))
      .done();
}

qjs::Value memorySnapshotToValue(JSContext* ctx, const MemorySnapshot& m) {
  return ObjectBuilder(ctx)
      .number("totalBytes", num(m.totalBytes))
      .number("usedBytes", num(m.usedBytes))
      .number("availableBytes", num(m.availableBytes))
      .number("cachedBytes", num(m.cachedBytes))
      .number("swapTotalBytes", num(m.swapTotalBytes))
      .number("swapUsedBytes", num(m.swapUsedBytes))
      .done();
}

qjs::Value diskSnapshotsToValue(JSContext* ctx, const std::vector<DiskSnapshot>& disks) {
  return arrayOf(ctx, disks, [](JSContext* x, const DiskSnapshot& d) {
    return ObjectBuilder(x)
        .text("name", d.name)
        .number("totalBytes", num(d.totalBytes))
        .number("usedBytes", num(d.usedBytes))
        .number("readBytesPerSec", d.readBytesPerSec)
        .number("writeBytesPerSec", d.writeBytesPerSec)
        .number("busyPct", d.busyPct)
        .done();
  });
}

qjs::Value netSnapshotsToValue(JSContext* ctx, const std::vector<NetSnapshot>& adapters) {
  return arrayOf(ctx, adapters, [](JSContext* x, const NetSnapshot& n) {
    return ObjectBuilder(x)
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

qjs::Value processSnapshotsToValue(JSContext* ctx, const std::vector<ProcessSnapshot>& rows) {
  return arrayOf(ctx, rows, [](JSContext* x, const ProcessSnapshot& p) {
    return ObjectBuilder(x)
        .number("pid", p.pid)
        .number("ppid", p.ppid)
        .text("name", p.name)
        .text("cmd", p.cmd)
        .text("user", p.user)
        .number("cpuPct", p.cpuPct)
        .number("memBytes", num(p.memBytes))
        .integer("threads", p.threads)
        .text("state", std::string(1, p.state))
        .done();
  });
}

qjs::Value gpuSnapshotToValue(JSContext* ctx, const GpuSnapshot& g) {
  return ObjectBuilder(ctx)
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

qjs::Value batterySnapshotToValue(JSContext* ctx, const BatterySnapshot& b) {
  return ObjectBuilder(ctx)
      .boolean("present", b.present)
      .number("percent", b.percent)
      .boolean("charging", b.charging)
      .boolean("acLine", b.acLine)
      .number("secondsRemaining", num(b.secondsRemaining))
      .done();
}

}  // namespace

qjs::Value snapshotToValue(JSContext* ctx, const Snapshot& s) {
  return ObjectBuilder(ctx)
      .set("cpu", cpuSnapshotToValue(ctx, s.cpu))
      .set("mem", memorySnapshotToValue(ctx, s.memory))
      .set("disks", diskSnapshotsToValue(ctx, s.disks))
      .set("net", netSnapshotsToValue(ctx, s.network))
      .set("processes", processSnapshotsToValue(ctx, s.processes))
      .set("gpu", gpuSnapshotToValue(ctx, s.gpu))
      .set("battery", batterySnapshotToValue(ctx, s.battery))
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
    const monitor::Snapshot copy = SystemMonitor::GetInstance()->snapshot();
    return monitor::snapshotToValue(c.ctx, copy);
  });
  // The setters convert their argument first and only then create the monitor.
  module.function("setSampleInterval", [](qjs::Context& c, int32_t ms) {
    SystemMonitor::GetInstance()->setSampleInterval(ms);
    return qjs::Value(c.ctx, JS_NULL);
  });
  module.function("setProcessesEnabled", [](qjs::Context& c, bool enabled) {
    SystemMonitor::GetInstance()->setProcessesEnabled(enabled);
    return qjs::Value(c.ctx, JS_NULL);
  });
  module.function("setCpuMetricMode", [](qjs::Context& c, int32_t mode) {
    SystemMonitor::GetInstance()->setCpuMetricMode(mode == 1 ? 1 : 0);
    return qjs::Value(c.ctx, JS_NULL);
  });
  module.function("cpuMetricMode", [](qjs::rest<qjs::Value>) { return SystemMonitor::GetInstance()->cpuMetricMode(); });
  module.function("gpuAvailable", [](qjs::rest<qjs::Value>) { return SystemMonitor::GetInstance()->gpuAvailable(); });
}
