#pragma once

// The script objects of the hardware records: a new plain object per record whose
// properties are set in the record's field order (so that enumeration shows that order),
// optional numbers as null when unknown, lists as new arrays. A refusal of the engine
// (out of memory) throws qjs::exception with the script exception pending.
#include <vector>

#include "engine/qjs.h"
#include "modules/hardware/hardware_records.h"

namespace hwinfo {

qjs::Value batteryToValue(JSContext* ctx, const BatteryInfo& battery);
qjs::Value cpuToValue(JSContext* ctx, const CpuInfo& cpu);
qjs::Value diskToValue(JSContext* ctx, const DiskInfo& disk);
qjs::Value gpuToValue(JSContext* ctx, const GpuInfo& gpu);
qjs::Value gpuTelemetryItemToValue(JSContext* ctx, const GpuTelemetryInfo& item);
qjs::Value mainboardToValue(JSContext* ctx, const MainboardInfo& board);
qjs::Value memoryToValue(JSContext* ctx, const MemoryInfo& memory);
qjs::Value networkToValue(JSContext* ctx, const NetworkInfo& network);
qjs::Value osToValue(JSContext* ctx, const OsInfo& os);
qjs::Value hardwareInfoToValue(JSContext* ctx, const HardwareInfo& info);
qjs::Value systemStatusToValue(JSContext* ctx, const SystemStatus& status);

qjs::Value diskListToValue(JSContext* ctx, const std::vector<DiskInfo>& disks);
qjs::Value gpuTelemetryToValue(JSContext* ctx, const std::vector<GpuTelemetryInfo>& items);
// Each text up to its first NUL.
qjs::Value stringListToValue(JSContext* ctx, const std::vector<std::string>& texts);
// null for a negative or NaN value, else the number.
qjs::Value optionalNumberToValue(JSContext* ctx, double value);

// An array of the records, each converted by `convert`.
template <typename Record, typename Convert>
qjs::Value listToValue(JSContext* ctx, const std::vector<Record>& records, Convert convert) {
  qjs::Value array = qjs::Value::checked(ctx, JS_NewArray(ctx));
  uint32_t index = 0;
  for (const Record& record : records) {
    if (JS_SetPropertyUint32(ctx, array.get(), index++, convert(ctx, record).release()) < 0) throw qjs::exception(ctx);
  }
  return array;
}

}  // namespace hwinfo
