/*
 * Checks the script side of the system monitor in a real engine. One test converts hand-filled
 * snapshots to script objects and compares their JSON; the other calls the module's setters from
 * script and reads the effect back, mostly through the process-wide monitor. That monitor outlives
 * each engine, so its settings carry over between tests and its sampler is stopped by a global
 * test environment.
 */
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "monitor/system_monitor.h"
#include "monitor/system_monitor_module.h"

namespace {

using monitor::SystemMonitor;

// The process's monitor is created by the module's first call; its sampler is stopped and
// joined once, when the test program ends.
class StopSamplerAtExit : public ::testing::Environment {
 public:
  void TearDown() override { SystemMonitor::stopSampler(); }
};
// Registration happens during static initialization, before any test runs. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const stop_sampler = ::testing::AddGlobalTestEnvironment(new StopSamplerAtExit);

// Publishes the converted snapshot as the script global "s" and returns its JSON. The global stays
// behind, so later run calls can inspect single fields.
std::string as_json(engine_testing::Engine& e, const monitor::Snapshot& snapshot) {
  qjs::Value value = monitor::snapshotToValue(e.ctx().ctx, snapshot);
  JSValue global = JS_GetGlobalObject(e.ctx().ctx);
  // JS_SetPropertyStr consumes the value, hence release(): otherwise it would be freed twice. The
  // global object is a separate reference and is freed below.
  JS_SetPropertyStr(e.ctx().ctx, global, "s", value.release());
  JS_FreeValue(e.ctx().ctx, global);
  return e.run("JSON.stringify(s)");
}

TEST(SystemMonitorModule, SnapshotObjectsKeepTheRecordOrder) {
  engine_testing::Engine e;
  // JSON.stringify follows insertion order, so this one comparison fixes the names, the order and
  // the initial values, with -1 for figures not yet known.
  EXPECT_EQ(as_json(e, monitor::Snapshot{}),
            R"({"cpu":{"totalPct":0,"userPct":0,"systemPct":0,"idlePct":100,"iowaitPct":0,"temperatureC":-1,)"
            R"("frequencyMHz":0,"loadAvg0":-1,"loadAvg1":-1,"loadAvg2":-1,"corePct":[]},)"
            R"("mem":{"totalBytes":0,"usedBytes":0,"availableBytes":0,"cachedBytes":0,"swapTotalBytes":0,"swapUsedBytes":0},)"
            R"("disks":[],"net":[],"processes":[],)"
            R"("gpu":{"available":false,"name":"","utilizationPct":-1,"temperatureC":-1,"vramTotalBytes":-1,)"
            R"("vramUsedBytes":-1,"clockMHz":-1,"powerWatts":-1},)"
            R"("battery":{"present":false,"percent":-1,"charging":false,"acLine":false,"secondsRemaining":-1},)"
            R"("uptimeSeconds":0,"timestampMs":0,"sampleIntervalMs":0})");

  monitor::Snapshot s;
  s.cpu.corePct = {12.5, 100};
  s.disks.push_back({"/", 4096, 1024, 1.5, 2.5, 3.5});
  // The four numbers differ so that swapped sending and receiving fields, or rates and totals,
  // would show.
  s.network.push_back({"eth0", "10.0.0.2", true, true, 1, 2, 3, 4});
  s.processes.push_back({7, 1, "näme", "", "root", 9.5, 8192, 3, 'R'});
  s.timestampMs = 9007199254740993;  // beyond 2^53: the nearest number
  // The returned JSON is not needed; the call is made to replace the global "s".
  as_json(e, s);
  EXPECT_EQ(e.run("JSON.stringify(s.cpu.corePct)"), "[12.5,100]");
  EXPECT_EQ(e.run("JSON.stringify(s.disks)"),
            R"([{"name":"/","totalBytes":4096,"usedBytes":1024,"readBytesPerSec":1.5,"writeBytesPerSec":2.5,"busyPct":3.5}])");
  EXPECT_EQ(e.run("JSON.stringify(s.net)"),
            R"([{"name":"eth0","ip4":"10.0.0.2","connected":true,"physical":true,"txBytesPerSec":1,)"
            R"("rxBytesPerSec":2,"txTotalBytes":3,"rxTotalBytes":4}])");
  EXPECT_EQ(e.run("JSON.stringify(s.processes)"),
            R"([{"pid":7,"ppid":1,"name":"näme","cmd":"","user":"root","cpuPct":9.5,"memBytes":8192,)"
            R"("threads":3,"state":"R"}])");
  // 2^53 + 1 lies midway between two representable doubles, and the tie goes to the even one,
  // 2^53.
  EXPECT_EQ(e.run("s.timestampMs === 9007199254740992"), "true");
}

// The setters' argument conversions, and what reaches the monitor.
TEST(SystemMonitorModule, SettersConvertTheirArgumentAndReturnNull) {
  engine_testing::Engine e;
  install_system_monitor_module(e.context);
  ASSERT_EQ(e.run_module("import * as sm from 'system_monitor'; globalThis.sm = sm;"), "ok");
  EXPECT_EQ(e.run("sm.cpuMetricMode()"), "0");
  SystemMonitor* monitor = SystemMonitor::GetInstance();

  // Arguments become 32-bit integers first and are then raised to at least 100. 250.7 is cut to
  // 250, NaN becomes 0 and so 100, and 2 ** 32 + 100 wraps to 100 instead of sticking at the
  // maximum.
  const std::pair<const char*, int32_t> intervals[] = {
      {"10", 100}, {"1.9", 100}, {"2 ** 32 + 100", 100}, {"250.7", 250}, {"'300'", 300}, {"NaN", 100}, {"-1", 100}};
  for (const auto& [argument, stored] : intervals) {
    EXPECT_EQ(e.run(std::string("sm.setSampleInterval(") + argument + ")"), "null") << argument;
    EXPECT_EQ(monitor->sampleInterval(), stored) << argument;
  }
  // Plain script truthiness applies: any non-empty string switches processes on, even 'no'.
  const std::pair<const char*, bool> switches[] = {
      {"1", true}, {"0", false}, {"'no'", true}, {"''", false}, {"{}", true}, {"null", false}};
  for (const auto& [argument, enabled] : switches) {
    EXPECT_EQ(e.run(std::string("sm.setProcessesEnabled(") + argument + ")"), "null") << argument;
    EXPECT_EQ(monitor->processesEnabled(), enabled) << argument;
  }
  // After the same integer conversion just 1 selects mode 1 and other values give 0. So 1.5 is cut
  // to 1, and 2 ** 32 + 1 wraps to 1.
  const std::pair<const char*, const char*> modes[] = {
      {"1", "1"}, {"2", "0"}, {"true", "1"}, {"'abc'", "0"}, {"1.5", "1"}, {"-1", "0"}, {"2 ** 32 + 1", "1"}};
  for (const auto& [argument, mode] : modes) {
    EXPECT_EQ(e.run(std::string("sm.setCpuMetricMode(") + argument + ")"), "null") << argument;
    EXPECT_EQ(e.run("sm.cpuMetricMode()"), mode) << argument;
  }

  // A missing argument or a conversion that throws changes nothing.
  monitor->setSampleInterval(700);
  for (const char* setter : {"setSampleInterval", "setProcessesEnabled", "setCpuMetricMode"}) {
    EXPECT_EQ(e.run(std::string("sm.") + setter + "()"),
              "throws TypeError: Expected at least 1 arguments but received 0");
  }
  EXPECT_EQ(e.run("sm.setSampleInterval(Symbol())"), "throws TypeError: cannot convert symbol to number");
  // The conversion runs script code, and the error thrown there reaches the caller with its own
  // type and message.
  EXPECT_EQ(e.run("sm.setSampleInterval({ valueOf() { throw new RangeError('no'); } })"), "throws RangeError: no");
  // None of the intervals stored earlier was 700, so a failed call that still wrote something
  // would be noticed.
  EXPECT_EQ(monitor->sampleInterval(), 700);
  // The answer depends on the machine running the test, so just its type is checked.
  EXPECT_EQ(e.run("typeof sm.gpuAvailable()"), "boolean");
}

}  // namespace
