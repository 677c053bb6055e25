/*
 * Binds HardwareMgr operations to script functions by pairing a member function pointer with a
 * converter. add_export wraps the pair in a function that fetches the singleton, runs the
 * operation and converts its result, and list_of lifts a single-record converter to a vector.
 * Installing only registers the functions; the operations run when a script calls them.
 */
#include "modules/hardware/hwinfo_module.h"

#include "engine/qjs.h"
#include "modules/hardware/hardware_mgr.h"
#include "modules/hardware/hardware_values.h"

namespace {

using namespace hwinfo;

// An export that runs `operation` and converts its result in the calling context (the one
// the module was installed into). The function holds no reference to its context, which
// owns it.
template <typename Operation, typename Convert>
void add_export(qjs::Context::Module& module, const char* name, Operation operation, Convert convert) {
  // Captured by value because the function outlives this call. The unnamed rest parameter accepts
  // any number of arguments.
  module.function(name, [operation, convert](qjs::Context& context, qjs::rest<qjs::Value>) -> qjs::Value {
    return convert(context.ctx, (HardwareMgr::GetInstance()->*operation)());
  });
}

// Record is deduced from the converter, so pairing cpuToValue with an operation that returns disks
// does not compile.
template <typename Record>
auto list_of(qjs::Value (*convert)(JSContext*, const Record&)) {
  return [convert](JSContext* ctx, const std::vector<Record>& records) { return listToValue(ctx, records, convert); };
}

}  // namespace

void install_hwinfo_module(std::shared_ptr<qjs::Context> context) {
  // A null context registers nothing and reports nothing.
  if (!context) return;
  qjs::Context::Module& module = context->addModule("hwinfo");
  add_export(module, "os", &HardwareMgr::osInfo, osToValue);
  add_export(module, "cpus", &HardwareMgr::cpus, list_of(cpuToValue));
  add_export(module, "cpusBasic", &HardwareMgr::cpusBasic, list_of(cpuToValue));
  add_export(module, "gpus", &HardwareMgr::gpus, list_of(gpuToValue));
  add_export(module, "systemStatus", &HardwareMgr::systemStatus, systemStatusToValue);
  // Telemetry and disks have list converters of their own and need no list_of.
  add_export(module, "gpuTelemetry", &HardwareMgr::gpuTelemetry, gpuTelemetryToValue);
  add_export(module, "memory", &HardwareMgr::memory, memoryToValue);
  add_export(module, "memoryBasic", &HardwareMgr::memoryBasic, memoryToValue);
  add_export(module, "disks", &HardwareMgr::disks, diskListToValue);
  add_export(module, "disksBasic", &HardwareMgr::disksBasic, diskListToValue);
  add_export(module, "networks", &HardwareMgr::networks, list_of(networkToValue));
  add_export(module, "mainboard", &HardwareMgr::mainboard, mainboardToValue);
  add_export(module, "batteries", &HardwareMgr::batteries, list_of(batteryToValue));
  add_export(module, "all", &HardwareMgr::all, hardwareInfoToValue);
}
