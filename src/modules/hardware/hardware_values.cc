/*
 * Builds the script objects for the hardware records, with one ObjectWriter chain per record.
 * Nested records and lists are finished first and then handed to the writer, which passes their
 * reference on to the parent object. done() moves the object out of the writer, so it has to end
 * each chain. The property names are what scripts depend on, and the writer method chosen for a
 * field decides how a missing value looks: number() and int32() pass a -1 or 0 through, optional()
 * gives null and text() gives an empty string.
 */
#include "modules/hardware/hardware_values.h"

#include <cmath>
#include <cstring>

namespace hwinfo {
namespace {

// Script numbers are doubles, so 64-bit fields are converted explicitly. Whole numbers stay exact
// up to 2^53, which is 8 PiB for a byte count; larger ones may be rounded.
double num(int64_t n) { return static_cast<double>(n); }

// Null for a GPU without Metal data lets a script tell that case from a Metal device whose flags
// all happen to be false.
qjs::Value metalToValue(JSContext* ctx, const GpuMetalInfo& metal) {
  if (!metal.present) return qjs::Value(ctx, JS_NULL);
  return ObjectWriter(ctx)
      .boolean("unifiedMemory", metal.unifiedMemory)
      .boolean("lowPower", metal.lowPower)
      .boolean("removable", metal.removable)
      .boolean("headless", metal.headless)
      .boolean("supportsRaytracing", metal.supportsRaytracing)
      .optional("recommendedWorkingSetBytes", num(metal.recommendedWorkingSetBytes))
      .optional("maxBufferLengthBytes", num(metal.maxBufferLengthBytes))
      .done();
}

}  // namespace

// The NaN test is needed because NaN < 0 is false and would let NaN through as a number. Zero
// counts as known: 0 gives 0, -1 gives null.
qjs::Value optionalNumberToValue(JSContext* ctx, double value) {
  if (std::isnan(value) || value < 0) return qjs::Value(ctx, JS_NULL);
  // A double is stored inside the JSValue and allocates nothing, so it needs no Value::checked,
  // unlike the strings below.
  return qjs::Value(ctx, JS_NewFloat64(ctx, value));
}

qjs::Value stringListToValue(JSContext* ctx, const std::vector<std::string>& texts) {
  return listToValue(ctx, texts, [](JSContext* c, const std::string& t) {
    // Measuring with strlen is what cuts the text: the four characters C, colon, NUL, x become
    // "C:". ObjectWriter::text passes data() and size() instead and hands over the full length.
    return qjs::Value::checked(c, JS_NewStringLen(c, t.c_str(), std::strlen(t.c_str())));
  });
}

// The energy fields are uint32_t and fit a double exactly, so they go without num(). A value
// nobody filled shows as 0, not null.
qjs::Value batteryToValue(JSContext* ctx, const BatteryInfo& b) {
  return ObjectWriter(ctx)
      .int32("id", b.id)
      .text("vendor", b.vendor)
      .text("model", b.model)
      .text("serialNumber", b.serialNumber)
      .text("technology", b.technology)
      .number("energyFull", b.energyFull)
      .number("energyNow", b.energyNow)
      .number("capacity", b.capacity)
      .boolean("charging", b.charging)
      .boolean("discharging", b.discharging)
      .done();
}

// If building the volumes array throws, the half-filled object is dropped with the temporary
// writer and the exception leaves this function, so no partial disk reaches the script.
qjs::Value diskToValue(JSContext* ctx, const DiskInfo& d) {
  return ObjectWriter(ctx)
      .text("vendor", d.vendor)
      .text("model", d.model)
      .text("serialNumber", d.serialNumber)
      .number("sizeBytes", num(d.sizeBytes))
      .number("freeBytes", num(d.freeBytes))
      .value("volumes", stringListToValue(ctx, d.volumes))
      .int32("id", d.id)
      .text("mediaType", d.mediaType)
      .text("busType", d.busType)
      .done();
}

// Fixes the converter for a disk list, so that hardwareInfoToValue and the module's disk exports
// share one function and produce the same shape.
qjs::Value diskListToValue(JSContext* ctx, const std::vector<DiskInfo>& disks) {
  return listToValue(ctx, disks, diskToValue);
}

// Cache sizes, core counts and clock speeds default to -1 and are written as they stand, so a
// script has to check the sign. numbers() takes both the int64_t clocks and the double
// utilisations, casting each element to double; an empty vector gives an empty array.
qjs::Value cpuToValue(JSContext* ctx, const CpuInfo& c) {
  return ObjectWriter(ctx)
      .int32("id", c.id)
      .text("modelName", c.modelName)
      .text("vendor", c.vendor)
      .number("l1CacheBytes", num(c.l1CacheBytes))
      .number("l2CacheBytes", num(c.l2CacheBytes))
      .number("l3CacheBytes", num(c.l3CacheBytes))
      .int32("numPhysicalCores", c.numPhysicalCores)
      .int32("numLogicalCores", c.numLogicalCores)
      .number("maxClockSpeedMHz", num(c.maxClockSpeedMHz))
      .number("regularClockSpeedMHz", num(c.regularClockSpeedMHz))
      .numbers("currentClockSpeedMHz", c.currentClockSpeedMHz)
      .number("currentUtilisation", c.currentUtilisation)
      .numbers("threadUtilisation", c.threadUtilisation)
      .value("flags", stringListToValue(ctx, c.flags))
      .done();
}

// Two conventions meet here: memoryBytes, frequencyMHz and numCores are always numbers, while the
// fields written with optional() turn null when negative. The int32_t ones convert to double
// implicitly and exactly, so only the int64_t ones are wrapped in num().
qjs::Value gpuToValue(JSContext* ctx, const GpuInfo& g) {
  return ObjectWriter(ctx)
      .text("vendor", g.vendor)
      .text("name", g.name)
      .text("driverVersion", g.driverVersion)
      .number("memoryBytes", num(g.memoryBytes))
      .number("frequencyMHz", num(g.frequencyMHz))
      .int32("numCores", g.numCores)
      .int32("id", g.id)
      .text("vendorId", g.vendorId)
      .text("deviceId", g.deviceId)
      .text("deviceKey", g.deviceKey)
      .text("adapterLuid", g.adapterLuid)
      .text("pnpDeviceId", g.pnpDeviceId)
      .text("adapterType", g.adapterType)
      .text("adapterTypeSource", g.adapterTypeSource)
      .text("source", g.source)
      .text("driverDate", g.driverDate)
      .text("subsystemId", g.subsystemId)
      .text("revision", g.revision)
      .text("pciBusId", g.pciBusId)
      .text("vbiosVersion", g.vbiosVersion)
      .text("coreCountSource", g.coreCountSource)
      .text("frequencySource", g.frequencySource)
      .text("physicalMemorySource", g.physicalMemorySource)
      .optional("physicalMemoryBytes", num(g.physicalMemoryBytes))
      .optional("dedicatedVideoMemoryBytes", num(g.dedicatedVideoMemoryBytes))
      .optional("dedicatedSystemMemoryBytes", num(g.dedicatedSystemMemoryBytes))
      .optional("sharedSystemMemoryBytes", num(g.sharedSystemMemoryBytes))
      .optional("pciBus", g.pciBus)
      .optional("pciDevice", g.pciDevice)
      .optional("pciFunction", g.pciFunction)
      .optional("memoryBusWidthBits", g.memoryBusWidthBits)
      .optional("physicalAdapterCount", g.physicalAdapterCount)
      .optional("computeUnits", g.computeUnits)
      .text("computeUnitSource", g.computeUnitSource)
      .text("openclVersion", g.openclVersion)
      .value("adapterLuids", stringListToValue(ctx, g.adapterLuids))
      .value("metal", metalToValue(ctx, g.metal))
      .done();
}

// available and status do not blank the other fields: a sample with available false still lists
// every property, and each optional number is judged by its own sign. A utilisation of 0 stays 0.
qjs::Value gpuTelemetryItemToValue(JSContext* ctx, const GpuTelemetryInfo& t) {
  return ObjectWriter(ctx)
      .boolean("available", t.available)
      .number("sampledAtMs", num(t.sampledAtMs))
      .text("deviceKey", t.deviceKey)
      .text("adapterLuid", t.adapterLuid)
      .text("name", t.name)
      .text("utilizationSource", t.utilizationSource)
      .text("memorySource", t.memorySource)
      .text("sensorSource", t.sensorSource)
      .text("status", t.status)
      .optional("utilizationPct", t.utilizationPct)
      .optional("temperatureC", t.temperatureC)
      .optional("powerWatts", t.powerWatts)
      .optional("usedMemoryBytes", num(t.usedMemoryBytes))
      .optional("coreClockMHz", num(t.coreClockMHz))
      .optional("memoryClockMHz", num(t.memoryClockMHz))
      .optional("fanSpeedPct", t.fanSpeedPct)
      .optional("fanRpm", t.fanRpm)
      .done();
}

// Takes a context and the full result of HardwareMgr::gpuTelemetry, the shape add_export needs, so
// it can be passed there directly.
qjs::Value gpuTelemetryToValue(JSContext* ctx, const std::vector<GpuTelemetryInfo>& items) {
  return listToValue(ctx, items, gpuTelemetryItemToValue);
}

// The three totals are sent as plain numbers. Without modules the script gets an empty array, not
// null, so it can iterate without a check.
qjs::Value memoryToValue(JSContext* ctx, const MemoryInfo& m) {
  return ObjectWriter(ctx)
      .number("totalBytes", num(m.totalBytes))
      .number("freeBytes", num(m.freeBytes))
      .number("availableBytes", num(m.availableBytes))
      .value("modules", listToValue(ctx, m.modules,
                                    [](JSContext* c, const MemoryModuleInfo& module) {
                                      // Each module gets a writer of its own, separate from the
                                      // outer one whose chain is still open. The lambda captures
                                      // nothing and uses the context that listToValue passes in.
                                      return ObjectWriter(c)
                                          .int32("id", module.id)
                                          .text("vendor", module.vendor)
                                          .text("name", module.name)
                                          .text("model", module.model)
                                          .text("serialNumber", module.serialNumber)
                                          .number("totalBytes", num(module.totalBytes))
                                          .number("frequencyHz", num(module.frequencyHz))
                                          .text("memoryType", module.memoryType)
                                          .done();
                                    }))
      .done();
}

// Every property is text, so an unknown address or speed shows as an empty string and never as
// null.
qjs::Value networkToValue(JSContext* ctx, const NetworkInfo& n) {
  return ObjectWriter(ctx)
      .text("interfaceIndex", n.interfaceIndex)
      .text("description", n.description)
      .text("mac", n.mac)
      .text("ip4", n.ip4)
      .text("ip6", n.ip6)
      .text("speed", n.speed)
      .text("networkType", n.networkType)
      .done();
}

// vendor and manufacturer are copied separately, with no fallback from one to the other when one
// is empty.
qjs::Value mainboardToValue(JSContext* ctx, const MainboardInfo& b) {
  return ObjectWriter(ctx)
      .text("vendor", b.vendor)
      .text("name", b.name)
      .text("version", b.version)
      .text("serialNumber", b.serialNumber)
      .text("model", b.model)
      .text("manufacturer", b.manufacturer)
      .text("systemFamily", b.systemFamily)
      .done();
}

// The four flags are copied one by one; nothing here checks that the two of a pair exclude each
// other.
qjs::Value osToValue(JSContext* ctx, const OsInfo& os) {
  return ObjectWriter(ctx)
      .text("name", os.name)
      .text("version", os.version)
      .text("kernel", os.kernel)
      .boolean("is32bit", os.is32bit)
      .boolean("is64bit", os.is64bit)
      .boolean("isBigEndian", os.isBigEndian)
      .boolean("isLittleEndian", os.isLittleEndian)
      .done();
}

// Uses a named writer because two properties need a branch, which a single chain cannot hold.
// Scripts enumerate sampledAtMs, cpuUsagePct, thermalState and lowPowerMode, in that order.
qjs::Value systemStatusToValue(JSContext* ctx, const SystemStatus& s) {
  ObjectWriter writer(ctx);
  writer.number("sampledAtMs", num(s.sampledAtMs)).optional("cpuUsagePct", s.cpuUsagePct);
  // Both branches define the property, so it is always present; text() alone would show an unknown
  // state as an empty string.
  if (s.thermalState.empty()) {
    writer.value("thermalState", qjs::Value(ctx, JS_NULL));
  } else {
    writer.text("thermalState", s.thermalState);
  }
  // The sign has to be tested first, because -1 != 0 would turn unknown into true.
  if (s.lowPowerMode < 0) {
    writer.value("lowPowerMode", qjs::Value(ctx, JS_NULL));
  } else {
    writer.boolean("lowPowerMode", s.lowPowerMode != 0);
  }
  // Empties the writer, so no property can be set after this.
  return writer.done();
}

// Reuses the converters of the single exports, so a section has the same shape here as when it is
// fetched alone. An exception in one section abandons the whole object.
qjs::Value hardwareInfoToValue(JSContext* ctx, const HardwareInfo& info) {
  return ObjectWriter(ctx)
      .value("os", osToValue(ctx, info.os))
      .value("cpus", listToValue(ctx, info.cpus, cpuToValue))
      .value("gpus", listToValue(ctx, info.gpus, gpuToValue))
      .value("memory", memoryToValue(ctx, info.memory))
      .value("disks", diskListToValue(ctx, info.disks))
      .value("networks", listToValue(ctx, info.networks, networkToValue))
      .value("mainboard", mainboardToValue(ctx, info.mainboard))
      .value("batteries", listToValue(ctx, info.batteries, batteryToValue))
      .done();
}

}  // namespace hwinfo
